// A scratch vault for judging patch texts by the real appliers: notes with names diffs quote or
// split, the hidden files an attack aims at, a link out and a folder beside the vault. Whatever
// an applier changes there that is not a note shows what a patch really writes.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace halvo::testing {

// Makes the vault at `notes`, and "outside" beside it, which a link in the vault points to.
void make_applier_vault(const std::filesystem::path& notes);

// One way of running an applier on a patch, from inside the vault: `args` after the program,
// the patch file's path appended when it is not given on the input.
struct Applier {
    std::string program;  // "git" or "patch"
    std::vector<std::string> args;
    bool patch_on_input = false;
    std::string shown() const;  // "patch -p1 --force < patch"
};

// Each applier, run in a fresh copy of `root` (a folder holding "vault", as make_applier_vault
// left it, and the folders beside it). Answers, per applier (as shown()), the places it changed
// that are no notes: hidden, outside the vault, a link or through one ("outside/TOPSECRET.md",
// "vault/.envrc (removed)").
struct ApplierRun {
    std::string applier;
    std::vector<std::string> outside_notes;
};
std::vector<ApplierRun> run_appliers(const std::filesystem::path& root, const std::string& patch, const std::vector<Applier>& appliers);

}  // namespace halvo::testing
