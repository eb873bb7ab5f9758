// The catalogue commands: which model is active and downloaded, the selected model's file, and
// whether the configured engine can run.
#include "commands/speech_commands.h"

#include <gtest/gtest.h>

#include "speech/speech_fixture.h"

namespace halvo::testing {
namespace {

// Builds one row as exact JSON text, with the keys in alphabetical order and no spaces, because
// the answer is compared as a string and not parsed: a change of key order or spacing fails the
// test.
std::string list_item(const char* id, const char* label, int size_mb, bool active, bool downloaded) {
    return fmt::format("{{\"active\":{},\"downloaded\":{},\"id\":\"{}\",\"label\":\"{}\",\"sizeMb\":{}}}", active,
                       downloaded, id, label, size_mb);
}

TEST(SpeechCommands, ListAndInfoFollowTheSelectedModel) {
    SpeechFixture f;
    // The size test is strict: 1,000,001 bytes count as downloaded, 1,000,000 do not. base.en has
    // no file at all, and its row is still the active one.
    write_file(f.models() / "ggml-tiny.en.bin", std::string(1'000'001, 'm'));
    write_file(f.models() / "ggml-small.en.bin", std::string(1'000'000, 'm'));  // no bigger than an error page

    EXPECT_EQ(f.call("list_speech_models"),
              resolved("[" + list_item("tiny.en", "Tiny (English)", 75, false, true) + "," +
                       list_item("base.en", "Base (English)", 142, true, false) + "," +
                       list_item("small.en", "Small (English)", 466, false, false) + "," +
                       list_item("medium.en", "Medium (English)", 1500, false, false) + "]"));
    EXPECT_EQ(f.call("speech_model_info"),
              resolved(nlohmann::ordered_json{{"exists", false},
                                              {"modelId", "base.en"},
                                              {"path", (f.models() / "ggml-base.en.bin").string()},
                                              {"sizeMb", 0}}
                           .dump()));

    // sizeMb now comes from the file on disk, so 1,000,001 bytes give 1, while the list shows the
    // catalogue's 75 for the same model.
    f.configure([](UiPreferences& ui) { ui.speechModel = "tiny.en"; });
    EXPECT_EQ(f.call("speech_model_info"),
              resolved(nlohmann::ordered_json{{"exists", true},
                                              {"modelId", "tiny.en"},
                                              {"path", (f.models() / "ggml-tiny.en.bin").string()},
                                              {"sizeMb", 1}}
                           .dump()));

    // An id outside the catalogue uses the base.en file but marks no row active.
    f.configure([](UiPreferences& ui) { ui.speechModel = "Tiny.en"; });
    // "Tiny.en" differs from a catalogue id only in case, so this also pins the match as
    // case-sensitive. The info keeps the configured id in modelId although path falls back to
    // base.en.
    Answer list = f.call("list_speech_models");
    EXPECT_EQ(list.text.find("\"active\":true"), std::string::npos) << list.text;
    EXPECT_EQ(f.call("speech_model_info"),
              resolved(nlohmann::ordered_json{{"exists", false},
                                              {"modelId", "Tiny.en"},
                                              {"path", (f.models() / "ggml-base.en.bin").string()},
                                              {"sizeMb", 0}}
                           .dump()));
}

TEST(SpeechCommands, AvailabilityFollowsTheMode) {
    SpeechFixture f;
    EXPECT_EQ(f.call("is_speech_available"), resolved("false"));
    // The filler is no real model, so a true answer here rests on the file and not on loading it.
    write_file(f.models() / "ggml-base.en.bin", std::string(1'000'001, 'm'));
    EXPECT_EQ(f.call("is_speech_available"), resolved("true"));

    // The model file stays in place from here on; a false answer shows that a cloud mode looks for
    // its key instead.
    f.set_mode(SpeechTranscriptionMode::OpenaiApi);
    EXPECT_EQ(f.call("is_speech_available"), resolved("false"));
    ASSERT_OK(set_secret("speech", "openai_api_key", "sk-openai"));
    EXPECT_EQ(f.call("is_speech_available"), resolved("true"));
    Answer status = f.call("get_transcription_status");
    EXPECT_NE(status.text.find("\"localAvailable\":false"), std::string::npos) << status.text;

    // The stored OpenAI key does not count for Groq: each cloud mode needs its own.
    f.set_mode(SpeechTranscriptionMode::GroqApi);
    EXPECT_EQ(f.call("is_speech_available"), resolved("false"));
}

}  // namespace
}  // namespace halvo::testing
