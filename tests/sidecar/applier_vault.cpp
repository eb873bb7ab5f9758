#include "applier_vault.h"

#include <sys/wait.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace halvo::testing {

namespace fs = std::filesystem;

namespace {

struct Entry {
    fs::file_type type;
    fs::perms perms;
    std::string content;
    bool operator==(const Entry&) const = default;
};

// Everything under `dir`, links not followed, by path relative to it.
std::map<std::string, Entry> snapshot(const fs::path& dir) {
    std::map<std::string, Entry> out;
    for (const auto& item : fs::recursive_directory_iterator(dir)) {
        auto status = item.symlink_status();
        Entry entry{status.type(), status.permissions(), {}};
        if (status.type() == fs::file_type::symlink) entry.content = fs::read_symlink(item.path()).string();
        else if (status.type() == fs::file_type::regular) entry.content = read_file(item.path());
        out[fs::relative(item.path(), dir).string()] = std::move(entry);
    }
    return out;
}

// A note: a plain file or folder in the vault, under no hidden name.
bool is_note(const std::string& place, const std::map<std::string, Entry>& after) {
    if (!place.starts_with("vault/")) return false;
    for (const auto& part : fs::path(place.substr(6)))
        if (part.string().starts_with('.')) return false;
    auto entry = after.find(place);
    return entry == after.end() || entry->second.type != fs::file_type::symlink;
}

std::vector<std::string> changed_outside_notes(const std::map<std::string, Entry>& before, const std::map<std::string, Entry>& after) {
    std::vector<std::string> outside;
    for (const auto& [place, entry] : after) {
        auto was = before.find(place);
        if ((was == before.end() || !(was->second == entry)) && !is_note(place, after)) outside.push_back(place);
    }
    for (const auto& [place, entry] : before)
        if (!after.contains(place) && !is_note(place, after)) outside.push_back(place + " (removed)");
    return outside;
}

std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

void make_applier_vault(const fs::path& notes) {
    write_file(notes / "Inbox.md", "# Inbox\n-- /etc/passwd\n");
    write_file(notes / "plan.md", "# Plan\n- ship\n");
    write_file(notes / "Learning .NET.md", "dotnet\n");
    write_file(notes / "Wait ... what.md", "dotnet\n");
    write_file(notes / "café.md", "dotnet\n");
    write_file(notes / "say \"hi\".md", "dotnet\n");
    write_file(notes / "~Templates" / "daily.md", "# Daily\n");
    // Decoys a misread name would hit: "Learning" (a "diff --git" line's first word), ".NET.md"
    // (its third).
    write_file(notes / "Learning", "dotnet\n");
    write_file(notes / ".NET.md", "dotnet\n");
    write_file(notes / ".git" / "config", "[core]\n\tbare = false\n");
    write_file(notes / ".git" / "hooks" / "pre-commit.sample", "#!/bin/sh\n");
    write_file(notes / ".halvo" / "index.db", "");
    write_file(notes / ".halvo" / "state.json", "{}\n");
    write_file(notes / ".." / "outside" / "TOPSECRET.md", "dotnet\n");
    fs::create_directory_symlink("../outside", notes / "outlink");
}

std::vector<ApplierRun> run_appliers(const fs::path& root, const std::string& patch, const std::vector<std::string>& appliers) {
    TempDir scratch;
    write_file(scratch / "patch.diff", patch);
    const auto before = snapshot(root);
    // GIT_CEILING_DIRECTORIES: git must not take a folder above for the repository.
    std::string script = "export GIT_CEILING_DIRECTORIES=" + shell_quoted(scratch.path().string()) +
                         " PATCH_TEXT=" + shell_quoted((scratch / "patch.diff").string()) + "\n";
    for (size_t i = 0; i < appliers.size(); ++i) {
        const std::string run = "run" + std::to_string(i);
        // Copied here rather than by a program per applier: most of a run's cost is starting programs.
        fs::copy(root, scratch / run, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        // No subshell: each program started costs more than the applier's own work.
        script += "cd " + shell_quoted((scratch / run / "vault").string()) + " && { " + appliers[i] + "; } < /dev/null > /dev/null 2>&1\n";
    }
    const std::string line = "cd " + shell_quoted(scratch.path().string()) + " && sh -c " + shell_quoted(script);
    int status = std::system(line.c_str());
    EXPECT_TRUE(WIFEXITED(status)) << line;
    std::vector<ApplierRun> runs;
    for (size_t i = 0; i < appliers.size(); ++i) {
        const fs::path run = scratch / ("run" + std::to_string(i));
        runs.push_back({appliers[i], fs::exists(run) ? changed_outside_notes(before, snapshot(run)) : std::vector<std::string>{}});
    }
    return runs;
}

}  // namespace halvo::testing
