/*
 * Exercises command lookup, argument reading, managed state and answering by registering small
 * handlers in a CommandTable and sending them payloads as the shell would. A payload becomes an
 * Invocation, the table picks the handler by name, and the handler reads its inputs through
 * CommandInputs, where the first failed TRY ends it with a rejection. What comes back lands in an
 * AnswerBox and is compared with the complete text, so one changed word in an error message fails
 * a test. Counters raised inside the bodies show whether a body was reached at all.
 */
#include "commands/command_table.h"

#include <atomic>

#include <gtest/gtest.h>

#include "commands/command_test_support.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using testing::rejected;
using testing::resolved;
using testing::TestApp;

// The default 7 tells this state apart from the second instance, built with 9, when the test asks
// which one was kept.
struct SomeState {
    int value = 7;
};

// A table with one command per argument reader; each answers what it read.
CommandTable reader_table(std::atomic<int>& body_runs) {
    CommandTable table;
    // Wraps a reader so that the counter grows only after the reader has succeeded: TRY returns
    // the error before the increment is reached. The reader is copied into the stored lambda
    // because the parameter is gone once add returns, while body_runs is held by reference and so
    // has to outlive the table.
    auto add = [&](const char* name, auto read) {
        table.add(name, CommandRun::Call, [&body_runs, read](CommandInputs& in) -> Result<nlohmann::ordered_json> {
            auto value = TRY(read(in));
            ++body_runs;
            return value;
        });
    };
    add("get_page", [](CommandInputs& in) -> Result<nlohmann::ordered_json> { return TRY(in.string("title")); });
    add("opt_string", [](CommandInputs& in) -> Result<nlohmann::ordered_json> {
        auto v = TRY(in.optional_string("tag"));
        // A default-built JSON value is null, so an input without a value is answered as null.
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
    });
    add("flag", [](CommandInputs& in) -> Result<nlohmann::ordered_json> { return TRY(in.boolean("enabled")); });
    add("opt_flag", [](CommandInputs& in) -> Result<nlohmann::ordered_json> {
        auto v = TRY(in.optional_boolean("refresh"));
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
    });
    add("count", [](CommandInputs& in) -> Result<nlohmann::ordered_json> { return TRY(in.integer("cols")); });
    add("opt_count", [](CommandInputs& in) -> Result<nlohmann::ordered_json> {
        auto v = TRY(in.optional_integer("limit"));
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
    });
    add("list", [](CommandInputs& in) -> Result<nlohmann::ordered_json> { return TRY(in.string_list("ids")); });
    add("opt_list", [](CommandInputs& in) -> Result<nlohmann::ordered_json> {
        auto v = TRY(in.optional_string_list("tags"));
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
    });
    add("opt_map", [](CommandInputs& in) -> Result<nlohmann::ordered_json> {
        auto v = TRY(in.optional_string_map("env"));
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
    });
    // An absent value is answered with the string "absent" instead of null, because null is itself
    // valid JSON here. A reader that passed null on as a value would answer null and be told
    // apart.
    add("opt_json", [](CommandInputs& in) -> Result<nlohmann::ordered_json> {
        auto v = TRY(in.optional_json("props"));
        return v ? nlohmann::ordered_json(v->to_json()) : nlohmann::ordered_json("absent");
    });
    // The reads are sequential, so a failure on first returns before second is looked at.
    add("two", [](CommandInputs& in) -> Result<nlohmann::ordered_json> {
        auto a = TRY(in.string("first"));
        auto b = TRY(in.string("second"));
        return a + b;
    });
    return table;
}

TEST(CommandTable, UnknownNamesAreLeftToTheShell) {
    std::atomic<int> runs = 0;
    CommandTable table = reader_table(runs);
    TestApp t;
    // Each name differs from get_page by letter case, a space, or missing or extra characters.
    // Folding case, trimming or matching by prefix would let at least one of them through.
    const char* names[] = {"Get_page", "get_Page", "GET_PAGE", "get_page ", " get_page", "getpage", "get_pag", "get_pages", ""};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        testing::AnswerBox box;
        // Kept in a named variable because its reply is inspected after the handler has declined
        // it; std::move alone is only a cast.
        Invocation call = t.invocation(name, R"({"title":"x"})", box.reply());
        EXPECT_FALSE(app_invoke_handler(table, std::move(call)));
        EXPECT_TRUE(box.answers().empty());
        EXPECT_FALSE(call.reply.answered());  // still the caller's to answer
        // The same name sent through invoke_command does get an answer, the not found text,
        // whereas app_invoke_handler above just returns false.
        EXPECT_EQ(t.call(table, name, R"({"title":"x"})"), rejected(std::string("Command ") + name + " not found"));
    }
    EXPECT_EQ(runs, 0);
    // A member that the reader does not ask for, here other, is ignored and does not refuse the
    // call.
    EXPECT_EQ(t.call(table, "get_page", R"({"title":"x","other":1})"), resolved(R"("x")"));
}

