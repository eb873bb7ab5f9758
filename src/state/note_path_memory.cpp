/*
 * Keeps a small list ordered by last remember call, so a page remembered again moves to the end
 * and is dropped later.
 */
#include "state/note_path_memory.h"

#include <algorithm>

namespace halvo {

void NotePathMemory::remember(std::string_view page_id, const std::filesystem::path& path) {
    auto same = std::find_if(m_notes.begin(), m_notes.end(), [&](const auto& note) { return note.first == page_id; });
    if (same != m_notes.end()) m_notes.erase(same);
    // With 256 other pages held, the front entry goes before the new one is appended.
    if (m_notes.size() >= k_remembered_notes) m_notes.erase(m_notes.begin());
    m_notes.emplace_back(std::string(page_id), path);
}

std::optional<std::filesystem::path> NotePathMemory::find(std::string_view page_id) const {
    for (auto it = m_notes.rbegin(); it != m_notes.rend(); ++it)
        if (it->first == page_id) return it->second;
    return std::nullopt;
}

}  // namespace halvo
