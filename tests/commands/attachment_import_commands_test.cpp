// The attachment commands as the pages call them, on a real vault and index file.
#include <gtest/gtest.h>

#include "commands/attachment_bytes_input.h"
#include "commands/attachment_commands.h"
#include "commands/attachment_link_commands.h"
#include "commands/command_test_support.h"
#include "core/sha256.h"
#include "notes/notes_fixture.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Builds the arguments a page sends for a paste, with the content as an array of numbers: "hi\n"
// becomes [104,105,10]. Reading through unsigned char keeps bytes above 127 positive, so C3 is
// sent as 195 and not as -61. Without a MIME type the member is left out, not sent as null.
std::string bytes_payload(const std::string& name, const std::optional<std::string>& mime, const std::string& bytes) {
    json input = {{"fileName", name}, {"bytes", json::array()}};
    if (mime) input["mimeType"] = *mime;
    for (unsigned char c : bytes) input["bytes"].push_back(c);
    return json{{"input", input}}.dump();
}

TEST(PastedInput, NamesOfPastes) {
    struct Case {
        std::string name;
        std::optional<std::string> mime;
        std::string want;
    };
    // The last path part counts, and a run of other characters becomes one dash: each é is two
    // bytes but gives a single "-". Dots and dashes at the ends are trimmed, and "pasted-file"
    // stands in when nothing is left. A missing extension comes from the MIME type, or is .bin
    // when that is absent or unknown. Long names are cut to 255 bytes: 251 letters and a four-byte
    // extension.
    const Case cases[] = {
        {"Screen Shot 2024.png", std::nullopt, "Screen-Shot-2024.png"},
        {"clipboard", "image/png", "clipboard.png"},
        {"", std::nullopt, "pasted-file.bin"},
        {"notes/..", std::nullopt, "pasted-file.bin"},
        {"dir/Résumé.pdf", std::nullopt, "R-sum-.pdf"},
        {"...--x--...", "text/csv", "x.csv"},
        {"---", "image/heif", "pasted-file.heif"},
        {"data", "application/x-unknown", "data.bin"},
        // The name becomes a file name: a long one is cut to fit, keeping its extension.
        {std::string(300, 'p') + ".png", std::nullopt, std::string(251, 'p') + ".png"},
        {std::string(300, 'q'), "text/plain", std::string(251, 'q') + ".txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pasted_file_name(c.name, c.mime), c.want);
    }
}

TEST(PastedInput, StreamReadAgreesWithTheWholeParseAndCountsFirst) {
    const std::string good = bytes_payload("a.txt", "text/plain", "hi\n");
    auto streamed = read_bytes_input_stream(good);
    ASSERT_TRUE(streamed);
    EXPECT_EQ(streamed->bytes, "hi\n");
    EXPECT_EQ(streamed->mimeType, "text/plain");
    EXPECT_EQ(pasted_byte_count(good), 3u);
    // The count covers the array directly under input; the nested array of the same name in
    // "extra" adds nothing to the five.
    EXPECT_EQ(pasted_byte_count(R"({"input":{"fileName":"a","bytes":[1,2,3,4,5],"extra":{"bytes":[1]}}})"), 5u);

    // Anything the stream read does not accept goes to the whole parse for the shell's error.
    struct Case {
        const char* payload;
        const char* error;
    };
    const Case cases[] = {
        {R"({"input":{"fileName":"a","bytes":[1,256]}})", "invalid value: integer `256`, expected u8"},
        {R"({"input":{"fileName":"a","bytes":[1,-1]}})", "invalid value: integer `-1`, expected u8"},
        {R"({"input":{"fileName":"a","bytes":[1,"x"]}})", "invalid type: string \"x\", expected u8"},
        {R"({"input":{"fileName":"a"}})", "missing field `bytes`"},
        {R"({"input":{"bytes":[]}})", "missing field `fileName`"},
        {R"({"input":{"fileName":"a","mimeType":5,"bytes":[]}})", "invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        // The stream read gives no reason for turning a payload down. The second path therefore
        // has to produce the message: the text is valid JSON and parses, and the conversion of its
        // input member fails.
        EXPECT_FALSE(read_bytes_input_stream(c.payload));
        auto parsed = parse_json_text(c.payload);
        ASSERT_OK(parsed);
        auto input = bytes_input_from_json(*parsed->find("input"));
        ASSERT_FALSE(input.ok());
        EXPECT_EQ(input.error().message(), c.error);
    }
}

// Connects the fixture's vault and index to an app with both groups of attachment commands, so
// calls go through the command table with JSON text, as from a page.
class AttachmentCommandsTest : public testing::NotesFixture {
protected:
    AttachmentCommandsTest() {
        m_app.app->states().manage(m_state);
        // Events are kept as the name, a space and the properties as JSON, which lets a test
        // compare them as plain strings. The hook reports success, so recording cannot make a
        // command fail.
        m_app.app->hooks().record_analytics_event = [this](std::string_view name, const std::optional<nlohmann::json>& props) {
            m_events.push_back(std::string(name) + " " + (props ? props->dump() : ""));
            return Result<void>();
        };
        register_attachment_commands(m_table);
        register_attachment_link_commands(m_table);
    }
    Answer call(const std::string& command, const std::string& payload) { return m_app.call(m_table, command, payload); }
    // For calls that must succeed. A rejection is recorded as a failure and gives null, because
    // its text is a message and need not be JSON.
    json reply(const std::string& command, const std::string& payload) {
        Answer answer = call(command, payload);
        EXPECT_EQ(answer.kind, Answer::Kind::Resolve) << answer.text;
        return answer.kind == Answer::Kind::Resolve ? json::parse(answer.text) : json();
    }

    testing::TestApp m_app;
    CommandTable m_table;
    std::vector<std::string> m_events;
};

TEST_F(AttachmentCommandsTest, PastesImportThroughTheirOwnFolderAndNamedAsGiven) {
    const std::string bytes = "pasted text " + std::string(100, 'x');
    json first = reply("import_attachment_bytes", bytes_payload("clipboard", "text/plain", bytes));
    EXPECT_EQ(first["originalName"], "clipboard.txt");
    EXPECT_EQ(first["isDuplicate"], false);
    EXPECT_EQ(first["sourceNoteTitle"], "clipboard");
    // The same bytes under another name are found by content, so the first attachment's id comes
    // back. The duplicate is still counted as an event, with duplicate set to 1.
    json second = reply("import_attachment_bytes", bytes_payload("again", "text/plain", bytes));
    EXPECT_EQ(second["isDuplicate"], true);
    EXPECT_EQ(second["id"], first["id"]);
    EXPECT_EQ(m_events, (std::vector<std::string>{
                            R"(attachment_imported {"duplicate":0,"from_bytes":1,"source_kind":"document"})",
                            R"(attachment_imported {"duplicate":1,"from_bytes":1,"source_kind":"document"})"}));
    // Nothing stays in the temporary folder.
    EXPECT_TRUE(fs::is_empty(m_temp / "tmp" / "imports"));

    EXPECT_EQ(call("import_attachment_bytes", bytes_payload("x.txt", std::nullopt, "")), testing::rejected("file is empty"));
    // With neither name nor MIME type the paste is called pasted-file.bin, whose type is not
    // supported. The check after it shows that a refused import leaves no temporary file either.
    EXPECT_EQ(call("import_attachment_bytes", bytes_payload("", std::nullopt, "abc")),
              testing::rejected("Unsupported file type: application/octet-stream"));
    EXPECT_TRUE(fs::is_empty(m_temp / "tmp" / "imports"));
    EXPECT_EQ(call("import_attachment_bytes", R"({"input":{"fileName":"a","bytes":[300]}})"),
              testing::rejected("invalid args `input` for command `import_attachment_bytes`: invalid value: integer "
                                "`300`, expected u8"));
    // The three refusals above add no event; the two are those of the successful imports.
    EXPECT_EQ(m_events.size(), 2u);

    // A name too long for a file name is cut to fit, keeping its extension.
    json long_name = reply("import_attachment_bytes", bytes_payload(std::string(300, 'l') + ".txt", std::nullopt, "long"));
    EXPECT_EQ(long_name["originalName"], std::string(251, 'l') + ".txt");
}

TEST_F(AttachmentCommandsTest, OversizedPasteIsRefusedBeforeItIsRead) {
    std::string payload = R"({"input":{"fileName":"big.png","bytes":[)";
    // One byte over the limit, which is the smallest paste that has to be refused.
    const uint64_t count = k_max_pasted_bytes + 1;
    // The first element takes one character and each later one two, so twice the count covers the
    // array and 64 more covers the text around it. This avoids regrowing a string of about 16 MB.
    payload.reserve(count * 2 + 64);
    for (uint64_t i = 0; i < count; ++i) payload += i ? ",0" : "0";
    payload += "]}}";
    EXPECT_EQ(call("import_attachment_bytes", payload),
              testing::rejected("pasted data is too large (8388609 bytes, limit 8388608 bytes): use Import to add it "
                                "as a file"));
    // The folder for pastes does not exist at all, which shows that the refusal came before
    // anything was written.
    EXPECT_FALSE(fs::exists(m_temp / "tmp" / "imports"));
}

TEST_F(AttachmentCommandsTest, SearchLimitsAndLinkArguments) {
    // Twelve matching files are more than the ten hits given without a limit, so the default can
    // be told from "all".
    for (int i = 0; i < 12; ++i) {
        testing::write_file(m_temp / "in" / ("doc" + std::to_string(i) + ".txt"), "zebra stripes number " + std::to_string(i));
        (void)reply("import_attachment", json{{"filePath", (m_temp / "in" / ("doc" + std::to_string(i) + ".txt")).string()}}.dump());
    }
    EXPECT_EQ(reply("search_attachments", R"({"query":"zebra"})").size(), 10u);
    EXPECT_EQ(reply("search_attachments", R"({"query":"zebra","limit":3})").size(), 3u);
    // Zero means no hits, not an unlimited search.
    EXPECT_EQ(reply("search_attachments", R"({"query":"zebra","limit":0})").size(), 0u);
    EXPECT_EQ(reply("search_attachments", R"({"query":""})").size(), 0u);
    json hit = reply("search_attachments", R"({"query":"zebra","limit":1})")[0];
    std::vector<std::string> keys;
    for (const auto& [key, value] : hit.items()) keys.push_back(key);
    // ordered_json keeps members in the order they were sent, so this checks the order as well as
    // the names.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "filePath", "originalName", "mimeType", "snippet"}));

    EXPECT_EQ(reply("link_attachments_to_notes", R"({"attachmentIds":[],"notePaths":["a.md"]})"), json::array());
    EXPECT_EQ(reply("link_attachments_to_changed_notes", R"({"attachmentIds":[],"beforeSnapshot":[]})"), json::array());
    // A snapshot entry may be an object or an array of two strings. An incomplete one is refused
    // in terms of its own form: a missing field for the object, a wrong length for the array.
    EXPECT_EQ(call("link_attachments_to_changed_notes", R"({"attachmentIds":["x"],"beforeSnapshot":[{"relativePath":"a.md"}]})"),
              testing::rejected("invalid args `beforeSnapshot` for command `link_attachments_to_changed_notes`: "
                                "missing field `contentHash`"));
    EXPECT_EQ(call("link_attachments_to_changed_notes", R"({"attachmentIds":["x"],"beforeSnapshot":[["a.md"]]})"),
              testing::rejected("invalid args `beforeSnapshot` for command `link_attachments_to_changed_notes`: "
                                "invalid length 1, expected struct MarkdownFileSnapshot with 2 elements"));
    write("a.md", "a");
    write("b.md", "b");
    json before = reply("snapshot_markdown_files", "{}");
    // The imports' source notes are notes too.
    ASSERT_EQ(before.size(), 14u);
    auto a = std::find_if(before.begin(), before.end(), [](const json& e) { return e["relativePath"] == "a.md"; });
    ASSERT_NE(a, before.end());
    // The hash is the SHA-256 of the note's content in hexadecimal, so an unchanged note can be
    // recognized from its bytes alone.
    EXPECT_EQ(a->dump(), json({{"relativePath", "a.md"}, {"contentHash", sha256_hex("a")}}).dump());
    write("b.md", "b changed");
    write("c.md", "c");
    const std::string id = reply("search_attachments", R"({"query":"zebra","limit":1})")[0]["id"];
    // An entry may come as a pair of strings too.
    json given = before;
    // Rewrites one entry as a pair with the correct hash. a.md has not changed, so if the pair
    // were misread the note would look new and turn up in the answer.
    for (auto& entry : given)
        if (entry["relativePath"] == "a.md") entry = json::array({"a.md", sha256_hex("a")});
    json changed = reply("link_attachments_to_changed_notes",
                         json{{"attachmentIds", {id}}, {"beforeSnapshot", given}}.dump());
    // b.md is listed because its hash differs from the snapshot, c.md because the snapshot has no
    // entry for it. a.md and the twelve source notes match their entries and stay out.
    EXPECT_EQ(changed, json::array({"b.md", "c.md"}));
}

}  // namespace
}  // namespace halvo
