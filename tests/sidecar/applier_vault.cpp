/*
 * Builds a sample vault and runs real patch programs on copies of it, to learn which places they
 * change beyond the notes. The patch is written to a scratch folder and the tree is recorded once;
 * then each program works in a fresh copy, which is recorded and compared with the first. The
 * tree's root must hold the vault under the name "vault", because both the working folder and the
 * test for a note rely on it.
 */
#include "applier_vault.h"

#include <gtest/gtest.h>

#include "core/process.h"
#include "support/test_support.h"

namespace halvo::testing {

namespace fs = std::filesystem;

namespace {

// Equality covers all three fields, so a change of permissions alone counts as a change. The
// content is a file's text or a link's target, and stays empty for folders.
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
    // Cutting six characters removes "vault/". So "vault/.git/config" fails at its part ".git",
    // and "outside/TOPSECRET.md" fails here already.
    if (!place.starts_with("vault/")) return false;
    for (const auto& part : fs::path(place.substr(6)))
        if (part.string().starts_with('.')) return false;
    // A place missing afterwards still counts as a note, so deleting an ordinary note is not
    // reported.
    auto entry = after.find(place);
    return entry == after.end() || entry->second.type != fs::file_type::symlink;
}

// The first pass finds new and altered places, the second those that vanished: "vault/.git/config"
// is listed as it stands when edited, and with " (removed)" when deleted.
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

}  // namespace

// Many files share the text "dotnet" so that a patch meant for one also fits the others, and a
// misread name shows up as a changed file. A folder is also written beside `notes`, so its parent
// must belong to the caller.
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
    // The relative target makes the link in a copied tree lead to that copy's own outside folder.
    fs::create_directory_symlink("../outside", notes / "outlink");
}

std::string Applier::shown() const {
    std::string out = program;
    for (const auto& arg : args) out += " " + arg;
    return out + (patch_on_input ? " < patch" : " patch");
}

std::vector<ApplierRun> run_appliers(const fs::path& root, const std::string& patch, const std::vector<Applier>& appliers) {
    TempDir scratch;
    const fs::path patch_file = scratch / "patch.diff";
    write_file(patch_file, patch);
    const auto before = snapshot(root);
    std::vector<ApplierRun> runs;
    for (size_t i = 0; i < appliers.size(); ++i) {
        const Applier& applier = appliers[i];
        const fs::path run = scratch / ("run" + std::to_string(i));
        // Links are copied as links, so each copy starts out like the recorded tree.
        fs::copy(root, run, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        ProcessSpec spec;
        spec.program = applier.program;
        spec.args = applier.args;
        if (!applier.patch_on_input) spec.args.push_back(patch_file.string());
        spec.cwd = run / "vault";
        // git must not take a folder above for the repository.
        spec.env_overrides["GIT_CEILING_DIRECTORIES"] = scratch.path().string();
        spec.stdin_mode = applier.patch_on_input ? Stdio::Pipe : Stdio::Null;
        spec.stdout_mode = spec.stderr_mode = Stdio::Null;
        auto started = Process::spawn(spec);
        if (!started.ok()) {
            ADD_FAILURE() << started.error().message();
            // A program that fails to start leaves no entry, so results must be matched by their
            // shown text and not by index.
            continue;
        }
        Process process = std::move(started).release_value();
        if (applier.patch_on_input) {
            (void)process.write_stdin(patch);  // an applier may stop reading early
            // Without this, a program that reads to the end of its input would keep the wait below
            // from returning.
            process.close_stdin();
        }
        // The exit code is not examined: a program that turns the patch down is still a valid run.
        EXPECT_TRUE(process.wait().ok()) << applier.shown();
        runs.push_back({applier.shown(), changed_outside_notes(before, snapshot(run))});
    }
    return runs;
}

}  // namespace halvo::testing
