// Hashes, time stamps, identifiers and regular expressions.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/regex.h"
#include "core/sha256.h"
#include "core/time_format.h"
#include "core/uuid.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using namespace std::chrono;

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The explicit length of 3 keeps the NUL byte and the b behind it; a plain C string would end
    // after the a.
    EXPECT_EQ(sha256_hex(std::string("a\0b", 3)).size(), 64u);
}

SystemTime at(int64_t seconds, int64_t nanos) {
    // The cast drops what the system clock's tick cannot hold, so the cases with single
    // nanoseconds need a clock that ticks in nanoseconds.
    return SystemTime(duration_cast<system_clock::duration>(std::chrono::seconds(seconds) + nanoseconds(nanos)));
}

TEST(TimeFormat, Rfc3339UsesFewestFractionDigits) {
    const int64_t s = 1777450530;  // 2026-04-29T08:15:30Z
    struct Case { int64_t nanos; const char* want; };
    // The fraction grows in groups of three digits: none for 0, three for 120'000'000 and nine for
    // a single nanosecond.
    const Case cases[] = {
        {0, "2026-04-29T08:15:30+00:00"},
        {120'000'000, "2026-04-29T08:15:30.120+00:00"},
        {123'456'000, "2026-04-29T08:15:30.123456+00:00"},
        {123'456'789, "2026-04-29T08:15:30.123456789+00:00"},
        {1, "2026-04-29T08:15:30.000000001+00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(format_rfc3339(at(s, c.nanos)), c.want);
    }
}

TEST(TimeFormat, LogStampTruncatesToMilliseconds) {
    // Rounding would give .124 here; the expected .123 shows that the rest is cut off.
    EXPECT_EQ(format_log_timestamp(at(1777450530, 123'999'999)), "2026-04-29T08:15:30.123Z");
    EXPECT_EQ(format_log_timestamp(at(1777450530, 0)), "2026-04-29T08:15:30.000Z");
    EXPECT_EQ(format_log_timestamp(at(0, 0)), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(format_file_stamp(at(1777450530, 5)), "20260429T081530Z");
}

TEST(Uuid, Version4Shape) {
    // The fixed 4 is the version digit; [89ab] covers the four hex digits whose top two bits are
    // 10, the variant.
    auto re = Regex::must("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto u = uuid_v4();
        EXPECT_TRUE(re.is_match(u)) << u;
        seen.insert(u);
    }
    // The set drops duplicates, so a size of 100 means that no two identifiers were equal.
    EXPECT_EQ(seen.size(), 100u);
    EXPECT_TRUE(Regex::must("^[0-9a-f]{16}$").is_match(uuid_v4_hex16()));
}

TEST(Regex, UnicodeClassesAndReplacement) {
    auto ws = Regex::must("\\s+");
    // The literal is split after \x80 because a hex escape takes in every hex digit that follows,
    // and b is one.
    EXPECT_EQ(ws.replace_all("a\xe3\x80\x80" "b  c", std::string_view("_")), "a_b_c");  // U+3000 is white space
    auto word = Regex::must("\\w+");
    EXPECT_EQ(word.find("  \xc3\xa9t\xc3\xa9 ")->text(), "\xc3\xa9t\xc3\xa9");
    auto groups = Regex::must("(a)(x)?b");
    auto m = groups.find("zab");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->group(1), "a");
    // The optional group took no part in the match, which is not the same as matching empty text.
    // In a replacement it adds nothing, so "ab" becomes "[a]".
    EXPECT_FALSE(m->has_group(2));
    EXPECT_EQ(groups.replace_all("ab-axb", std::string_view("[$1$2]")), "[a]-[ax]");
    EXPECT_EQ(Regex::must("x*").find_all("\xc3\xa9").size(), 2u);  // empty matches step whole characters
    EXPECT_EQ(Regex::must("(?i)bearer").replace_all("BEARER x", std::string_view("B")), "B x");
}

// The detached worker never stops, so it is still matching when exit runs. The child must still
// end with code 0; a crash in the worker would end it by a signal and fail the test.
TEST(RegexDeathTest, FixedPatternStillMatchesOnAThreadWhileTheProcessExits) {
    // exit() destroys function-local statics while a worker may still be matching them.
    EXPECT_EXIT(
        {
            static const Regex re = Regex::must("^[0-9]+$");
            static std::atomic<bool> matched{false};
            std::thread([] {
                // The main thread waits for the first match before it calls exit, so the worker is
                // certain to be inside this loop by then.
                for (;;) {
                    if (re.is_match("12345")) matched = true;
                }
            }).detach();
            while (!matched) std::this_thread::yield();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Regex, InvalidUtf8SubjectIsSearchedAndBadPatternReported) {
    auto re = Regex::must("b+");
    // The two bytes that are no UTF-8 neither stop the search nor hide the match behind them.
    EXPECT_EQ(re.find("a\xff\xfe" "bb")->text(), "bb");
    auto bad = Regex::compile("(unclosed");
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().message().find("invalid regex (unclosed"), std::string::npos);
}

}  // namespace
}  // namespace halvo