TEST(CommandTable, ArgumentReadersRefuseWithTheirTexts) {
    struct Case {
        const char* command;
        const char* payload;
        Answer want;
    };
    // For the integer reader, 1.5 is refused by type, while 18446744073709551615 is an integer
    // above the i64 maximum of 9223372036854775807 and is refused by value. Null counts as a wrong
    // type for a required key and as no value for an optional one.
    const Case cases[] = {
        // Required readers: missing, wrong type, null.
        {"get_page", "{}", rejected("invalid args `title` for command `get_page`: command get_page missing required key title")},
        {"get_page", R"({"title":5})", rejected("invalid args `title` for command `get_page`: invalid type: integer `5`, expected a string")},
        {"get_page", R"({"title":null})", rejected("invalid args `title` for command `get_page`: invalid type: null, expected a string")},
        {"flag", "{}", rejected("invalid args `enabled` for command `flag`: command flag missing required key enabled")},
        {"flag", R"({"enabled":"yes"})", rejected("invalid args `enabled` for command `flag`: invalid type: string \"yes\", expected a boolean")},
        {"flag", R"({"enabled":null})", rejected("invalid args `enabled` for command `flag`: invalid type: null, expected a boolean")},
        {"count", "{}", rejected("invalid args `cols` for command `count`: command count missing required key cols")},
        {"count", R"({"cols":1.5})", rejected("invalid args `cols` for command `count`: invalid type: floating point `1.5`, expected i64")},
        {"count", R"({"cols":null})", rejected("invalid args `cols` for command `count`: invalid type: null, expected i64")},
        {"count", R"({"cols":18446744073709551615})", rejected("invalid args `cols` for command `count`: invalid value: integer `18446744073709551615`, expected i64")},
        {"list", "{}", rejected("invalid args `ids` for command `list`: command list missing required key ids")},
        {"list", R"({"ids":"a"})", rejected("invalid args `ids` for command `list`: invalid type: string \"a\", expected a sequence")},
        {"list", R"({"ids":["a",2]})", rejected("invalid args `ids` for command `list`: invalid type: integer `2`, expected a string")},
        {"list", R"({"ids":null})", rejected("invalid args `ids` for command `list`: invalid type: null, expected a sequence")},
        // Optional readers: absent and null give no value, a wrong type refuses.
        {"opt_string", "{}", resolved("null")},
        {"opt_string", R"({"tag":null})", resolved("null")},
        {"opt_string", R"({"tag":true})", rejected("invalid args `tag` for command `opt_string`: invalid type: boolean `true`, expected a string")},
        {"opt_flag", R"({"refresh":null})", resolved("null")},
        {"opt_flag", R"({"refresh":1})", rejected("invalid args `refresh` for command `opt_flag`: invalid type: integer `1`, expected a boolean")},
        {"opt_count", R"({"limit":null})", resolved("null")},
        {"opt_count", R"({"limit":-3})", resolved("-3")},
        {"opt_count", R"({"limit":"3"})", rejected("invalid args `limit` for command `opt_count`: invalid type: string \"3\", expected i64")},
        {"opt_list", "{}", resolved("null")},
        {"opt_list", R"({"tags":{}})", rejected("invalid args `tags` for command `opt_list`: invalid type: map, expected a sequence")},
        {"opt_map", R"({"env":{"A":"1","B":"2"}})", resolved(R"({"A":"1","B":"2"})")},
        {"opt_map", R"({"env":{"A":1}})", rejected("invalid args `env` for command `opt_map`: invalid type: integer `1`, expected a string")},
        {"opt_map", R"({"env":[]})", rejected("invalid args `env` for command `opt_map`: invalid type: sequence, expected a map")},
        {"opt_json", R"({"props":null})", resolved(R"("absent")")},
        {"opt_json", R"({"props":[1,"a"]})", resolved(R"([1,"a"])")},
        // A payload that is not an object: required keys are missing, optional ones absent.
        {"get_page", "[]", rejected("invalid args `title` for command `get_page`: command get_page missing required key title")},
        {"get_page", "", rejected("invalid args `title` for command `get_page`: command get_page missing required key title")},
        {"opt_string", "\"text\"", resolved("null")},
        // The first input that fails answers; later ones are not read.
        {"two", R"({"second":1})", rejected("invalid args `first` for command `two`: command two missing required key first")},
        {"two", R"({"first":"a","second":1})", rejected("invalid args `second` for command `two`: invalid type: integer `1`, expected a string")},
    };
    std::atomic<int> runs = 0;
    CommandTable table = reader_table(runs);
    TestApp t;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.payload);
        // The counter adds up over the rows, so only the difference is checked: 1 for a resolved
        // row, also when the optional value was absent, and 0 for a rejected one.
        int before = runs;
        EXPECT_EQ(t.call(table, c.command, c.payload), c.want);
        EXPECT_EQ(runs - before, c.want.kind == Answer::Kind::Resolve ? 1 : 0) << "the body runs only after every input was read";
    }
}

