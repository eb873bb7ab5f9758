// Attachments, answers into notes and source imports in the real window, on the real back end: a
// PNG made by ffmpeg comes in through the paperclip (the file chooser answered by the test seam),
// its card preview loads through asset://, the question carrying it reaches an Anthropic-style
// server on 127.0.0.1 as an image block, the answer becomes a new note with its sources and then
// an update of an open note through the change review, a page on 127.0.0.1 becomes a source
// note, a capture through the capture bridge leaves a note being edited alone, and dictation from
// a fake microphone fills the composer, and an audio address is transcribed into a source note.
// One window session, cases in order.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/local_server.h"
#include "speech/fake_transcription_service.h"
#include "support/audio_fixtures.h"
#include "support/fake_microphone.h"
#include "support/test_support.h"
#include "window_suite.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::then_when;
using testing::WindowDriver;

// Answers every streamed message request with one text and keeps the request bodies.
class FakeAnthropic {
public:
    explicit FakeAnthropic(std::string answer) : m_answer(std::move(answer)) {
        m_server.server().Post("/v1/messages", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(m_mutex);
                m_requests.push_back(json::parse(req.body, nullptr, false));
            }
            const json delta = {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", m_answer}}}};
            res.set_content("event: content_block_delta\ndata: " + delta.dump() + "\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
                            "text/event-stream");
        });
    }

    std::string base_url() const { return m_server.base_url() + "/v1"; }

    std::vector<json> requests() {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    std::string m_answer;
    testing::LocalServer m_server;
    std::mutex m_mutex;
    std::vector<json> m_requests;
};

class AnswersWindow : public testing::WindowSuite {
protected:
    static void SetUpTestSuite() {
        dir = std::make_unique<testing::TempDir>();
        provider = std::make_unique<FakeAnthropic>("A **maple** leaf.");
        site = std::make_unique<testing::LocalServer>();
        const fs::path talk = testing::speak_to_wav(dir->path() / "talk.wav", "Compost needs air.");
        site->server().Get("/audio/compost-talk.wav", [talk](const httplib::Request&, httplib::Response& res) {
            res.set_content(testing::read_file(talk), "audio/wav");
        });
        site->server().Get("/guides/soil-care.html", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<!doctype html><html><head><title>Soil care guide</title></head>"
                            "<body><h1>Soil care</h1><p>Mulch keeps <b>moisture</b> in.</p></body></html>",
                            "text/html; charset=utf-8");
        });
        const std::string make_png = "ffmpeg -loglevel error -y -f lavfi -i color=c=red:s=48x32 -frames:v 1 '" + picture().string() + "'";
        ASSERT_EQ(std::system(make_png.c_str()), 0);
        const json config = {{"notesDir", vault().string()},
                             {"dbPath", ".halvo/index.db"},
                             {"providers", json::array({{{"kind", "anthropic-api"}, {"apiKey", "sk-test"}, {"baseUrl", provider->base_url()},
                                                         {"model", "claude-test"}, {"enabled", true}}})},
                             {"ui", {{"activeProvider", "anthropic-api"}, {"lastSeenChangelogVersion", "0.1.0"},
                                     {"speechTranscriptionMode", "groq_api"}}}};
        write_config(config);
        testing::write_file(vault() / "garden.md", "---\ntitle: Garden\n---\n\nTrees to plant.\n");
        {
            // A port free a moment ago, for the capture bridge the program starts.
            testing::LocalServer probe;
            bridge_port = probe.port();
        }
        // Dictation: the default microphone plays spoken words (before the program opens audio),
        // and the Groq mode uploads the recording to a service on 127.0.0.1.
        microphone = std::make_unique<testing::FakeMicrophone>(*dir / "home");
        microphone->play(testing::speech_wav_16k(dir->path(), "speech", 2));
        spoken = *dir / "speech.wav";
        groq = std::make_unique<testing::LocalServer>();
        transcription = std::make_unique<testing::FakeTranscriptionService>(groq->server());
        transcription->answer(200, R"({"text":"Buy seeds and compost."})");
        window = std::make_unique<WindowDriver>(dir->path(), 4242,
                                                testing::Environment{{"HALVO_TEST_DIALOG_ANSWERS", json::array({picture().string()}).dump()},
                                                                     {"HALVO_CAPTURE_BRIDGE_PORT", std::to_string(bridge_port)},
                                                                     {"HALVO_GROQ_TRANSCRIPTION_BASE_URL", groq->base_url()},
                                                                     {"HALVO_OPENAI_TRANSCRIPTION_BASE_URL", groq->base_url()},
                                                                     {"HALVO_SECRET_BACKEND", "age"},
                                                                     {"HALVO_SECRETS_PASSPHRASE", "window-test-passphrase"}});
    }
    static void TearDownTestSuite() {
        window.reset();
        transcription.reset();
        groq.reset();
        microphone.reset();
        site.reset();
        provider.reset();
        dir.reset();
    }

    static fs::path vault() { return *dir / "vault"; }
    static fs::path picture() { return *dir / "leaf.png"; }

    static inline std::unique_ptr<FakeAnthropic> provider;
    static inline std::unique_ptr<testing::LocalServer> site;
    static inline int bridge_port = 0;
    static inline std::unique_ptr<testing::FakeMicrophone> microphone;
    static inline fs::path spoken;
    static inline std::unique_ptr<testing::LocalServer> groq;
    static inline std::unique_ptr<testing::FakeTranscriptionService> transcription;
};

