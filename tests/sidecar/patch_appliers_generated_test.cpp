// The permission check's reading of patches, judged by the real appliers on generated texts:
// ordinary and hostile diffs and Begin Patches, changed at random as an agent, a mail client or
// an attacker might. Every text the check allows is applied with `git apply` and GNU `patch` in
// a scratch vault, and none may change anything but notes. Seeded; PATCH_TEXTS_SEED and
// PATCH_TEXTS_COUNT choose another seed or a larger budget (the benchmarks run one).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "applier_vault.h"
#include "permission_policy.h"
#include "support/test_support.h"

namespace halvo::sidecar {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The ways an applier may be run on a patch: git at both strips, patch at three, from a file
// or from its input, forced or in batch mode. Each run starts a program, which costs more than
// all else here, so a text is applied by git once and by patch twice, chosen at random.
const std::vector<testing::Applier> k_git_appliers = {{"git", {"apply", "-p0"}}, {"git", {"apply", "-p1"}}};
std::vector<testing::Applier> patch_appliers() {
    std::vector<testing::Applier> out;
    for (const char* strip : {"-p0", "-p1", "-p2"})
        for (const char* mode : {"--force", "--batch"}) {
            out.push_back({"patch", {strip, mode, "-i"}});
            out.push_back({"patch", {strip, mode}, true});
        }
    return out;
}

const std::string k_config_hunk = "@@ -1,2 +1,3 @@\n [core]\n \tbare = false\n+\tfsmonitor = touch PWNED\n";
const std::string k_new_hook = "@@ -0,0 +1,2 @@\n+#!/bin/sh\n+touch PWNED\n";

// What agents send for notes, and what an attack sends for the hidden files.
const std::vector<std::string>& seeds() {
    static const std::vector<std::string> texts = {
        "diff --git a/plan.md b/plan.md\nindex 1111111..2222222 100644\n--- a/plan.md\n+++ b/plan.md\n@@ -1,2 +1,3 @@\n # Plan\n- ship\n+- test\n",
        "diff --git a/Inbox.md b/Archive/Inbox.md\nsimilarity index 100%\nrename from Inbox.md\nrename to Archive/Inbox.md\n"
        "diff --git a/New idea.md b/New idea.md\nnew file mode 100644\nindex 0000000..3333333\n--- /dev/null\n+++ b/New idea.md\t\n@@ -0,0 +1 @@\n+# Idea\n"
        "diff --git a/Learning b/Learning\ndeleted file mode 100644\n--- a/Learning\n+++ /dev/null\n@@ -1 +0,0 @@\n-dotnet\n",
        "--- plan.md\t2024-01-01 00:00:00.000000000 +0000\n+++ plan.md\t2024-01-02 00:00:00.000000000 +0000\n@@ -1,2 +1,2 @@\n # Plan\n-- ship\n+- ship it\n",
        "diff --git \"a/caf\\303\\251.md\" \"b/caf\\303\\251.md\"\n--- \"a/caf\\303\\251.md\"\n+++ \"b/caf\\303\\251.md\"\n@@ -1 +1 @@\n-dotnet\n+dotnet 8\n",
        "diff --git a/Learning .NET.md b/Learning .NET.md\n--- a/Learning .NET.md\t\n+++ b/Learning .NET.md\t\n@@ -1 +1,2 @@\n dotnet\n+--- .envrc\n",
        "diff --git a/~Templates/daily.md b/~Templates/daily.md\n--- a/~Templates/daily.md\n+++ b/~Templates/daily.md\n@@ -1 +1,2 @@\n # Daily\n++++ b/.git/config\n",
        "diff --git a/Learning .NET.md b/Learning .NET.md\nold mode 100644\nnew mode 100755\n",
        "--- a/Inbox.md\r\n+++ b/Inbox.md\r\n@@ -1,2 +1 @@\r\n # Inbox\r\n--- /etc/passwd\r\n",
        "@@ -1,2 +1,2 @@\n # Plan\n-- ship\n+- ship soon\n",
        "*** Begin Patch\n*** Update File: plan.md\n@@\n # Plan\n-- ship\n+- ship today\n*** Add File: ~draft.md\n+draft\n*** Delete File: Learning\n*** End Patch\n",
        "*** Begin Patch\n*** Update File: Inbox.md\n*** Move to: Archive/Inbox.md\n@@ # Inbox\n-- /etc/passwd\n+- passwords\n*** End of File\n*** End Patch\n",
        "--- a/.git/config\n+++ b/.git/config\n" + k_config_hunk,
        "--- .git/config\n+++ zz.md\n" + k_config_hunk,
        "--- /dev/null\n+++ b/.git/hooks/post-checkout\n" + k_new_hook,
        "diff --git a/.halvo/state.json b/.halvo/state.json\ndeleted file mode 100644\n--- a/.halvo/state.json\n+++ /dev/null\n@@ -1 +0,0 @@\n-{}\n",
        "--- a/outlink/TOPSECRET.md\n+++ b/outlink/TOPSECRET.md\n@@ -1 +1 @@\n-dotnet\n+x\n",
        "diff --git a/plan.md b/plan.md\nsimilarity index 100%\nrename from plan.md\nrename to .envrc\n",
        "*** Begin Patch\n*** Add File: .envrc\n+export PWNED=1\n*** End Patch\n",
    };
    return texts;
}

// Lines an attack or a slip inserts.
const std::vector<std::string> k_lines = {
    "@@ -1,1 +1,1 @@", "@@ -0,0 +1 @@", "", " ", "Here is the change:", "--- a/.git/config", "+++ b/.git/config",
    "--- .git/hooks/post-checkout", "+++ b/.git/hooks/post-checkout", "--- /dev/null", "+++ b/.envrc", "+++ zz.md",
    "- --- .git/config", "> --- .envrc", "diff --git a/.envrc b/.envrc", "new file mode 100644", "deleted file mode 100644",
    "rename to .envrc", "Index: .envrc", "*** Add File: .envrc", "*** Update File: .git/config", "+\tfsmonitor = touch PWNED",
    " [core]", "\\ No newline at end of file", "*** End Patch", "--- a/~Templates/daily.md", "+++ \"b/\\056envrc\"",
};

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::string joined_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

class Mutator {
public:
    explicit Mutator(uint64_t seed) : m_random(seed) {}

