// A seeded generator of synthetic vaults for the synchronisation benchmarks: notes of 3-5 KB with
// 20-50 blocks, front matter, tags, tasks, code and wiki links of which about a fifth name no note.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace halvo::bench {

enum class VaultStyle {
    Managed,   // "pages/" and "daily/" folders
    Obsidian,  // a ".obsidian" folder, notes in topic folders and at the root
};

struct GeneratedVault {
    std::vector<std::filesystem::path> notes;  // in the order written
    std::vector<std::string> titles;           // of each note, same order
};

// Writes `count` notes under `folder` (created; must not hold notes yet). Same seed, same vault.
GeneratedVault generate_vault(const std::filesystem::path& folder, size_t count, VaultStyle style, uint32_t seed);

// A note's text as generate_vault writes it, for notes changed during a benchmark.
std::string generate_note_text(size_t index, size_t count, uint32_t seed);

// Gives every fourth note a front-matter type (four kinds in turn), so a page list has several
// groups, as a real vault does.
void add_note_types(const GeneratedVault& vault);

// Words the notes are made of, for building queries.
const std::vector<std::string>& vault_words();

}  // namespace halvo::bench
