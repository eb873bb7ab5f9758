/*
 * Builds repeatable Markdown vaults from a seed. For each index, generate_vault picks a path, has
 * a fresh NoteWriter compose the text and records path and title side by side. Each writer owns
 * its random generator, so a note depends only on its index, the note count and the seed, and can
 * be made again without the others. Titles come from the index alone, which lets a note link to
 * one not yet written. add_note_types runs afterwards, on the files already on disk.
 */
#include "vault_generator.h"

#include <fstream>
#include <iterator>
#include <random>

namespace halvo::bench {

namespace fs = std::filesystem;

const std::vector<std::string>& vault_words() {
    // Built on the first call and kept for the whole run, so the reference stays valid. The first
    // 42 entries are the common words and the 2000 after them the rare ones; title_of, word and
    // the query builder of vault_sync_bench.cpp count on that 42, so a change to the base list
    // must change it there too.
    static const std::vector<std::string> words = [] {
        std::vector<std::string> out;
        const char* base[] = {"alpha",   "review",  "meeting", "draft",    "idea",     "garden",  "project",
                              "weekly",  "note",    "plan",    "budget",   "travel",   "reading", "design",
                              "sprint",  "release", "server",  "database", "question", "answer",  "summary",
                              "kitchen", "recipe",  "health",  "running",  "music",    "guitar",  "history",
                              "science", "physics", "garden",  "winter",   "summer",   "ocean",   "mountain",
                              "river",   "forest",  "city",    "friend",   "family",   "letter",  "journal"};
        for (const char* word : base) out.emplace_back(word);
        // A long tail of rarer words, so queries have selective terms as a real vault does.
        for (int i = 0; i < 2000; ++i) out.push_back("term" + std::to_string(i));
        return out;
    }();
    return words;
}

namespace {

// Index 43 gives "Note 43 review", as 43 % 42 is 1. The number keeps titles unique although the
// words repeat.
std::string title_of(size_t index) { return "Note " + std::to_string(index) + " " + vault_words()[index % 42]; }

class NoteWriter {
public:
    // The unsigned product may wrap around, which is harmless for a seed. `count` must not be
    // zero, since link() takes a remainder by it.
    NoteWriter(size_t index, size_t count, uint32_t seed) : m_rng(seed * 7919u + uint32_t(index)), m_count(count) {}

    // The text follows from the order of the draws, so adding, dropping or moving one changes the
    // rest of the note for the same seed.
    std::string write(size_t index) {
        std::string text = "---\ntitle: " + title_of(index) + "\ntags: [" + word() + ", " + word() +
                           "]\ncreated: 2024-05-" + two_digits(1 + pick(28)) + "\nrating: " +
                           std::to_string(pick(5)) + "\n---\n\n";
        // From 3072 to 5119 bytes, front matter included.
        const size_t target = 3072 + pick(2048);
        size_t blocks = 0;
        // Goes on until both the size and 20 blocks are reached, but starts no section at 50
        // blocks or more. A section adds 4 to 9, so one started at 49 can end the note at 58.
        while ((text.size() < target || blocks < 20) && blocks < 50) {
            blocks += section(text);
        }
        return text;
    }

private:
    size_t pick(size_t n) { return size_t(m_rng() % n); }
    std::string two_digits(size_t n) { return (n < 10 ? "0" : "") + std::to_string(n); }
    std::string word() {
        const auto& words = vault_words();
        // Mostly common words, sometimes one from the long tail.
        return pick(4) == 0 ? words[42 + pick(words.size() - 42)] : words[pick(42)];
    }
    // No title starts with "Missing", so those links cannot resolve. The others may name the note
    // itself.
    std::string link() {
        // About one link in five names a note that does not exist.
        if (pick(5) == 0) return "[[Missing " + word() + " " + std::to_string(pick(100000)) + "]]";
        return "[[" + title_of(pick(m_count)) + "]]";
    }
    // `words` counts the plain words only; links and tags come on top, in headings and list items
    // too.
    std::string sentence(size_t words) {
        std::string s;
        for (size_t i = 0; i < words; ++i) {
            if (i) s += ' ';
            s += word();
            if (pick(25) == 0) s += " " + link();
            if (pick(30) == 0) s += " #" + word();
        }
        return s;
    }
    // Appends one section and answers how many blocks it made.
    size_t section(std::string& text) {
        size_t blocks = 0;
        text += "## " + sentence(3) + "\n\n";
        ++blocks;
        text += sentence(20 + pick(25)) + " " + link() + ".\n\n";
        ++blocks;
        const size_t items = 2 + pick(4);
        for (size_t i = 0; i < items; ++i) {
            // The first item is never indented, since a nested item needs one above it.
            text += std::string(i > 0 && pick(3) == 0 ? "  " : "") + (pick(3) == 0 ? "- [ ] " : "- ") + sentence(6) + "\n";
            ++blocks;
        }
        text += "\n";
        if (pick(4) == 0) {
            text += "> " + sentence(10) + "\n\n";
            ++blocks;
        }
        if (pick(4) == 0) {
            text += "```python\ndef " + word() + "():\n    return " + std::to_string(pick(100)) + "\n```\n\n";
            ++blocks;
        }
        return blocks;
    }

