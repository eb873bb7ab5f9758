#include "watcher/index_freshness.h"

#include <gtest/gtest.h>

#include "sync/sync_fixture.h"

namespace halvo::testing {
namespace {

class IndexFreshnessTest : public SyncFixture {};

TEST_F(IndexFreshnessTest, MatchesExactlyWhenASynchronisationWouldFindNothingToDo) {
    write("kept.md", "# Kept\n\nText.\n");
    write("edited.md", "# Edited\n\nBefore.\n");
    write("deleted.md", "# Deleted\n");
    sync(true);  // managed layout: ids are written back into the files
    write("edited.md", "# Edited\n\nAfter.\n");
    std::filesystem::remove(note("deleted.md"));
    write("new.md", "# New\n");
    write("broken.md", "\xff\xfe");

    struct Case {
        const char* path;
        bool matches;
    };
    const Case cases[] = {
        {"kept.md", true},      // rewritten by the sync itself: the stored hash is the rewritten text's
        {"never-there.md", true},
        {"edited.md", false},
        {"deleted.md", false},  // a row for a note that is gone
        {"new.md", false},
        {"broken.md", false},   // unreadable as text: left for the synchronisation to report
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_OK_AND_ASSIGN(bool matches, notes_match_index(db(), {note(c.path)}));
        EXPECT_EQ(matches, c.matches);
    }
    ASSERT_OK_AND_ASSIGN(bool all, notes_match_index(db(), {note("kept.md"), note("edited.md")}));
    EXPECT_FALSE(all) << "one changed note among unchanged ones";
    ASSERT_OK_AND_ASSIGN(bool none, notes_match_index(db(), {}));
    EXPECT_TRUE(none);

    sync(true);
    ASSERT_OK_AND_ASSIGN(bool after, notes_match_index(db(), {note("edited.md"), note("deleted.md"), note("new.md")}));
    EXPECT_TRUE(after) << "after a synchronisation everything it handled matches";
}

}  // namespace
}  // namespace halvo::testing