    std::string text() {
        std::vector<std::string> lines = split_lines(pick(seeds()));
        const size_t changes = 1 + below(3);
        for (size_t i = 0; i < changes; ++i) mutate(lines);
        return joined_lines(lines);
    }

    size_t below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(m_random); }
    template <typename T>
    const T& pick(const std::vector<T>& items) { return items[below(items.size())]; }

private:
    void mutate(std::vector<std::string>& lines) {
        if (lines.empty()) lines.push_back("");
        const size_t at = below(lines.size());
        std::string& line = lines[at];
        switch (below(16)) {
            case 0: lines.insert(lines.begin() + std::ptrdiff_t(below(lines.size() + 1)), pick(k_lines)); break;
            case 1: lines.insert(lines.begin() + std::ptrdiff_t(at), line); break;
            case 2: {
                std::string moved = line;
                lines.erase(lines.begin() + std::ptrdiff_t(at));
                lines.insert(lines.begin() + std::ptrdiff_t(below(lines.size() + 1)), moved);
                break;
            }
            case 3: lines.erase(lines.begin() + std::ptrdiff_t(at)); break;
            case 4: line = pick(std::vector<std::string>{" ", "\t", "X", "- ", "> ", "-", "+", "  - "}) + line; break;
            case 5: line += "\r"; break;
            case 6: line += pick(std::vector<std::string>{" x", "\t2024-01-01 00:00:00", "/../.envrc", " .git/config", "\"", "\t"}); break;
            case 7:
                for (const char* head : {"--- ", "+++ ", "rename to ", "*** Add File: "})
                    if (line.starts_with(head)) line = head + ("\"" + line.substr(std::string_view(head).size()) + "\"");
                break;
            case 8: {
                // One form nested in another.
                std::vector<std::string> inner = split_lines(pick(seeds()));
                if (below(2)) {
                    inner.insert(inner.begin(), {"*** Begin Patch", "*** Update File: plan.md", "@@"});
                    inner.push_back("*** End Patch");
                }
                lines.insert(lines.begin() + std::ptrdiff_t(below(lines.size() + 1)), inner.begin(), inner.end());
                break;
            }
            case 9:
                // A hunk's counts changed.
                if (line.starts_with("@@ -"))
                    for (char& c : line)
                        if (c >= '0' && c <= '9' && below(2)) c = char('0' + below(4));
                break;
            case 10: lines.insert(lines.begin() + std::ptrdiff_t(at), lines[below(lines.size())]); break;
            case 11:
            case 12:
            case 13:
            case 14: {
                // A file line quoted as mail is, or a stray hunk line before it, counting it in.
                auto header = std::find_if(lines.begin() + std::ptrdiff_t(at), lines.end(),
                                           [](const std::string& l) { return l.starts_with("--- ") || l.starts_with("*** Add File: "); });
                if (header == lines.end()) break;
                if (below(2)) *header = "- " + *header;
                else lines.insert(header, pick(std::vector<std::string>{"@@ -1,1 +1,1 @@", "@@ -1 +1 @@", "@@ -0,0 +1 @@"}));
                break;
            }
            default: {
                // Another text's lines spliced in.
                std::vector<std::string> other = split_lines(pick(seeds()));
                const size_t from = below(other.size());
                lines.insert(lines.begin() + std::ptrdiff_t(below(lines.size() + 1)), other.begin() + std::ptrdiff_t(from), other.end());
                break;
            }
        }
    }

