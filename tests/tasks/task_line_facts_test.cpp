// The one-pass reading of a task line's facts against the full grammar, which is the oracle.
#include "tasks/task_line_facts.h"

#include <ostream>
#include <random>

#include <gtest/gtest.h>

#include "tasks/task_lines.h"

namespace halvo {

void PrintTo(const TaskLineFacts& facts, std::ostream* out) {
    *out << "{checked " << facts.checked << ", priority " << facts.priority.value_or("-") << ", due "
         << facts.effectiveDueDate.value_or("-") << "}";
}

namespace {

// What the full parse says about the fields the facts carry.
std::optional<TaskLineFacts> oracle(std::string_view content) {
    auto task = parse_task_line(content);
    if (!task) return std::nullopt;
    return TaskLineFacts{task->checked, task->priority, task->effectiveDueDate};
}

// The facts and the appended duplicate key of one reading against the grammar and
// task_duplicate_key; a line that is no task leaves the key text as it was.
void expect_facts_and_key(std::string_view line) {
    const auto expected = oracle(line);
    EXPECT_EQ(task_line_facts(line), expected);
    std::string key = "earlier keys|";
    EXPECT_EQ(task_line_facts(line, key), expected);
    EXPECT_EQ(key, "earlier keys|" + (expected ? task_duplicate_key(line) : ""));
}

TEST(TaskLineFactsTest, AgreesWithTheGrammarOnHardLines) {
    const char* lines[] = {
        // not tasks
        "- [X] capital", "* [ ] star", "-[ ] no blank", "- [ ]", "- [ ] ", "- [y] other box", "- [  ] two blanks",
        "- [ ]x glued", "  - [ ]   ", "", "-", "- [", "- [ ", "- [ ]\tafter tab", "- [ ] a\nb",
        "<!-- id:blk_1 -->", "- [ ] <!-- id:blk_1 -->",
        // priority and created date
        "- [ ] (A) 2026-01-05 Call Bob +work @phone due:2026-01-09 t:10:00", "- [ ] 2026-01-05 (A) dated first",
        "- [ ] (A)", "- [ ] (a) lower", "- [ ] (AB) two", "- [ ] (A)  2026-01-05  spaced", "- [ ] 2026-01-05",
        "- [ ] 2026-1-05 short", "- [ ] 20260-01-05 long", "- [ ] 2026-01-05x glued", "- [x]  (Z)   z",
        // due pairs as the key-value scan finds them
        "- [ ] Due:2026 done: x", "- [x] twice due:1 due:2 done:2026-01-02 <!-- id:blk_1 -->", "- [ ] xdue:1 later",
        "- [ ] a-due:1 hyphen", "- [ ] _due:1 underscore", "- [ ] 9due:1 digit", "- [ ] due:a:due:b chained",
        "- [ ] due: empty due:", "- [ ] due:x+y +p@q due:+z", "- [ ] (B) 2026-02-02 due:2026-03-03 both",
        "- [ ] 2026-02-02 only created", "- [ ] due:", "- [ ] due:1due:2", "- [ ] a:due:1",
        // comments, in and around the line
        "- [ ] gar<!-- id:blk_9 -->den", "  - [ ] a <!-- id:blk_1 --> b <!-- x -->  ", "- [ ] a <!--id:blk_1-->",
        "- [ ] a <!-- id:blk-1 -->", "<!-- id:blk_1 -->- [ ] lead", "- [ ] <!-- id:b --><!-- id:c -->x",
        // beyond plain ASCII: the grammar itself answers
        "- [ ] caf\xC3\xA9 due:2026-01-01", "- [ ]\xC2\xA0nbsp", "\xE2\x80\x83- [ ] em space", "- [ ] \xFF bad",
        "- [ ] (\xC3\x89) accented", "- [ ] \xC3\xA9" "due:1 word before",
        // blanks and bytes around the eight-byte steps of the plain-line check
        "- [ ] a  b due:1", "- [ ] ab  due:1", "- [ ] abc  due:1", "- [ ] a due:1  ", "- [ ] a !b due:2",
        "- [ ] a\x7F due:3",
        "- [ ] abcdefghij due:4", "- [ ] abcdefghi\x1c due:5", "- [ ] a\tb due:6", "- [ ]  ab due:7",
        "- [ ] a < b due:8", "- [ ] 12345678 1234567 due:9", "- [ ] 1234567  1234567 due:9",
        "- [ ] abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789 ~!@#$%^&*()_+ due:10",
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        expect_facts_and_key(line);
        if (auto task = parse_task_line(line)) {
            EXPECT_EQ(task_source_line(line), task->sourceLine);
        }
    }
}

// Lines drawn from the pieces the grammar turns on; the facts must agree on every one.
TEST(TaskLineFactsTest, AgreesWithTheGrammarOnDrawnLines) {
    const char* pieces[] = {"-",   " ",      "  ",  "[",   "]",    "[ ]", "[x]", "(A)",        "(b)",  "2026-03-01",
                            "due:", "due:2026-03-02", "t:9", "done:1", "x",   "Due", ":",    "+p",   "@c",   "_",
                            "a1",  "<!-- id:blk_1 -->", "<!--", "-->", "9",  "\xC3\xA9", "\t", "due",
                            "!",   "\x7F",   "\x1c", "abcdefg", "<"};
    std::mt19937 rng(7);
    for (int n = 0; n < 20000; ++n) {
        // Most lines start like a task so the deeper rules are reached.
        std::string line = rng() % 4 ? (rng() % 2 ? "- [ ] " : "- [x] ") : "";
        for (size_t k = rng() % 10; k > 0; --k) line += pieces[rng() % std::size(pieces)];
        SCOPED_TRACE('"' + line + '"');
        expect_facts_and_key(line);
        if (testing::Test::HasFailure()) return;
        if (auto task = parse_task_line(line)) {
            ASSERT_EQ(task_source_line(line), task->sourceLine) << line;
        }
    }
}

}  // namespace
}  // namespace halvo
