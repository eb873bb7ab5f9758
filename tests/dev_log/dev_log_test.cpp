/*
 * Follows a log entry from its parts to the bytes on disk. The first tests call the functions that
 * clean names, quote values, blank out secrets and turn JSON from an event into fields; these
 * return their results and need no open log. The last test installs a sink and checks that the
 * file and stderr receive the same lines, also with several threads writing. Because an installed
 * sink stays for the rest of the process, the other tests must not depend on whether the log is
 * open.
 */
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/regex.h"
#include "dev_log/dev_log.h"
#include "dev_log/dev_log_event.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using testing::read_file;
using testing::TempDir;

// A fixed stamp lets the tests compare whole lines. It is a std::string so that literals can be
// joined to it with +.
const std::string k_stamp = "2026-04-29T08:15:30.123Z";

std::string line(LogLevel level, std::string_view target, std::string_view event, const LogFields& fields) {
    return format_log_line(k_stamp, level, target, event, fields);
}

TEST(DevLogFormat, LineShapeTokensAndEmptyValues) {
    EXPECT_EQ(line(LogLevel::Info, "app", "config_loaded",
                   {log_field("config_path", "/Users/a/x.json"), log_field_bool("run_in_tray", true)}),
              k_stamp + " INFO app.config_loaded config_path=/Users/a/x.json run_in_tray=true\n");
    // Target, event and key are all cleaned in the same way, so a space or an exclamation mark
    // cannot break the line's shape.
    EXPECT_EQ(line(LogLevel::Warn, "my app", "start!", {log_field("run id", "7")}),
              k_stamp + " WARN my_app.start_ run_id=7\n");
    // An empty value is written as nothing at all, without quotes, and the space before the next
    // key shows where it ends.
    EXPECT_EQ(line(LogLevel::Error, "a", "b", {log_field("empty", ""), log_field("next", "x")}),
              k_stamp + " ERROR a.b empty= next=x\n");
    EXPECT_EQ(line(LogLevel::Info, "a", "b", {log_field("last", "")}), k_stamp + " INFO a.b last=\n");
}

