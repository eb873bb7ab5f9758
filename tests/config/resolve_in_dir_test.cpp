/*
 * Pins down resolve_in_dir as a plain path join that keeps dots and blanks as they are.
 */
#include "config/resolve_in_dir.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

TEST(ResolveInDir, AbsoluteTextsStayAndOthersJoinTheBase) {
    struct Case { const char* text; const char* want; };
    // Empty text yields the base with a trailing slash, and a leading blank makes a text relative
    // despite its slash.
    const Case cases[] = {
        {"/vault", "/vault"},
        {"/", "/"},
        {"Vault", "/data/app/Vault"},
        {"./notes", "/data/app/./notes"},
        {".halvo/index.db", "/data/app/.halvo/index.db"},
        {"../elsewhere", "/data/app/../elsewhere"},
        {"", "/data/app/"},
        {" /leading-blank", "/data/app/ /leading-blank"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(resolve_in_dir(c.text, "/data/app").string(), c.want);
    }
}

}  // namespace
}  // namespace halvo