    std::mt19937 m_rng;
    size_t m_count;
};

// For the Obsidian style the folders take turns: index 7 goes to "Areas/Health/note-7.md" (7 % 5
// is 2), and every fifth note, from 0 on, lies at the root.
fs::path note_path(const fs::path& folder, size_t index, VaultStyle style) {
    const std::string name = "note-" + std::to_string(index) + ".md";
    if (style == VaultStyle::Managed) return folder / "pages" / name;
    static const char* topics[] = {"", "Projects", "Areas/Health", "Reading", "Archive/2023"};
    return folder / topics[index % std::size(topics)] / name;
}

}  // namespace

std::string generate_note_text(size_t index, size_t count, uint32_t seed) {
    return NoteWriter(index, count, seed).write(index);
}

GeneratedVault generate_vault(const fs::path& folder, size_t count, VaultStyle style, uint32_t seed) {
    GeneratedVault vault;
    fs::create_directories(folder);
    if (style == VaultStyle::Managed) {
        fs::create_directories(folder / "pages");
        fs::create_directories(folder / "daily");
    } else {
        fs::create_directories(folder / ".obsidian");
        std::ofstream(folder / ".obsidian" / "app.json") << "{}";
    }
    for (size_t index = 0; index < count; ++index) {
        const fs::path path = note_path(folder, index, style);
        fs::create_directories(path.parent_path());
        // The temporary stream closes at the end of the statement, so the note is complete on disk
        // before the next begins.
        std::ofstream(path, std::ios::binary) << generate_note_text(index, count, seed);
        vault.notes.push_back(path);
        vault.titles.push_back(title_of(index));
    }
    return vault;
}

// Notes 0, 4, 8 and 12 get meeting, project, source and concept, and note 16 meeting again. Call
// it once per vault: a second call would insert a second type line.
void add_note_types(const GeneratedVault& vault) {
    static const char* types[] = {"meeting", "project", "source", "concept"};
    for (size_t i = 0; i < vault.notes.size(); i += 4) {
        std::string text;
        {
            // The inner scope closes the reader before the same file is truncated and rewritten
            // below.
            std::ifstream in(vault.notes[i], std::ios::binary);
            text.assign(std::istreambuf_iterator<char>(in), {});
        }
        // Front matter opens the note: the type goes in as its second line.
        text.insert(4, std::string("type: ") + types[(i / 4) % 4] + "\n");
        std::ofstream(vault.notes[i], std::ios::binary | std::ios::trunc) << text;
    }
}

}  // namespace halvo::bench
