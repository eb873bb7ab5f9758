// The OpenAI and Groq clients against fake services on 127.0.0.1 that parse the upload.
#include "speech/cloud_transcription.h"

#include <gtest/gtest.h>

#include "http/local_https_server.h"
#include "http/local_server.h"
#include "speech/fake_transcription_service.h"
#include "speech/speech_fixture.h"

namespace halvo::testing {
namespace {

// Runs the OpenAI and Groq clients against a server inside the test process and compares what
// arrived there with what the caller got back. The fixture points both base addresses at that
// server through environment variables and writes one audio file. Tests that go through the two
// named clients must first store a key, while those that call transcribe_with_cloud_api pass the
// address, key and model themselves. A test sets the reply first, then calls the client, then
// reads the recorded uploads, which pile up over the whole test.
class CloudTranscriptionTest : public ::testing::Test {
protected:
    // The body runs after every member is built, so the server already has its address here. Only
    // the Groq address ends in a slash: the path test then shows that joining it with the endpoint
    // gives no double slash.
    CloudTranscriptionTest() {
        f.env.set("HALVO_OPENAI_TRANSCRIPTION_BASE_URL", server.base_url());
        f.env.set("HALVO_GROQ_TRANSCRIPTION_BASE_URL", server.base_url() + "/");
        write_file(f.dir / "Memo.M4A", audio);
    }
    void store_keys() {
        ASSERT_OK(set_secret("speech", "openai_api_key", "sk-openai"));
        ASSERT_OK(set_secret("speech", "groq_api_key", "gsk-groq"));
    }

