/*
 * Stores unique texts by probing a table of slots whose bytes live in separate chunks. insert
 * makes room, probes with find and calls keep only on reaching an empty slot; contains runs the
 * same probe. Growing moves slots but not text, and nothing is removed singly, so a probe may stop
 * at the first empty slot.
 */
#include "sync/text_set.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace halvo {

namespace {

constexpr size_t k_chunk_size = size_t(1) << 20;
constexpr size_t k_first_slots = 1024;

size_t hash_of(std::string_view text) { return std::hash<std::string_view>{}(text); }

}  // namespace

size_t TextSet::find(std::string_view text, size_t hash) const {
    const size_t mask = m_slots.size() - 1;
    // Wraps at the end: with 1024 slots, a start at 1023 goes on to 0. An absent text ends the
    // loop only because an empty slot remains.
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& slot = m_slots[i];
        if (!slot.data) return i;
        if (slot.hash == hash && std::string_view(slot.data, slot.size) == text) return i;
    }
}

bool TextSet::contains(std::string_view text) const {
    if (m_slots.empty()) return false;
    return m_slots[find(text, hash_of(text))].data != nullptr;
}

bool TextSet::insert(std::string_view text) {
    // Must precede find, since growing would invalidate the slot it returns. The 513th text gives
    // 1026 > 1024 and doubles the table.
    if ((m_size + 1) * 2 > m_slots.size()) grow();
    const size_t hash = hash_of(text);
    Slot& slot = m_slots[find(text, hash)];
    if (slot.data) return false;
    slot = Slot{hash, keep(text), text.size()};
    ++m_size;
    return true;
}

void TextSet::grow() {
    std::vector<Slot> old = std::move(m_slots);
    m_slots.assign(old.empty() ? k_first_slots : old.size() * 2, Slot{});
    const size_t mask = m_slots.size() - 1;
    for (const Slot& slot : old) {
        if (!slot.data) continue;
        size_t i = slot.hash & mask;
        while (m_slots[i].data) i = (i + 1) & mask;
        m_slots[i] = slot;
    }
}

const char* TextSet::keep(std::string_view text) {
    // An empty text still needs a non-null pointer: null marks an empty slot.
    if (m_free_size < text.size() || !m_free) {
        // A text over 1 MiB gets a chunk of exactly its size; the previous chunk's remainder stays
        // unused.
        const size_t size = std::max(k_chunk_size, text.size());
        m_chunks.push_back(std::make_unique_for_overwrite<char[]>(size));
        m_free = m_chunks.back().get();
        m_free_size = size;
    }
    char* at = m_free;
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    m_free += text.size();
    m_free_size -= text.size();
    return at;
}

}  // namespace halvo
