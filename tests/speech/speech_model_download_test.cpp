// download_speech_model and delete_speech_model against a model host on 127.0.0.1.
#include "speech/speech_model_download.h"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/sha256.h"
#include "http/http_client.h"
#include "http/local_server.h"
#include "speech/speech_fixture.h"

namespace halvo::testing {
namespace {

// EVP_Digest sets length to 20 for SHA-1, so the result is 40 lower-case hex digits, the form the
// digest override and the error texts use.
std::string sha1_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr);
    return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// Repeatable bytes, so a digest can be computed again wherever it is needed. The seed shifts the
// whole pattern: with seed 7 it starts 7, 138, 18, and with seed 9 it starts 9, 140, 20, so equal
// sizes still give different digests.
std::string model_bytes(size_t size, char seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = char((i * 131 + size_t(seed)) % 251);
    return bytes;
}

// Sorted because directory iteration has no fixed order. Dot files are listed too, so a leftover
// .part file makes a comparison fail.
std::vector<std::string> folder_names(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Each test starts with an earlier model in place and a server whose expected digest is that of
// body. The server is declared last and so destroyed first, before the body that its handlers read
// by reference.
class SpeechModelDownloadTest : public ::testing::Test {
protected:
    SpeechModelDownloadTest() {
        f.env.set("HALVO_SPEECH_MODEL_BASE_URL", server.base_url() + "/publisher");
        f.env.set("HALVO_SPEECH_MODEL_SHA1", sha1_hex(body));
        write_file(f.models() / "ggml-base.en.bin", old_model);
    }
    // Answers only the base.en path, which is the default selection. A test that selects another
    // model has to register its own route.
    void serve(httplib::Server::Handler handler) {
        server.server().Get("/publisher/whisper.cpp/resolve/main/ggml-base.en.bin", std::move(handler));
    }

    const std::string body = model_bytes(3'000'000, 7);
    const std::string old_model = model_bytes(1'500'000, 3);
    SpeechFixture f;
    LocalServer server;
};

TEST_F(SpeechModelDownloadTest, AnnouncedLengthGivesProgressPerPiece) {
    serve([&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/octet-stream"); });
    EXPECT_EQ(f.call("download_speech_model"), resolved("null"));
    EXPECT_EQ(read_file(f.models() / "ggml-base.en.bin"), body);
    EXPECT_EQ(folder_names(f.models()), std::vector<std::string>{"ggml-base.en.bin"});

    auto events = f.t.emitter->events();
    ASSERT_FALSE(events.empty());
    // Starts at zero, so the strict comparison below also requires the first event to report some
    // bytes, and no two events may report the same count.
    uint64_t last = 0;
    for (const auto& event : events) {
        ASSERT_EQ(event.name, "speech_download_progress");
        auto payload = nlohmann::ordered_json::parse(event.payload);
        ASSERT_EQ(payload.size(), 3u) << event.payload;
        // ordered_json keeps the order of the text, so walking the iterator checks the order of
        // the keys as well as their names.
        auto it = payload.begin();
        EXPECT_EQ(it++.key(), "bytes");
        EXPECT_EQ(it++.key(), "percent");
        EXPECT_EQ(it.key(), "total");
        EXPECT_EQ(payload["total"], body.size());
        EXPECT_GT(payload["bytes"].get<uint64_t>(), last);
        last = payload["bytes"];
        // The percentage is cut off, not rounded: 2,000,000 of 3,000,000 bytes is 66. Only the
        // full length gives 100.
        EXPECT_EQ(payload["percent"], uint32_t(double(last) / double(body.size()) * 100.0));
    }
    EXPECT_EQ(events.back().payload, "{\"bytes\":3000000,\"percent\":100,\"total\":3000000}");
}

TEST_F(SpeechModelDownloadTest, UnknownLengthDownloadsWithoutProgress) {
    serve([&](const httplib::Request&, httplib::Response& res) {
        // A chunked answer carries no Content-Length, so there is no total to work out a
        // percentage from.
        res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
            // Pieces of 64 KiB leave a last one of 50,880 bytes, hence the min. The call after it
            // finds offset at the end, and done() closes the body properly; without it the client
            // would keep waiting.
            if (offset < body.size()) sink.write(body.data() + offset, std::min<size_t>(65536, body.size() - offset));
            else sink.done();
            return true;
        });
    });
    EXPECT_EQ(f.call("download_speech_model"), resolved("null"));
    EXPECT_EQ(read_file(f.models() / "ggml-base.en.bin"), body);
    EXPECT_TRUE(f.t.emitter->events().empty());
}

// Only the right bytes ever become the model: every failure leaves the earlier model and no
// temporary file.
TEST_F(SpeechModelDownloadTest, FailuresKeepTheEarlierModel) {
    // The handler reads this by reference at each request, so one route serves all the cases.
    std::string mode;
    serve([&](const httplib::Request&, httplib::Response& res) {
        if (mode == "404") {
            res.status = 404;
            res.set_content("Entry not found", "text/plain");
        } else if (mode == "cut") {
            // The full 3,000,000 bytes are announced, but the provider gives up at the first
            // offset past the half: 23 pieces, or 1,507,328 bytes, go out and the client sees a
            // body shorter than promised.
            res.set_content_provider(body.size(), "application/octet-stream",
                                     [&](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset >= body.size() / 2) return false;  // drops the connection
                                         sink.write(body.data() + offset, 65536);
                                         return true;
                                     });
        } else {
            // The length is the same as that of body, so only the digest can tell the two apart.
            res.set_content(model_bytes(body.size(), 9), "application/octet-stream");
        }
    });
    struct Case {
        const char* mode;
        std::string error;
    };
    const Case cases[] = {
        {"404", "speech model download failed: HTTP 404 Not Found"},
        {"cut", ""},
        {"other bytes", "speech model download failed: SHA-1 " + sha1_hex(model_bytes(body.size(), 9)) + " is not " +
                            sha1_hex(body)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        mode = c.mode;
        Answer answer = f.call("download_speech_model");
        EXPECT_EQ(answer.kind, Answer::Kind::Reject);
        // The cut case leaves its text empty: for it, only the rejection and the untouched folder
        // are checked.
        if (!c.error.empty()) {
            EXPECT_EQ(answer.text, c.error);
        }
        EXPECT_EQ(read_file(f.models() / "ggml-base.en.bin"), old_model);
        EXPECT_EQ(folder_names(f.models()), std::vector<std::string>{"ggml-base.en.bin"});
    }
}

// Zeros for as long as the client reads, up to a bound so the test always ends; `sent` counts
// what went out.
httplib::ContentProviderWithoutLength zeros_until(std::atomic<uint64_t>& sent, uint64_t bound) {
    // The counter is held by reference and must outlive every copy of the provider; the bound is
    // copied.
    return [&sent, bound](size_t offset, httplib::DataSink& sink) {
        static const std::string zeros(64 * 1024, '\0');
        // Returning false without done() aborts the transfer, so even a client that read up to the
        // bound would not see a complete body.
        if (offset >= bound) return false;
        sent += zeros.size();
        return sink.write(zeros.data(), zeros.size());
    };
}

// The catalogue knows each model's size: a longer answer never fills the disk.
TEST_F(SpeechModelDownloadTest, AnAnswerLargerThanTheCatalogueSizeIsRefused) {
    const uint64_t limit = speech_model_max_bytes(find_speech_model("base.en"));
    // The limit is the catalogue's 142 MiB plus a tenth, in whole bytes: 148,897,792 * 110 / 100 =
    // 163,787,571. Multiplying before dividing keeps the tenth from being lost.
    EXPECT_EQ(limit, uint64_t(142) * 1024 * 1024 * 110 / 100);
    std::atomic<uint64_t> sent{0};
    auto provider = zeros_until(sent, uint64_t(256) << 20);
    bool announced = true;
    serve([&](const httplib::Request&, httplib::Response& res) {
        if (!announced) return res.set_chunked_content_provider("application/octet-stream", provider);
        // One byte over the limit is the smallest announced length that has to be refused.
        res.set_content_provider(size_t(limit + 1), "application/octet-stream",
                                 [&](size_t offset, size_t, httplib::DataSink& sink) { return provider(offset, sink); });
    });
    EXPECT_EQ(f.call("download_speech_model"),
              rejected("speech model download failed: ggml-base.en.bin is larger than its limit of " +
                       std::to_string(limit) + " bytes"));
    EXPECT_EQ(read_file(f.models() / "ggml-base.en.bin"), old_model);
    EXPECT_EQ(folder_names(f.models()), std::vector<std::string>{"ggml-base.en.bin"});

    // An endless body without a length stops at the cap as it is written (a small cap here).
    sent = 0;
    announced = false;
    constexpr uint64_t k_small_cap = uint64_t(4) << 20;
    // The command takes its limit from the catalogue, so the small cap needs a direct call. The
    // digest and target match what the command would use for base.en under this fixture.
    SpeechModelFetch fetch;
    fetch.url = server.url("/publisher/whisper.cpp/resolve/main/ggml-base.en.bin");
    fetch.sha1 = sha1_hex(body);
    fetch.target = f.models() / "ggml-base.en.bin";
    fetch.max_bytes = k_small_cap;
    EXPECT_EQ(fetch_speech_model(HttpClient(), fetch).error().message(),
              "speech model download failed: ggml-base.en.bin is larger than its limit of 4194304 bytes");
    // The server can push data into socket buffers that the client never reads, so the count may
    // pass the cap. Staying under 36 MiB, far from the provider's bound of 256 MiB, shows that the
    // client stopped reading.
    EXPECT_LT(sent.load(), k_small_cap + (uint64_t(32) << 20));
    EXPECT_EQ(read_file(f.models() / "ggml-base.en.bin"), old_model);
    EXPECT_EQ(folder_names(f.models()), std::vector<std::string>{"ggml-base.en.bin"});
}

// A download ended by a signal leaves its temporary file; the next download of that model removes
// it, and nothing else.
TEST_F(SpeechModelDownloadTest, TemporaryFilesOfAnEndedDownloadGoAtTheNextDownload) {
    // Each name misses the temporary pattern in its own way: the middle part is not hex, the hex
    // is upper case, the file belongs to another model, or the leading dot and the middle part are
    // absent.
    const std::vector<std::string> kept = {".ggml-base.en.bin.notes.part", ".ggml-base.en.bin.0123456789ABCDEF.part",
                                           ".ggml-tiny.en.bin.0123456789abcdef.part", "ggml-base.en.bin.part"};
    for (const auto& name : kept) write_file(f.models() / name, "kept");
    // These two match: a leading dot, the model's file name, 16 lower-case hex digits and .part.
    // One has content and the other is empty, so size plays no part in the cleanup.
    write_file(f.models() / ".ggml-base.en.bin.0123456789abcdef.part", std::string(100000, 'x'));
    write_file(f.models() / ".ggml-base.en.bin.fedcba9876543210.part", "");
    serve([&](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("Entry not found", "text/plain");
    });
    // Even a download that fails clears them.
    EXPECT_EQ(f.call("download_speech_model").kind, Answer::Kind::Reject);
    // The 404 leaves the fixture's earlier model in place, so it joins the kept names. The list is
    // sorted to match folder_names.
    std::vector<std::string> want = kept;
    want.push_back("ggml-base.en.bin");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(folder_names(f.models()), want);
}

TEST_F(SpeechModelDownloadTest, TheSelectedRowIsFetchedAndPlainHttpElsewhereIsRefused) {
    std::vector<std::string> paths;
    // The pattern accepts any file name and the handler records the path, so the test sees which
    // model was asked for and in what order.
    server.server().Get(R"(/publisher/whisper.cpp/resolve/main/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
        paths.push_back(req.path);
        // The digest override applies to whichever model is selected, so the same body passes as
        // tiny.en and as base.en.
        res.set_content(body, "application/octet-stream");
    });
    f.configure([](UiPreferences& ui) { ui.speechModel = "tiny.en"; });
    EXPECT_EQ(f.call("download_speech_model"), resolved("null"));
    f.configure([](UiPreferences& ui) { ui.speechModel = "large-v3"; });  // not in the catalogue: base.en
    EXPECT_EQ(f.call("download_speech_model"), resolved("null"));
    EXPECT_EQ(paths, (std::vector<std::string>{"/publisher/whisper.cpp/resolve/main/ggml-tiny.en.bin",
                                               "/publisher/whisper.cpp/resolve/main/ggml-base.en.bin"}));

    // The address is from a range reserved for documentation. The earlier downloads used plain
    // http too, but on the loopback server. The selection is still the unknown id, so the refused
    // address names the base.en file.
    f.env.set("HALVO_SPEECH_MODEL_BASE_URL", "http://192.0.2.1/publisher");
    EXPECT_EQ(f.call("download_speech_model"),
              rejected("speech model download failed: the address must use https: "
                       "http://192.0.2.1/publisher/whisper.cpp/resolve/main/ggml-base.en.bin"));
}

TEST(SpeechModelCatalogue, DigestsAreTheOnesPublishedWithTheEngine) {
    std::ifstream readme(source_dir() / "node_modules/nodejs-whisper/cpp/whisper.cpp/models/README.md");
    ASSERT_TRUE(readme) << "the pinned whisper.cpp tree";
    std::map<std::string, std::string> published;
    // Takes only table rows whose name ends in .en and whose third cell is 40 hex digits in
    // backquotes; the second cell is skipped. The heading, the separator and the multilingual
    // models do not match.
    const std::regex row(R"(^\|\s*([a-z]+\.en)\s*\|[^|]*\|\s*`([0-9a-f]{40})`\s*\|)");
    for (std::string line; std::getline(readme, line);) {
        std::smatch m;
        if (std::regex_search(line, m, row)) published[m[1]] = m[2];
    }
    // Checks in one direction: every catalogue row must be in the table, while published models
    // outside the catalogue are ignored.
    for (const auto& entry : k_speech_models) {
        SCOPED_TRACE(entry.id);
        // Has to come before the lookup below, since operator[] on the map would add an empty
        // digest for a missing id.
        ASSERT_TRUE(published.count(std::string(entry.id)));
        EXPECT_EQ(entry.sha1, published[std::string(entry.id)]);
    }
}

TEST(SpeechModelCatalogue, DigestOverrideNeedsTheAddressOverride) {
    ScopedEnv env;
    env.unset("HALVO_SPEECH_MODEL_BASE_URL");
    // With only the digest set, the override is ignored and the built-in digest still applies, so
    // the default address cannot be paired with another digest.
    env.set("HALVO_SPEECH_MODEL_SHA1", "0000000000000000000000000000000000000000");
    const auto& base = find_speech_model("base.en");
    EXPECT_EQ(expected_speech_model_sha1(base), "137c40403d78fd54d454da0f9bd998f78703390c");
    EXPECT_EQ(speech_model_url(base), std::string(k_speech_model_base_url) + "/whisper.cpp/resolve/main/ggml-base.en.bin");
    // The trailing slash is dropped before the path is joined, so the expected address has no
    // double slash.
    env.set("HALVO_SPEECH_MODEL_BASE_URL", "http://127.0.0.1:9/x/");
    EXPECT_EQ(expected_speech_model_sha1(base), "0000000000000000000000000000000000000000");
    EXPECT_EQ(speech_model_url(base), "http://127.0.0.1:9/x/whisper.cpp/resolve/main/ggml-base.en.bin");
}

TEST(SpeechModelDelete, RemovesTheSelectedFileOnly) {
    SpeechFixture f;
    // Nothing has been downloaded yet: deleting a model that is not there succeeds.
    EXPECT_EQ(f.call("delete_speech_model"), resolved("null"));
    // Five bytes are far too few to count as downloaded in the list, yet the file is still
    // removed.
    write_file(f.models() / "ggml-base.en.bin", "model");
    write_file(f.models() / "ggml-tiny.en.bin", "other");
    EXPECT_EQ(f.call("delete_speech_model"), resolved("null"));
    EXPECT_EQ(folder_names(f.models()), std::vector<std::string>{"ggml-tiny.en.bin"});
}

}  // namespace
}  // namespace halvo::testing
