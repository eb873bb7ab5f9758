// A set of texts for a run that adds hundreds of thousands of short ones (block ids) and asks
// about each. A set of std::string allocates a node and, past 15 bytes, a buffer per text, and
// frees them one by one when it goes; here the texts are copied into large chunks and found
// through an open-addressing table of views, so adding one rarely allocates and dropping the set
// frees a few dozen blocks.
//
// Not thread-safe: one thread at a time. Copying is deleted (the table points into the chunks).
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace halvo {

class TextSet {
public:
    TextSet() = default;
    TextSet(const TextSet&) = delete;
    TextSet& operator=(const TextSet&) = delete;
    TextSet(TextSet&&) = default;
    TextSet& operator=(TextSet&&) = default;

    bool contains(std::string_view text) const;
    // Adds a copy of `text` unless the set holds it; true when it was added.
    bool insert(std::string_view text);
    size_t size() const { return m_size; }

private:
    struct Slot {
        size_t hash = 0;
        const char* data = nullptr;  // null: empty slot
        size_t size = 0;
    };

    // The index of the slot holding `text`, or of the empty slot where it would go.
    size_t find(std::string_view text, size_t hash) const;
    void grow();
    const char* keep(std::string_view text);

    std::vector<Slot> m_slots;  // a power of two long, at most half full
    size_t m_size = 0;
    std::vector<std::unique_ptr<char[]>> m_chunks;
    char* m_free = nullptr;  // the unused end of the last chunk
    size_t m_free_size = 0;
};

}  // namespace halvo