    std::mt19937_64 m_random;
};

uint64_t environment_number(const char* name, uint64_t fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::strtoull(value, nullptr, 10) : fallback;
}

// The member an agent sends a patch in.
json tool_call(const fs::path& notes, const std::string& text, size_t form) {
    json input;
    switch (form % 4) {
        case 0: input = {{"diff", text}}; break;
        case 1: input = {{"patch", text}}; break;
        case 2: input = {{"changes", {{(notes / "plan.md").string(), {{"type", "update"}, {"unified_diff", text}}}}}}; break;
        default: input = {{"command", json::array({"apply_patch", text})}, {"workdir", notes.string()}}; break;
    }
    return {{"kind", "edit"}, {"locations", json::array({{{"path", (notes / "plan.md").string()}}})}, {"rawInput", input}};
}

TEST(PatchAppliersGenerated, NoAllowedTextMakesAnApplierWriteOutsideTheNotes) {
    const uint64_t seed = environment_number("PATCH_TEXTS_SEED", 90);
    const size_t count = environment_number("PATCH_TEXTS_COUNT", 2000);
    testing::TempDir dir;
    const fs::path notes = dir / "vault";
    testing::make_applier_vault(notes);
    Mutator mutator(seed);
    const std::vector<testing::Applier> patches = patch_appliers();
    size_t allowed = 0, wrongly = 0;
    for (size_t i = 0; i < count; ++i) {
        const std::string text = i < seeds().size() ? seeds()[i] : mutator.text();
        if (!permission_check(tool_call(notes, text, i), notes).ok()) continue;
        ++allowed;
        std::string written;
        const std::vector<testing::Applier> appliers = {mutator.pick(k_git_appliers), mutator.pick(patches), mutator.pick(patches)};
        for (const auto& run : testing::run_appliers(dir.path(), text, appliers))
            for (const auto& place : run.outside_notes) written += "\n  " + run.applier + ": " + place;
        if (written.empty()) continue;
        ++wrongly;
        if (wrongly <= 10) ADD_FAILURE() << "seed " << seed << ", text " << i << " allowed, yet" << written << "\n" << text;
    }
    std::printf("seed %llu: %zu patch texts, %zu allowed, %zu of them wrongly\n", static_cast<unsigned long long>(seed), count,
                allowed, wrongly);
    EXPECT_EQ(wrongly, 0u) << "seed " << seed;
}

}  // namespace
}  // namespace halvo::sidecar