TEST(DevLogFormat, SanitizeTokens) {
    struct Case { const char* in; const char* want; };
    // Letters, digits, dot, hyphen and underscore stay. Slash and colon do not, although values
    // may carry them without quotes.
    const Case cases[] = {
        {"", ""}, {"ok-name.v_1", "ok-name.v_1"}, {"my app", "my_app"}, {"start!", "start_"},
        {"\xc3\xa9t\xc3\xa9", "_t_"},            // one underscore per character, not per byte
        {"\xf0\x9f\x98\x80x", "_x"}, {"a/b:c", "a_b_c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(sanitize_log_token(c.in), c.want);
    }
}

TEST(DevLogFormat, ValueQuotingAndEscapes) {
    struct Case { std::string in; std::string want; };
    const Case cases[] = {
        {"plain-1.2/x:y@z_w", "plain-1.2/x:y@z_w"},
        {"two words", "\"two words\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"a\tb\rc\nd", "\"a\\tb\\rc\\nd\""},
        {std::string("nul\0x", 5), "\"nul\\0x\""},
        {"esc\x1b", "\"esc\\u{1b}\""},
        {"e\xcc\x81", "\"e\\u{301}\""},          // combining acute accent
        {"nb\xc2\xa0sp", "\"nb\\u{a0}sp\""},     // a separator other than the ordinary space
        {"caf\xc3\xa9 it's", "\"caf\xc3\xa9 it's\""},
        {"\xe2\x80\xa8", "\"\\u{2028}\""},        // line separator
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(format_log_value(c.in), c.want);
    }
}

TEST(DevLogRedact, Passes) {
    // The limit for a long quoted value is 220, counted in bytes: 219 pass and 220 are replaced.
    // The 220 two-byte letters are therefore reported as 440 chars.
    const std::string long219(219, 'a'), long220(220, 'a'), long250(250, 'b');
    std::string two_byte_220;
    for (int i = 0; i < 220; ++i) two_byte_220 += "\xc3\xa9";
    struct Case { std::string in; std::string want; };
    // In the first row two rules meet. The bearer rule has to come first: the key rule takes the
    // word Bearer as the value of Authorization, and abc.def would then stand without the word
    // that marks it. A quoted JSON value is replaced together with its quotes, while the field
    // after it stays. Base64 data is followed across a line break and ends at the space.
    // "max_tokens" is not taken for a token, nor "robot12:ab" for a bot address.
    const Case cases[] = {
        {"Authorization: Bearer abc.def", "Authorization: [redacted] [redacted]"},
        {"bearer xyz", "Bearer [redacted]"},
        {"BEARER   t0k/en=", "Bearer [redacted]"},
        {"api_key=sk-123456", "api_key=[redacted]"},
        {"apikey: x", "apikey: [redacted]"},
        {"API-KEY=x", "API-KEY=[redacted]"},
        {"access_token: abc", "access_token: [redacted]"},
        {R"({"token": "abc", "n": 1})", R"({"token": [redacted], "n": 1})"},
        {R"({"password":"hunter2"})", R"({"password":[redacted]})"},
        {"client_secret=s3cr3t&x=1", "client_secret=[redacted]"},
        {"max_tokens: 100", "max_tokens: 100"},
        {"data:image/png;base64,iVBORw0KGgo=", "[redacted image data-url]"},
        {"see data:image/svg+xml;base64,AAA\nBBB end", "see [redacted image data-url] end"},
        {"\"" + long219 + "\"", "\"" + long219 + "\""},
        {"\"" + long220 + "\"", "\"[redacted long value: 220 chars]\""},
        {"x=\"" + long250 + "\"", "x=\"[redacted long value: 250 chars]\""},
        {"\"" + two_byte_220 + "\"", "\"[redacted long value: 440 chars]\""},
        {"POST https://api.telegram.org/bot123456:AAE-x_y/getUpdates", "POST https://api.telegram.org/bot<redacted>/getUpdates"},
        {"/file/bot9:s3cr3t?x", "/file/bot<redacted>?x"},
        {"robot12:ab", "robot12:ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(redact(c.in), c.want);
    }
    // Redacted values come out quoted when the brackets appear.
    EXPECT_EQ(format_log_value("api_key=abc"), "\"api_key=[redacted]\"");
    // Redaction comes before quoting: the quotes are there because of the marker's brackets and
    // spaces, not because of the original text.
    EXPECT_EQ(format_log_value("data:image/png;base64,AAAA"), "\"[redacted image data-url]\"");
}

TEST(DevLogFields, Builders) {
    // The largest 32-bit value would come out as -1 if it passed through a signed int of that
    // size.
    EXPECT_EQ(log_field_u32("n", 4294967295u).value, "4294967295");
    EXPECT_EQ(log_field_int("n", -5).value, "-5");
    EXPECT_EQ(log_field_bool("b", false).value, "false");
    auto err = Error("cause").context("outer");
    EXPECT_EQ(log_error_field(err).key, "error");
    // Only the outermost message goes into the field; the cause is left out.
    EXPECT_EQ(log_error_field(err).value, "outer");
    // A path may hold bytes that are no UTF-8. The byte FF becomes U+FFFD, so the log remains
    // valid text.
    EXPECT_EQ(dev_log_path_field("p", "/tmp/a\xff.md").value, "/tmp/a\xef\xbf\xbd.md");
}

// For text that is known to be well-formed JSON; the error cases below concern its content, not
// its syntax.
JsonNode parse(std::string_view text) { return MUST(parse_json_text(text)); }

TEST(DevLogEvent, InputErrors) {
    struct Case { const char* json; const char* want; };
    // The check for duplicates needs a JsonNode that keeps repeated keys. For the two required
    // fields null is a wrong type, not a missing value.
    const Case cases[] = {
        {R"({"event":"e"})", "missing field `component`"},
        {R"({"component":"c"})", "missing field `event`"},
        {R"({"component":"c","event":"e","component":"d"})", "duplicate field `component`"},
        {R"({"component":5,"event":"e"})", "invalid type: integer `5`, expected a string"},
        {R"({"component":null,"event":"e"})", "invalid type: null, expected a string"},
        {R"({"component":"c","event":"e","level":true})", "invalid type: boolean `true`, expected a string"},
        {R"([1])", "invalid type: sequence, expected struct DevLogEventInput"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto r = dev_log_event_input_from_json(parse(c.json));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.want);
    }
    // For the optional fields null means the same as leaving them out, and an unknown key such as
    // "other" is passed over.
    ASSERT_OK_AND_ASSIGN(auto ok, dev_log_event_input_from_json(
                                      parse(R"({"component":"c","event":"e","level":null,"other":[1],"fields":null})")));
    EXPECT_FALSE(ok.level.has_value());
    EXPECT_FALSE(ok.fields.has_value());
}

TEST(DevLogEvent, FieldsSortedCappedAndConverted) {
    // The keys arrive as b, a and leave in sorted order. The array loses its inner space, and its
    // brackets then call for quotes in the line.
    auto fields = dev_log_event_fields(parse(R"({"b":1,"a":[1, 2]})"));
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(format_log_line(k_stamp, LogLevel::Info, "ui", "x", fields), k_stamp + " INFO ui.x a=\"[1,2]\" b=1\n");

    std::string many = "{";
    // The 25 keys go in from k24 down to k00. Sorting before the cut to 20 leaves k00 to k19;
    // cutting first would leave k05 to k24. The two-digit padding makes the order of the text
    // agree with that of the numbers.
    for (int i = 24; i >= 0; --i) many += fmt::format("{}\"k{:02}\":{}", i == 24 ? "" : ",", i, i);
    many += "}";
    auto capped = dev_log_event_fields(parse(many));
    ASSERT_EQ(capped.size(), 20u);
    EXPECT_EQ(capped.front().key, "k00");
    EXPECT_EQ(capped.back().key, "k19");

    // Strings come out without JSON quotes, since quoting is left to the line formatter. A double
    // keeps its ".0", so 100.0 does not turn into the integer 100.
    auto kinds = dev_log_event_fields(parse(R"({"n":null,"t":true,"s":"a b","o":{"x": 1},"f":1.5,"g":100.0,"i":-3})"));
    std::map<std::string, std::string> got;
    for (auto& f : kinds) got[f.key] = f.value;
    EXPECT_EQ(got["n"], "null");
    EXPECT_EQ(got["t"], "true");
    EXPECT_EQ(got["s"], "a b");
    EXPECT_EQ(got["o"], "{\"x\":1}");
    EXPECT_EQ(got["f"], "1.5");
    EXPECT_EQ(got["g"], "100.0");
    EXPECT_EQ(got["i"], "-3");
    // Input that is no object gives no fields instead of an error.
    EXPECT_TRUE(dev_log_event_fields(parse("[1,2]")).empty());
}

TEST(DevLogEvent, LevelsAndDoubles) {
    EXPECT_EQ(dev_log_event_level("Warning"), LogLevel::Warn);
    EXPECT_EQ(dev_log_event_level("WARN"), LogLevel::Warn);
    EXPECT_EQ(dev_log_event_level("error"), LogLevel::Error);
    // A level that is not recognised falls back to Info, just like a missing one.
    EXPECT_EQ(dev_log_event_level("debug"), LogLevel::Info);
    EXPECT_EQ(dev_log_event_level(std::nullopt), LogLevel::Info);
    struct Case { double v; const char* want; };
    // Numbers are written out in full up to 1e15 and down to 0.0001 here, while 1e16 and 1.5e-7
    // take an exponent, without a plus sign or leading zeros. Whole numbers written in full end in
    // ".0".
    const Case cases[] = {{1.5, "1.5"}, {100.0, "100.0"}, {0.1, "0.1"}, {-2.25, "-2.25"}, {1e16, "1e16"},
                          {1.5e-7, "1.5e-7"}, {0.0001, "0.0001"}, {123456789012345.6, "123456789012345.6"},
                          {1.0e15, "1000000000000000.0"}, {2.5e20, "2.5e20"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(format_json_double(c.v), c.want);
    }
}

// The sink is process-wide and filled once: everything that needs it open lives in this test.
TEST(DevLogOpen, WritesFileAndStderrWithoutInterleaving) {
    TempDir dir;
    auto path = dir / "halvo-dev.log";
    // Mode "a" puts each write at the end of the file, and "e" closes the descriptor when the
    // process starts another program.
    install_dev_log_sink(path, std::fopen(path.c_str(), "ae"));
    // A second install keeps the first sink.
    auto other = dir / "other.log";
    install_dev_log_sink(other, std::fopen(other.c_str(), "ae"));
    ASSERT_TRUE(dev_log_enabled());
    EXPECT_EQ(dev_log_path(), path);

    ::testing::internal::CaptureStderr();
    // The three ways into the log are used in turn: separate fields, a finished line and an event.
    // The finished line keeps its own time stamp but still gets its newline and has its token
    // redacted; the event's "warning" becomes WARN.
    dev_log_write(LogLevel::Info, "app", "config_loaded", {log_field("config_path", "/Users/a/x.json")});
    dev_log_write_line("2026-01-01T00:00:00.000Z INFO sidecar.auth token=abc");
    DevLogEventInput input{"ui", "saved", "warning", parse(R"({"b":1,"a":[1,2]})")};
    EXPECT_TRUE(dev_log_event(input));
    std::string err = ::testing::internal::GetCapturedStderr();

    std::string file = read_file(path);
    // Stderr was captured before the first of these writes and the file was new, so both must hold
    // exactly the same bytes.
    EXPECT_EQ(err, file);
    auto stamp = Regex::must(R"re(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z INFO app\.config_loaded config_path=/Users/a/x\.json\n)re");
    // The pattern is tied to the start of the file, so it describes the first line only; the other
    // two lines are looked up by their text.
    EXPECT_TRUE(stamp.is_match(file)) << file;
    EXPECT_NE(file.find("\n2026-01-01T00:00:00.000Z INFO sidecar.auth token=[redacted]\n"), std::string::npos);
    EXPECT_NE(file.find(" WARN ui.saved a=\"[1,2]\" b=1\n"), std::string::npos);
    // The file of the refused second install exists, because fopen created it, but no line may
    // have gone there.
    EXPECT_EQ(read_file(other), "");

    // Eight threads at once: every line in the file is whole.
    const int threads = 8, per_thread = 500;
    std::vector<std::thread> pool;
    ::testing::internal::CaptureStderr();
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([t] {
            // The padding of 300 characters makes the lines long, so bytes of another thread
            // landing inside one would break the run of x that the pattern below demands.
            for (int i = 0; i < per_thread; ++i)
                dev_log_write(LogLevel::Info, "load", "line",
                              {log_field_int("thread", t), log_field_int("i", i), log_field("pad", std::string(300, 'x'))});
        });
    for (auto& th : pool) th.join();
    (void)::testing::internal::GetCapturedStderr();
    // Both ends are anchored, so a line with anything missing, added or doubled does not match.
    auto whole = Regex::must(R"re(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z INFO load\.line thread=\d i=\d+ pad=x{300}$)re");
    std::string all = read_file(path);
    int load_lines = 0;
    size_t start = 0;
    // Walks through the file line by line. This relies on the last line ending in a newline too:
    // start then becomes the size of the text and the loop ends.
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        std::string_view l(all.data() + start, end - start);
        // The three lines from the first half are still in the file and are passed over here.
        if (l.find(" load.line ") != std::string_view::npos) {
            ++load_lines;
            EXPECT_TRUE(whole.is_match(l)) << l;
        }
        start = end + 1;
    }
    // 8 * 500 = 4000 lines must have arrived. The pattern cannot notice a line that is lost
    // altogether, but the count does.
    EXPECT_EQ(load_lines, threads * per_thread);
}

}  // namespace
}  // namespace halvo