// The picked PNG becomes a pending card whose preview is the vault copy served through asset://;
// sent with a question to "anthropic-api", it arrives as an image block before the text.
TEST_F(AnswersWindow, APickedImageIsPreviewedAndReachesTheProviderAsAnImage) {
    const json started = window->run_across_navigation(testing::wait_then(
        "libraryWorkspaceKey && !document.querySelector('i[data-halvo-icon]')"
        "  && document.getElementById('library-provider').value === 'anthropic-api'",
        "true", testing::k_record_faults));
    ASSERT_EQ(started, true);
    const json card = window->run(
        "const done = arguments[0]; showLibraryConversation(); document.getElementById('import-btn').click();" +
        then_when("(() => { const img = document.querySelector('#attachment-preview .attachment-card-thumb');"
                  "  return img && img.complete && img.naturalWidth > 0; })()",
                  "{src: document.querySelector('.attachment-card-thumb').getAttribute('src'),"
                  " width: document.querySelector('.attachment-card-thumb').naturalWidth,"
                  " name: document.querySelector('.attachment-card-name').textContent}"));
    ASSERT_TRUE(card.is_object()) << card.dump();
    EXPECT_EQ(card["width"], 48);
    EXPECT_EQ(card["name"], "leaf.png");
    EXPECT_TRUE(card["src"].get<std::string>().starts_with("asset://localhost/")) << card.dump();
    window->screenshot("answers-window-card");

    const json answered = window->run(
        "const done = arguments[0]; const input = document.getElementById('input');"
        "input.value = 'What leaf is this?'; input.dispatchEvent(new Event('input', {bubbles: true}));"
        "document.getElementById('send-btn').click();" +
        then_when("!isRunning && document.querySelector('#messages .message.assistant .message-actions')"
                  "  && !document.querySelector('#messages .bubble.is-streaming')",
                  "[...document.querySelectorAll('#messages .message .bubble')].map((b) => b.textContent.trim())"));
    ASSERT_TRUE(answered.is_array()) << answered.dump();
    EXPECT_EQ(answered.back(), "A maple leaf.") << answered.dump();
    const auto requests = provider->requests();
    ASSERT_EQ(requests.size(), 1u);
    const json& content = requests[0]["messages"].back()["content"];
    ASSERT_TRUE(content.is_array()) << requests[0].dump().substr(0, 400);
    EXPECT_EQ(content[0]["type"], "image");
    EXPECT_EQ(content[0]["source"]["type"], "base64");
    EXPECT_FALSE(content[0]["source"]["data"].get<std::string>().empty());
    EXPECT_EQ(content.back()["type"], "text");

    // A card whose file is gone from the vault shows the file icon instead of a broken image.
    const json gone = window->run(
        "const done = arguments[0]; const holder = document.createElement('div');"
        "document.body.appendChild(holder);"
        "appendAttachmentPreviewMedia(holder, {mimeType: 'image/png', originalName: 'gone.png',"
        "  relativePath: 'assets/2026/gone-leaf.png'}, 'attachment-card-thumb', 'attachment-card-icon', 18);" +
        then_when("!holder.querySelector('img') && holder.querySelector('.attachment-card-icon')",
                  "holder.querySelector('.attachment-card-icon').className"));
    EXPECT_EQ(gone, "attachment-card-icon") << gone.dump();
    EXPECT_EQ(faults(), json::array());
}