// Even an optional reader refuses here instead of reporting no value, unlike with a JSON payload
// that is not an object.
TEST(CommandTable, BytesPayloadRefusesEveryKeyedArgument) {
    std::atomic<int> runs = 0;
    CommandTable table = reader_table(runs);
    TestApp t;
    testing::AnswerBox box;
    // Built by hand since TestApp::invocation makes JSON payloads only. The answers are then read
    // without waiting, which relies on a Call command answering before invoke_command returns.
    invoke_command(table, Invocation{"opt_string", Payload::bytes("\x01\x02"), box.reply(), t.app});
    EXPECT_EQ(box.answers(), std::vector<Answer>{rejected(
                                 "invalid args `tag` for command `opt_string`: command opt_string expected a value for key "
                                 "tag but the IPC call used a bytes payload")});
    EXPECT_EQ(runs, 0);
}

TEST(CommandTable, MissingManagedStateNamesItsKey) {
    CommandTable table;
    table.add("get_config", CommandRun::Call, [](CommandInputs& in) -> Result<nlohmann::ordered_json> {
        // The string serves the error text. manage below is given just the object, so the lookup
        // goes by the type SomeState.
        auto state = TRY(in.state<SomeState>("state"));
        return state->value;
    });
    TestApp t;
    EXPECT_EQ(t.call(table, "get_config"),
              rejected("state not managed for field `state` on command `get_config`. You must call `.manage()` before "
                       "using this command"));
    // Registered after the command and after a failed call, which works because the state is
    // looked up when the command is called, not when it is added.
    EXPECT_TRUE(t.app->states().manage(std::make_shared<SomeState>()));
    EXPECT_FALSE(t.app->states().manage(std::make_shared<SomeState>(SomeState{9})));  // the first one stays
    EXPECT_EQ(t.call(table, "get_config"), resolved("7"));
}

TEST(CommandTable, RecordArgumentsRefuseRepeatedMembersWithoutPositions) {
    struct Pair {
        std::string a;
    };
    // Walks the members in order rather than looking a up by key, because the node keeps repeated
    // keys and a lookup would hide the second one. Other keys are skipped. The check for a missing
    // field has to wait until the loop has seen the whole object.
    auto read_pair = [](const JsonNode& node) -> Result<Pair> {
        if (!node.is_object()) return Error(invalid_type_text(node, "struct Pair"));
        Pair out;
        bool seen = false;
        for (const auto& m : node.members) {
            if (m.key != "a") continue;
            // Refuses at the second a, even though the first was already stored in out. The
            // position suffix is appended all the same, and the expected texts below require it to
            // be empty for a command argument.
            if (seen) return Error("duplicate field `a`" + m.key_position.suffix());
            seen = true;
            out.a = m.value->text;
        }
        if (!seen) return Error("missing field `a`" + node.end.suffix());
        return out;
    };
    CommandTable table;
    table.add("take", CommandRun::Call, [read_pair](CommandInputs& in) -> Result<nlohmann::ordered_json> {
        auto pair = TRY(in.record<Pair>("input", read_pair));
        return pair.a;
    });
    TestApp t;
    EXPECT_EQ(t.call(table, "take", R"({"input":{"a":"x","a":"y"}})"),
              rejected("invalid args `input` for command `take`: duplicate field `a`"));
    // The line break puts the inner object on a second line, so a position that leaked into the
    // text would show up in the comparison.
    EXPECT_EQ(t.call(table, "take", "{\"input\":\n{}}"), rejected("invalid args `input` for command `take`: missing field `a`"));
    EXPECT_EQ(t.call(table, "take", R"({"input":{"a":"x"}})"), resolved(R"("x")"));
}

