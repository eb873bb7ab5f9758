#include "index/title_keys.h"

#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "index/open_database.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using testing::TempDir;
using namespace std::string_literals;

std::string utf8(UChar32 c) {
    char bytes[U8_MAX_LENGTH];
    int32_t size = 0;
    U8_APPEND_UNSAFE(bytes, size, c);
    return std::string(bytes, size_t(size));
}

// The cases the pages' tests read too (tests/ui/wiki-title.test.mjs): both ends must give one key.
nlohmann::json shared_cases() {
    return nlohmann::json::parse(testing::read_file(testing::source_dir() / "tests/support/title_key_cases.json"))["cases"];
}

// One text column of `sql` with ?1 bound to `text`, read raw: some inputs are not valid UTF-8.
std::optional<std::string> sql_value(Database& db, const std::string& sql, std::optional<std::string> text) {
    auto statement = db.prepare(sql);
    EXPECT_TRUE(statement.ok()) << statement.error().to_string();
    if (!statement.ok()) return std::nullopt;
    if (text)
        sqlite3_bind_text64(statement->handle(), 1, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    EXPECT_TRUE(*statement->step());
    if (sqlite3_column_type(statement->handle(), 0) == SQLITE_NULL) return std::nullopt;
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement->handle(), 0));
    return std::string(bytes, size_t(sqlite3_column_bytes(statement->handle(), 0)));
}

TEST(TitleKeys, EveryScriptFoldsAsThePagesFoldIt) {
    TempDir dir;
    ASSERT_OK_AND_ASSIGN(Database db, open_database(dir / "index.db", 4));
    for (const auto& c : shared_cases()) {
        const std::string title = c["title"], key = c["key"];
        SCOPED_TRACE(title);
        EXPECT_EQ(normalized_title(title), key);
        EXPECT_EQ(sql_value(db, "SELECT " + normalized_title_sql("?1"), title), key);
    }
}

// The pages fold by lower-casing each character and by their own list of the characters where
// simple folding differs from that: the shared cases must name each of those, so a Unicode
// version that adds one fails here before the two ends part.
TEST(TitleKeys, SharedCasesNameEveryCharacterThatFoldsOtherThanItLowerCases) {
    std::string titles;
    for (const auto& c : shared_cases()) titles += c["title"].get<std::string>();
    const auto cherokee = [](UChar32 c) { return (c >= 0x13a0 && c <= 0x13ff) || (c >= 0xab70 && c <= 0xabbf); };
    for (UChar32 c = 0x80; c <= 0x10ffff; ++c) {
        if (u_foldCase(c, U_FOLD_CASE_DEFAULT) == u_tolower(c) || cherokee(c)) continue;
        EXPECT_NE(titles.find(utf8(c)), std::string::npos) << "U+" << std::hex << c << " is in no shared case";
    }
}

// Text without a letter outside ASCII keeps the key the ASCII-only expression gave it.
TEST(TitleKeys, AsciiKeepsTheKeyItHad) {
    TempDir dir;
    ASSERT_OK_AND_ASSIGN(Database db, open_database(dir / "index.db", 4));
    const std::string ascii_only = "SELECT replace(replace(replace(lower(trim(?1)), '-', ' '), '_', ' '), '  ', ' ')";
    const std::vector<std::string> titles = {
        "", "   ", "Plain", "  Project-Plan_A  ", "-x", "x-", "_x_", "a - b", "a  b", "a   b", "a    b",
        "A-_-B", "\tTab\t", "C++ Tips!", "C#", "Linux Commands#Files", "MiXeD__Case--X", "  --  ",
        "\xff\xfe" "AB", "\xc3" "Z", "\xed\xa0\x80" "Surrogate", "nul\0Byte"s,
    };
    for (const auto& title : titles) {
        SCOPED_TRACE(title);
        const auto want = sql_value(db, ascii_only, title);
        EXPECT_EQ(normalized_title(title), want);
        EXPECT_EQ(sql_value(db, "SELECT " + normalized_title_sql("?1"), title), want);
    }
}

TEST(TitleKeys, EachKeyInSqlIsTheOneInCode) {
    TempDir dir;
    ASSERT_OK_AND_ASSIGN(Database db, open_database(dir / "index.db", 4));
    struct Case {
        std::string text;
        std::string folded;
        std::string link_key;
    };
    const Case cases[] = {
        {"Linux Commands#Files", "linux commands#files", "linux commands"},
        {" Linux-Commands #Files#More ", " linux-commands #files#more ", "linux commands"},
        {"Заметки О Чае#Сорта", "заметки о чае#сорта", "заметки о чае"},
        {"#Files", "#files", "#files"},  // a heading of the linking note names no other note
        {" #Files", " #files", "#files"},
        {"C#", "c#", "c"},
        {"ΣΊΣΥΦΟΣ", "σίσυφοσ", "σίσυφοσ"},
        {"\xff" "AB#C", "\xff" "ab#c", "\xff" "ab"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(folded_title(c.text), c.folded);
        EXPECT_EQ(link_target_key(c.text), c.link_key);
        EXPECT_EQ(sql_value(db, "SELECT " + folded_title_sql("?1"), c.text), c.folded);
        EXPECT_EQ(sql_value(db, "SELECT " + link_target_key_sql("?1"), c.text), c.link_key);
    }
    for (const auto& sql : {folded_title_sql("NULL"), normalized_title_sql("NULL"), link_target_key_sql("NULL")}) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(sql_value(db, "SELECT " + sql, std::nullopt), std::nullopt);
    }
}

}  // namespace
}  // namespace halvo