// "Save to note" writes the run's answer as a new note with the sources of the question; "Update
// open note" appends it to the open note once the review is accepted.
TEST_F(AnswersWindow, AnAnswerBecomesANoteWithSourcesAndUpdatesTheOpenNoteThroughTheReview) {
    // The question asked about the garden note: its reference is the run's source.
    const json asked = window->run(
        "const done = arguments[0];"
        "invoke('get_page', {title: 'Garden'}).then((detail) => {"
        "  setLibraryContext({pageId: detail.page.id, title: 'Garden'});"
        "  const input = document.getElementById('input'); input.value = 'Which trees?';"
        "  input.dispatchEvent(new Event('input', {bubbles: true})); document.getElementById('send-btn').click();"
        "  const check = () => !isRunning && document.querySelectorAll('#messages .message-actions').length === 2"
        "    ? done(true) : setTimeout(check, 20); check(); }, (error) => done('error ' + error));");
    ASSERT_EQ(asked, true) << asked.dump();

    // The user types the title into the prompt.
    const json saved = window->run(
        "const done = arguments[0]; window.prompt = () => 'Maple notes';"
        "[...document.querySelectorAll('#messages .message-actions')].at(-1).querySelector('.note-action-primary').click();" +
        then_when("document.getElementById('library-feedback').textContent.startsWith('Saved “Maple notes”.')", "true"));
    ASSERT_EQ(saved, true) << saved.dump();
    // The new note is the one file of the vault, besides the garden note, holding the answer.
    std::string written;
    ASSERT_TRUE(testing::eventually([&] {
        for (const auto& entry : fs::recursive_directory_iterator(vault())) {
            if (entry.path().extension() != ".md" || entry.path().filename() == "garden.md") continue;
            const std::string text = testing::read_file(entry.path());
            if (text.find("A **maple** leaf.") != std::string::npos) written = text;
        }
        return !written.empty();
    }));
    EXPECT_NE(written.find("A **maple** leaf."), std::string::npos) << written;
    EXPECT_NE(written.find("## Sources"), std::string::npos) << written;
    EXPECT_NE(written.find("[[Garden]]"), std::string::npos) << written;

    const json review = window->run(
        "const done = arguments[0];"
        "invoke('get_page', {title: 'Garden'}).then((detail) => attemptNoteNavigation({pageId: detail.page.id}, {source: 'search'}))"
        "  .then(() => { showLibraryConversation();"
        "    [...document.querySelectorAll('#messages [data-update-open-note]')].at(-1).click();"
        "    const check = () => document.querySelector('.note-change-review-backdrop')"
        "      ? done({title: document.getElementById('note-change-review-title').textContent,"
        "              added: [...document.querySelectorAll('.note-change-review-added')].map((r) => r.textContent)})"
        "      : setTimeout(check, 20); check(); }, (error) => done('error ' + error));");
    ASSERT_TRUE(review.is_object()) << review.dump();
    EXPECT_EQ(review["title"], "Review changes to “Garden”");
    ASSERT_FALSE(review["added"].empty()) << review.dump();
    EXPECT_EQ(review["added"].back(), "+ A **maple** leaf.") << review.dump();
    window->screenshot("answers-window-review");
    EXPECT_EQ(testing::read_file(vault() / "garden.md"), "---\ntitle: Garden\n---\n\nTrees to plant.\n") << "nothing written before the accept";

    window->run("const done = arguments[0]; document.querySelector('.note-change-review footer .note-action-primary').click(); done(null);");
    EXPECT_TRUE(testing::eventually([&] { return testing::read_file(vault() / "garden.md").find("A **maple** leaf.") != std::string::npos; }))
        << testing::read_file(vault() / "garden.md");
    const std::string garden = testing::read_file(vault() / "garden.md");
    EXPECT_NE(garden.find("Trees to plant.\n\nA **maple** leaf."), std::string::npos) << garden;
    EXPECT_EQ(faults(), json::array());
}