TEST(CommandTable, TaskCommandsAnswerExactlyOnceFromTheirTask) {
    // Atomic because task bodies run on the pool. It is declared before the TestApp, whose
    // destructor waits for the pool, so no task can touch it after it is gone.
    std::atomic<int> body_runs = 0;
    CommandTable table;
    table.add("fetch_url", CommandRun::Task, [&](CommandInputs& in) -> Result<nlohmann::ordered_json> {
        auto url = TRY(in.string("url"));
        ++body_runs;
        // Only the outermost context reaches the caller: the answer is outer text, and fetch
        // failed is left out.
        if (url == "fail") return Error("fetch failed").context("outer text");
        // An exception that leaves the body must become a rejection with its what() text rather
        // than a call that is never answered.
        if (url == "throw") throw std::runtime_error("library threw");
        return url;
    });
    struct Case {
        const char* payload;
        Answer want;
    };
    const Case cases[] = {
        {R"({"url":"a"})", resolved(R"("a")")},
        {R"({"url":"fail"})", rejected("outer text")},
        {R"({"url":"throw"})", rejected("library threw")},
        {"{}", rejected("invalid args `url` for command `fetch_url`: command fetch_url missing required key url")},
    };
    TestApp t;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        testing::AnswerBox box;
        // The invocation gets a copy of this reply, and the test keeps its own to try a late
        // answer through it. The late answer is refused only if copies share the fact of having
        // answered.
        Reply reply = box.reply();
        EXPECT_TRUE(app_invoke_handler(table, t.invocation("fetch_url", c.payload, reply)));
        EXPECT_EQ(box.wait_for(1), std::vector<Answer>{c.want});
        // wait_for returns at the first answer. Waiting for the pool to go idle gives a wrong
        // second one time to arrive before the count is checked.
        t.tasks->wait_idle();
        EXPECT_EQ(box.answers().size(), 1u);
        EXPECT_FALSE(reply.reject("late")) << "a reply answers once";
        EXPECT_EQ(box.answers().size(), 1u);
    }
    // The payloads a, fail and throw get past the url read and the empty object does not, which
    // makes 3.
    EXPECT_EQ(body_runs, 3);
}

TEST(CommandTable, TaskCommandsReturnBeforeTheirAnswerAndRunConcurrently) {
    std::mutex mutex;
    std::condition_variable cv;
    int started = 0;
    bool release = false;
    CommandTable table;
    // The first call sets started to 1 and waits, which frees the mutex; the second raises it to
    // 2, finds the condition true and wakes the first, so both answer true. If the calls ran one
    // after the other, the first would time out after 20 seconds with started still at 1 and
    // answer false.
    table.add("download", CommandRun::Task, [&](CommandInputs&) -> Result<nlohmann::ordered_json> {
        std::unique_lock lock(mutex);
        ++started;
        cv.notify_all();
        // Both calls must be inside their bodies at once before either may finish.
        bool both = cv.wait_for(lock, std::chrono::seconds(20), [&] { return started == 2 || release; });
        release = true;
        cv.notify_all();
        return both;
    });
    TestApp t;
    testing::AnswerBox first, second;
    EXPECT_TRUE(app_invoke_handler(table, t.invocation("download", "{}", first.reply())));
    EXPECT_TRUE(app_invoke_handler(table, t.invocation("download", "{}", second.reply())));
    EXPECT_EQ(first.wait_for(1), std::vector<Answer>{resolved("true")});
    EXPECT_EQ(second.wait_for(1), std::vector<Answer>{resolved("true")});
}

TEST(CommandTable, ASecondRegistrationOfANameKeepsTheFirst) {
    CommandTable table;
    // n is captured by value because the returned handler outlives the call that made it.
    auto answer = [](int n) { return [n](CommandInputs&) -> Result<nlohmann::ordered_json> { return n; }; };
    EXPECT_TRUE(table.add("x", CommandRun::Call, answer(1)));
    // add reports the refusal through its return value and leaves the existing entry alone, so x
    // still answers 1.
    EXPECT_FALSE(table.add("x", CommandRun::Call, answer(2)));
    TestApp t;
    EXPECT_EQ(t.call(table, "x"), resolved("1"));
}

}  // namespace
}  // namespace halvo