    // The explicit length of 30 is needed because the first byte is NUL, and a plain literal would
    // end there. The line breaks, the leading dashes and the 0xff byte would show an upload that
    // is cut, re-encoded or split in the wrong place.
    const std::string audio = std::string("\x00\x01 audio \r\n--not-a-boundary\r\n\xff", 30);
    SpeechEnv f;
    LocalServer server;
    // Must stay below the server it registers on. Members are destroyed in reverse order, so the
    // service waits out its replies while the server still exists.
    FakeTranscriptionService service{server.server()};
};

TEST_F(CloudTranscriptionTest, UploadsTheFileAsThreeParts) {
    store_keys();
    struct Case {
        const char* label;
        std::function<Result<std::string>(const std::filesystem::path&)> transcribe;
        const char* path;
        const char* authorization;
        const char* model;
    };
    // Both clients share one upload format; the path, key and model differ. The Groq path has an
    // extra /openai in front.
    const Case cases[] = {
        {"OpenAI", transcribe_with_openai, "/v1/audio/transcriptions", "Bearer sk-openai", "gpt-4o-mini-transcribe"},
        {"Groq", transcribe_with_groq, "/openai/v1/audio/transcriptions", "Bearer gsk-groq", "whisper-large-v3-turbo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The JSON text decodes to two blanks, the words and a newline, so the result below also
        // proves that both ends are trimmed.
        service.answer(200, "{\"text\":\"  Hello there.\\n\",\"usage\":{}}");
        ASSERT_OK_AND_ASSIGN(auto text, c.transcribe(f.dir / "Memo.M4A"));
        EXPECT_EQ(text, "Hello there.");
        // Uploads of earlier cases are still in the list, so the last entry is the one this case
        // made.
        auto upload = service.uploads().back();
        EXPECT_EQ(upload.path, c.path);
        EXPECT_EQ(upload.authorization, c.authorization);
        // A search with rfind from position 0 can match only at the start, which makes it a prefix
        // test. The boundary after it is left open.
        EXPECT_EQ(upload.content_type.rfind("multipart/form-data; boundary=", 0), 0u);
        // Stops the test here on a wrong count, since the lines below index the parts. The order
        // is checked too: the file comes last, after both text fields.
        ASSERT_EQ(upload.parts.size(), 3u);
        EXPECT_EQ(upload.parts[0].name, "model");
        EXPECT_EQ(upload.parts[0].content, c.model);
        EXPECT_EQ(upload.parts[1].name, "response_format");
        EXPECT_EQ(upload.parts[1].content, "json");
        EXPECT_EQ(upload.parts[2].name, "file");
        EXPECT_EQ(upload.parts[2].filename, "Memo.M4A");
        EXPECT_EQ(upload.parts[2].content_type, "audio/mp4");
        EXPECT_EQ(upload.parts[2].content, audio);
    }
}

TEST_F(CloudTranscriptionTest, FileNamesAndContentTypes) {
    struct Case {
        const char* file;
        const char* upload_name;
        const char* type;
    };
    // Extensions match in any letter case, and the upload name keeps the case it had. An unknown
    // or absent extension gives the generic binary type. The name with a lone 0xff byte is not
    // valid UTF-8, so it is replaced by audio.wav, which keeps the extension and the type.
    const Case cases[] = {
        {"a.mp3", "a.mp3", "audio/mpeg"},         {"b.WAV", "b.WAV", "audio/wav"},
        {"c.mp4", "c.mp4", "video/mp4"},          {"d.MoV", "d.MoV", "video/quicktime"},
        {"e.ogg", "e.ogg", "audio/ogg"},          {"f.oga", "f.oga", "audio/ogg"},
        {"g.aac", "g.aac", "audio/aac"},          {"h.webm", "h.webm", "audio/webm"},
        {"i.flac", "i.flac", "audio/flac"},       {"notes.txt", "notes.txt", "application/octet-stream"},
        {"noext", "noext", "application/octet-stream"}, {"voice-\xff.wav", "audio.wav", "audio/wav"},
        {"say \"hi\".mp3", "say \"hi\".mp3", "audio/mpeg"},
    };
    ASSERT_OK(set_secret("speech", "openai_api_key", "sk-openai"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(transcription_content_type(c.file), c.type);
        EXPECT_EQ(transcription_upload_name(std::filesystem::path("/tmp") / c.file), c.upload_name);
    }
    // A quote in the name stays inside its parameter.
    write_file(f.dir / "say \"hi\".mp3", audio);
    ASSERT_OK(transcribe_with_openai(f.dir / "say \"hi\".mp3"));
    EXPECT_EQ(service.uploads().back().parts.size(), 3u);
    // The upload name still holds real quotes, as the table shows. They become %22 only when the
    // form is written, so the part count stays at three.
    EXPECT_EQ(service.uploads().back().parts[2].filename, "say %22hi%22.mp3");
}

TEST_F(CloudTranscriptionTest, ServiceAnswersThatAreNotATranscript) {
    store_keys();
    struct Case {
        const char* name;
        int status;
        std::string body;
        bool groq;
        std::string error;  // a prefix
    };
    // A status other than 200 is reported with its code, reason and raw body. A 200 reply whose
    // text is blank, absent or not a string gives the one "returned no text" error, and a body
    // that is not JSON gives a decoding error without the service's name.
    const Case cases[] = {
        {"unauthorized", 401, "{\"error\":{\"message\":\"bad key\"}}", false,
         "OpenAI transcription failed (401 Unauthorized): {\"error\":{\"message\":\"bad key\"}}"},
        {"server error", 503, "busy", true, "Groq transcription failed (503 Service Unavailable): busy"},
        {"blank text", 200, "{\"text\":\" \\t \"}", true, "Groq transcription returned no text."},
        {"no text", 200, "{\"words\":[]}", false, "OpenAI transcription returned no text."},
        {"text not a string", 200, "{\"text\":5}", false, "OpenAI transcription returned no text."},
        {"not an object", 200, "[\"text\"]", false, "OpenAI transcription returned no text."},
        {"not JSON", 200, "<html>", false, "error decoding response body: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.answer(c.status, c.body);
        auto result = c.groq ? transcribe_with_groq(f.dir / "Memo.M4A") : transcribe_with_openai(f.dir / "Memo.M4A");
        ASSERT_FALSE(result.ok());
        // Comparing just the start leaves the parser's own wording after "error decoding response
        // body: " open.
        EXPECT_EQ(result.error().message().rfind(c.error, 0), 0u) << result.error().message();
    }
}

TEST_F(CloudTranscriptionTest, NothingIsSentWithoutAKeyOrOverPlainHttpElsewhere) {
    auto openai = transcribe_with_openai(f.dir / "Memo.M4A");
    ASSERT_FALSE(openai.ok());
    EXPECT_EQ(openai.error().message(), "No OpenAI transcription API key is stored.");
    auto groq = transcribe_with_groq(f.dir / "Memo.M4A");
    ASSERT_FALSE(groq.ok());
    EXPECT_EQ(groq.error().message(), "No Groq transcription API key is stored.");

    // With a key in place, a missing key can no longer explain the failure, so the error must come
    // from the address check. The host is from a range reserved for documentation.
    ASSERT_OK(set_secret("speech", "groq_api_key", "gsk-groq"));
    f.env.set("HALVO_GROQ_TRANSCRIPTION_BASE_URL", "http://192.0.2.1");
    groq = transcribe_with_groq(f.dir / "Memo.M4A");
    ASSERT_FALSE(groq.ok());
    EXPECT_EQ(groq.error().message(),
              "Groq transcription address must use https: http://192.0.2.1/openai/v1/audio/transcriptions");

    // The key is passed directly, so the unreadable file is what fails, with the system's own
    // error text.
    auto missing = transcribe_with_cloud_api(f.dir / "missing.mp3", "OpenAI", server.url("/v1"), "k", "m");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "No such file or directory");
    EXPECT_TRUE(service.uploads().empty());
}

TEST_F(CloudTranscriptionTest, AServiceThatDoesNotAnswerInTimeFails) {
    // Must come before the call, or the reply would be ready well within the 300 ms.
    service.hold();
    CloudTranscriptionOptions options;
    options.timeout = std::chrono::milliseconds(300);
    auto result = transcribe_with_cloud_api(f.dir / "Memo.M4A", "OpenAI", server.url("/v1/audio/transcriptions"), "k",
                                            "gpt-4o-mini-transcribe", options);
    // Lets the handler still waiting on the server's thread finish once the client has given up.
    service.release();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message().rfind("Timeout was reached", 0), 0u) << result.error().message();
}

TEST_F(CloudTranscriptionTest, HttpsWithATrustedTestCertificate) {
    LocalHttpsServer https;
    // A second service, separate from the fixture's, so its upload count covers the TLS requests
    // alone.
    FakeTranscriptionService secure(https.server());
    secure.answer(200, "{\"text\":\"over TLS\"}");
    CloudTranscriptionOptions options;
    options.ca_file = LocalHttpsServer::ca_file();
    ASSERT_OK_AND_ASSIGN(auto text, transcribe_with_cloud_api(f.dir / "Memo.M4A", "Groq",
                                                              https.url("/openai/v1/audio/transcriptions"), "gsk",
                                                              "whisper-large-v3-turbo", options));
    EXPECT_EQ(text, "over TLS");
    ASSERT_EQ(secure.uploads().size(), 1u);
    EXPECT_EQ(secure.uploads()[0].authorization, "Bearer gsk");

    // Without the test CA the certificate is not trusted.
    auto untrusted = transcribe_with_cloud_api(f.dir / "Memo.M4A", "Groq", https.url("/openai/v1/audio/transcriptions"),
                                               "gsk", "whisper-large-v3-turbo");
    EXPECT_FALSE(untrusted.ok());
    // Still one upload: the connection failed before the request, and with it the key, was sent.
    EXPECT_EQ(secure.uploads().size(), 1u);
}

}  // namespace
}  // namespace halvo::testing