// A lone address typed into the composer raises the URL banner; "Import" fetches the page from
// 127.0.0.1 and saves its text as a source note among the captures.
TEST_F(AnswersWindow, ATypedPageAddressBecomesASourceNote) {
    const std::string url = site->url("/guides/soil-care.html");
    const json banner = window->run(
        "const done = arguments[0]; showLibraryConversation(); const input = document.getElementById('input');"
        "input.value = " + json(url).dump() + "; input.dispatchEvent(new Event('input', {bubbles: true}));" +
        then_when("!document.getElementById('url-banner').hidden", "document.getElementById('url-banner-text').textContent"));
    EXPECT_EQ(banner, "Summarize this URL: " + url);
    window->screenshot("answers-window-url-banner");
    const json saved = window->run(
        "const done = arguments[0]; document.getElementById('url-banner-import').click();" +
        then_when("document.getElementById('library-feedback').textContent.includes('to Captures.')"
                  "  && !document.getElementById('import-btn').classList.contains('busy')",
                  "document.getElementById('library-feedback').firstChild.textContent"));
    EXPECT_EQ(saved, "Saved “Soil care guide” to Captures.") << saved.dump();
    std::string note;
    ASSERT_TRUE(testing::eventually([&] {
        for (const auto& entry : fs::recursive_directory_iterator(vault())) {
            if (entry.path().extension() != ".md") continue;
            const std::string text = testing::read_file(entry.path());
            if (text.find("Mulch keeps") != std::string::npos) note = text;
        }
        return !note.empty();
    }));
    EXPECT_NE(note.find(url), std::string::npos) << note;
    EXPECT_EQ(faults(), json::array());
}

// A browser capture arrives through the capture bridge while the user edits a note: the page
// offers the captured note and leaves the edit and its draft alone (no question to discard it).
TEST_F(AnswersWindow, ACaptureDuringANoteEditKeepsTheDraft) {
    const json editing = window->run(
        "const done = arguments[0];"
        "invoke('get_page', {title: 'Garden'}).then((detail) => attemptNoteNavigation({pageId: detail.page.id}, {enterEdit: true}))"
        "  .then(() => { const ready = () => { if (!noteEditor || !document.querySelector('#note-editor-host .cm-content')) return setTimeout(ready, 20);"
        "    noteEditor.setSelectionRange(0, 'Trees'.length); noteEditor.toggleBold();"
        "    done(hasLocalNoteDraft() && noteEditor.getValue().startsWith('**Trees**')); }; ready(); }, (error) => done('error ' + error));");
    ASSERT_EQ(editing, true) << editing.dump();

    const std::string token = testing::read_file(app_data() / "capture-token");
    ASSERT_EQ(token.size(), 64u);
    httplib::Client bridge("127.0.0.1", bridge_port);
    auto posted = bridge.Post("/capture", {{"Authorization", "Bearer " + token}},
                              R"({"title":"Bridged","content":"Text of the bridge","open":true})", "application/json");
    ASSERT_TRUE(posted);
    ASSERT_LT(posted->status, 300) << posted->body;

    const json kept = window->run(
        "const done = arguments[0];" +
        then_when("document.getElementById('library-feedback').textContent.startsWith('Saved “Bridged” to Captures.')",
                  "{editing: noteIsEditing, title: activeNoteSource.title, draft: noteEditor.getValue().startsWith('**Trees**'),"
                  " actions: [...document.querySelectorAll('#library-feedback button')].map((b) => b.textContent)}"));
    EXPECT_EQ(kept, json({{"editing", true}, {"title", "Garden"}, {"draft", true}, {"actions", json::array({"Open note", "Dismiss"})}}))
        << kept.dump();
    window->screenshot("answers-window-capture-during-edit");
    EXPECT_EQ(faults(), json::array());
}

