// Where the notes last handed to the page live, by page id. When a note's file is deleted or
// moved away while its draft is open, the index drops the page; overwriting with the draft then
// writes it back to the path remembered here, never to a path the page names.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvo {

class NotePathMemory {
public:
    // The page edits one note at a time; this many covers every note whose draft it may still
    // hold (a window, a draft per note opened since) at a few dozen KB. The oldest goes first.
    static constexpr size_t k_remembered_notes = 256;

    // Remembers `path` (absolute, as the index stored it) as the file of `page_id`, replacing
    // what was remembered for it.
    void remember(std::string_view page_id, const std::filesystem::path& path);

    // The file last remembered for `page_id`, or none.
    std::optional<std::filesystem::path> find(std::string_view page_id) const;

private:
    std::vector<std::pair<std::string, std::filesystem::path>> m_notes;  // oldest first
};

}  // namespace halvo
