// The files of the notes handed to the page: the last path per page, the oldest forgotten first.
#include "state/note_path_memory.h"

#include <gtest/gtest.h>

#include <string>

namespace halvo::testing {
namespace {

TEST(NotePathMemoryTest, KeepsTheLastPathOfTheNotesUsedLast) {
    NotePathMemory memory;
    EXPECT_EQ(memory.find("pg_a"), std::nullopt);
    memory.remember("pg_a", "/vault/a.md");
    memory.remember("pg_a", "/vault/renamed.md");
    EXPECT_EQ(memory.find("pg_a"), "/vault/renamed.md");
    // Filled up, with pg_a remembered again last: the oldest other note goes, pg_a stays.
    for (size_t i = 0; i < NotePathMemory::k_remembered_notes; ++i) {
        memory.remember("pg_" + std::to_string(i), "/vault/" + std::to_string(i) + ".md");
        if (i == 0) memory.remember("pg_a", "/vault/renamed.md");
    }
    EXPECT_EQ(memory.find("pg_a"), "/vault/renamed.md");
    EXPECT_EQ(memory.find("pg_0"), std::nullopt);
    EXPECT_EQ(memory.find("pg_1"), "/vault/1.md");
    const std::string last = std::to_string(NotePathMemory::k_remembered_notes - 1);
    EXPECT_EQ(memory.find("pg_" + last), "/vault/" + last + ".md");
}

}  // namespace
}  // namespace halvo::testing
