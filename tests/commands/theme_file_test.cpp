/*
 * Checks how a YAML colour theme becomes a flat JSON object, first through read_theme on text in
 * memory and then through the load_theme_file command on real files. The accepted inputs pin which
 * keys and value types are kept and how colours are written. The refused ones pin the error texts,
 * which callers see. The command test adds what only a path can cause: a missing file, a folder,
 * or a bad argument.
 */
#include "commands/theme_file.h"

#include <gtest/gtest.h>

#include "commands/command_table.h"
#include "commands/command_test_support.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using testing::rejected;
using testing::resolved;

std::string all_sixteen(const char* quote) {
    std::string text = "scheme: \"Ocean\"\n";
    // Each step adds 0x101010, so base00 is 101010 and base0E is f0f0f0. For base0F the product is
    // 0x1010100, which the remainder by 0xffffff brings back to six digits as 010101.
    for (int n = 0; n < 16; ++n) text += fmt::format("base{:02X}: {}{:06x}{}\n", n, quote, 0x101010 * (n + 1) % 0xffffff, quote);
    return text;
}

TEST(ThemeFile, ReadsStringsAndSkipsEverythingElse) {
    struct Case {
        const char* name;
        std::string yaml;
        const char* want;
    };
    // A value counts only if YAML reads it as a string, so 112233 is skipped while '112233' is
    // kept, and the !!str tag turns 42 into one. Colours get a leading # unless they have it: an
    // empty string becomes "#", and "#" stays as it is.
    const Case cases[] = {
        {"quoted colours without #", all_sixteen("\""),
         R"({"base00":"#101010","base01":"#202020","base02":"#303030","base03":"#404040","base04":"#505050",)"
         R"("base05":"#606060","base06":"#707070","base07":"#808080","base08":"#909090","base09":"#a0a0a0",)"
         R"("base0A":"#b0b0b0","base0B":"#c0c0c0","base0C":"#d0d0d0","base0D":"#e0e0e0","base0E":"#f0f0f0",)"
         R"("base0F":"#010101","scheme":"Ocean"})"},
        {"plain and quoted scalars", "base00: '#112233'\nbase01: abcdef\nbase02: \"\"\nbase03: '#'\n",
         R"({"base00":"#112233","base01":"#abcdef","base02":"#","base03":"#"})"},
        {"numbers, booleans, null and collections are skipped",
         "base00: 112233\nbase01: 1e5\nbase02: true\nbase03: null\nbase04: ~\nbase05: [a]\nbase06: {a: b}\nbase07: 0x1F\nbase08: '112233'\n",
         R"({"base08":"#112233"})"},
        {"exact key case; keys past base0F and others ignored",
         "base0A: aaaaaa\nbase0a: bbbbbb\nbase10: cccccc\nbase0G: dddddd\nauthor: me\n", R"({"base0A":"#aaaaaa"})"},
        {"tags are unwrapped", "!theme\nscheme: !!str 42\nbase00: !color 'ffffff'\n", R"({"base00":"#ffffff","scheme":"42"})"},
        {"a non-string scheme is skipped", "scheme: 12\n", "{}"},
        {"no known keys", "name: x\n", "{}"},
        {"comments and a document marker", "# theme\n---\nbase00: '000000' # black\n", R"({"base00":"#000000"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_OK_AND_ASSIGN(auto theme, read_theme(c.yaml));
        // Comparing the dumped text checks the order of the keys too, with scheme after the
        // colours.
        EXPECT_EQ(dump_compact(theme), c.want);
    }
}

TEST(ThemeFile, RefusalsCarryTheirTexts) {
    struct Case {
        const char* name;
        std::string yaml;
        const char* want;  // prefix of the error text
    };
    // Empty text and comments alone hold no document, which reads as an early end. A lone --- does
    // start a document, but an empty one, so it fails later as not being a mapping.
    const Case cases[] = {
        {"not UTF-8", "base00: \"\xff\xfe\"\n", "stream did not contain valid UTF-8"},
        {"empty file", "", "EOF while parsing a value"},
        {"comments only", "# nothing here\n", "EOF while parsing a value"},
        {"two documents", "base00: a\n---\nbase01: b\n", "deserializing from YAML containing more than one document is not supported"},
        {"one empty document", "---\n", "invalid theme YAML: expected mapping"},
        {"a scalar", "just text\n", "invalid theme YAML: expected mapping"},
        {"a sequence", "- a\n- b\n", "invalid theme YAML: expected mapping"},
        {"bad syntax", "base00: [unclosed\n", "invalid yaml: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto theme = read_theme(c.yaml);
        ASSERT_FALSE(theme.ok()) << dump_compact(theme.value());
        // Only the start is compared, because a syntax error goes on with the parser's own
        // details.
        EXPECT_TRUE(theme.error().message().starts_with(c.want)) << theme.error().message();
    }
    auto syntax = read_theme("base00: [unclosed\n");
    EXPECT_NE(syntax.error().message().find(" at line "), std::string::npos) << "the reader's position is kept";
}

TEST(ThemeFile, CommandReadsTheFileAtPath) {
    testing::TempDir dir;
    testing::write_file(dir / "ocean.yaml", "scheme: Ocean\nbase0F: '#0f0f0f'\n");
    CommandTable table;
    register_theme_commands(table);
    testing::TestApp t;
    auto call = [&](const std::string& payload) { return t.call(table, "load_theme_file", payload); };
    // The payload is built by the JSON library so that any character in the temporary path is
    // escaped properly.
    EXPECT_EQ(call(nlohmann::json{{"path", (dir / "ocean.yaml").string()}}.dump()),
              resolved(R"({"base0F":"#0f0f0f","scheme":"Ocean"})"));
    // File errors reach the caller as the plain system message, without the path.
    EXPECT_EQ(call(nlohmann::json{{"path", (dir / "missing.yaml").string()}}.dump()), rejected("No such file or directory"));
    EXPECT_EQ(call(nlohmann::json{{"path", dir.path().string()}}.dump()), rejected("Is a directory"));
    EXPECT_EQ(call("{}"), rejected("invalid args `path` for command `load_theme_file`: command load_theme_file missing required key path"));
    EXPECT_EQ(call(R"({"path":7})"),
              rejected("invalid args `path` for command `load_theme_file`: invalid type: integer `7`, expected a string"));
}

}  // namespace
}  // namespace halvo