// Dictation: the microphone button records the fake microphone, a second click stops it, the Groq
// mode uploads the recording with the stored key, and the text lands in the composer.
TEST_F(AnswersWindow, DictationFillsTheComposer) {
    // The next opening of the microphone hears two seconds of speech, then nothing for a second.
    const size_t played = microphone->played();
    microphone->play_then_hold(spoken, 2.0, 1);
    const json recording = window->run(
        "const done = arguments[0]; showLibraryConversation();"
        "document.getElementById('input').value = '';"
        "invoke('set_groq_transcription_api_key', {key: 'sk-groq'}).then(() => {"
        "  document.getElementById('mic-btn').click();" +
        then_when("micState === 'recording'", "true") + "}, (error) => done('error ' + error));");
    ASSERT_EQ(recording, true) << recording.dump();
    ASSERT_TRUE(testing::eventually([&] { return microphone->played() > played; }));
    const json dictated = window->run(
        "const done = arguments[0]; document.getElementById('mic-btn').click();" +
        then_when("micState === 'idle' && document.getElementById('input').value",
                  "{text: document.getElementById('input').value, title: document.getElementById('mic-btn').title}"));
    EXPECT_EQ(dictated, json({{"text", "Buy seeds and compost."}, {"title", "Voice input"}})) << dictated.dump();
    const auto uploads = transcription->uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].path, "/openai/v1/audio/transcriptions");
    EXPECT_EQ(uploads[0].authorization, "Bearer sk-groq");
    EXPECT_EQ(faults(), json::array());
}

// A typed address whose body is audio (an espeak-ng WAV on 127.0.0.1) is transcribed in the
// OpenAI mode and saved as an audio source note with the transcript in paragraphs.
TEST_F(AnswersWindow, AMediaAddressIsTranscribedIntoASourceNote) {
    transcription->answer(200, R"({"text":"Compost needs air. Turn it weekly. Keep it damp. Add leaves in autumn."})");
    const size_t uploaded = transcription->uploads().size();
    const std::string url = site->url("/audio/compost-talk.wav");
    const json saved = window->run(
        "const done = arguments[0]; showLibraryConversation();"
        "invoke('set_openai_transcription_api_key', {key: 'sk-openai'})"
        "  .then(() => invoke('get_config'))"
        "  .then((c) => invoke('set_config', {config: Object.assign({}, c, {ui: Object.assign({}, c.ui, {speechTranscriptionMode: 'openai_api'})})}))"
        "  .then(() => { const input = document.getElementById('input');"
        "    input.value = " + json(url).dump() + "; input.dispatchEvent(new Event('input', {bubbles: true}));"
        "    document.getElementById('url-banner-import').click();" +
        then_when("document.getElementById('library-feedback').textContent.includes('to Captures.')"
                  "  && !document.getElementById('import-btn').classList.contains('busy')",
                  "document.getElementById('library-feedback').firstChild.textContent") +
        "}, (error) => done('error ' + error));");
    EXPECT_EQ(saved, "Saved “compost-talk.wav” to Captures.") << saved.dump();
    const auto uploads = transcription->uploads();
    ASSERT_EQ(uploads.size(), uploaded + 1);
    EXPECT_EQ(uploads.back().path, "/v1/audio/transcriptions");
    EXPECT_EQ(uploads.back().authorization, "Bearer sk-openai");
    std::string note;
    ASSERT_TRUE(testing::eventually([&] {
        for (const auto& entry : fs::recursive_directory_iterator(vault())) {
            if (entry.path().extension() != ".md") continue;
            const std::string text = testing::read_file(entry.path());
            if (text.find("Compost needs air.") != std::string::npos) note = text;
        }
        return !note.empty();
    }));
    EXPECT_NE(note.find("Compost needs air. Turn it weekly. Keep it damp.\n\nAdd leaves in autumn."), std::string::npos) << note;
    EXPECT_EQ(faults(), json::array());
}

}  // namespace
}  // namespace halvo
