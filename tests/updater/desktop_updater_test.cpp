/*
 * Runs the updater's commands against a local update server and checks what they answer, what they
 * publish and how often they contact the server. A fixture test offers a signed package, calls a
 * command through the table, then compares the JSON answer, the emitted statuses and the request
 * counts. The updater finds the server and the key through environment variables, which several
 * tests change halfway. The fixture and the application share one state object, so a test can seed
 * or read the record that the commands work on. The last two suites need no server: they cover the
 * choice of configuration values and the comparison of versions.
 */
#include "updater/desktop_updater.h"

#include <gtest/gtest.h>

#include <future>

#include "commands/build_info.h"
#include "commands/changelog.h"
#include "commands/command_test_support.h"
#include "commands/updater_commands.h"
#include "context/app_context.h"
#include "state/app_state.h"
#include "updater/update_fixture.h"
#include "updater/updater_config.h"

namespace halvo {
namespace {

using testing::resolved;

// Reduces the recorded events to their statuses in the order they were published. The expectation
// inside fails the test if an event of another name was emitted.
std::vector<std::string> statuses(const testing::RecordingEmitter& emitter) {
    std::vector<std::string> out;
    for (const auto& event : emitter.events()) {
        EXPECT_EQ(event.name, "desktop_updater_state");
        out.push_back(nlohmann::json::parse(event.payload)["status"].get<std::string>());
    }
    return out;
}

// The order of the members matters: `key` is made inside `dir`, and `env` needs the server's
// address and the public key, so each must be declared after what it uses.
class DesktopUpdaterTest : public ::testing::Test {
protected:
    DesktopUpdaterTest() : key(dir / "key"), env(server.endpoint(), key.public_key()) {
        register_updater_commands(table);
        t.app->states().manage(state);
        t.app->states().manage(app_state);
    }

    // A package for `version` signed as minisign does by default.
    void offer(const std::string& version, bool legacy = false) {
        package = testing::make_package(dir / "pkg", {{"bin/halvo", "#!/bin/sh\n# " + version + "\n"}});
        // The signed comment has to name the version in the manifest. For 99.0.0 it reads
        // "timestamp:1", a tab, then "version:99.0.0".
        server.offer(version, package, key.sign(package, "timestamp:1\tversion:" + version, legacy));
    }

    // A rejected command is recorded as a failure and gives JSON null, so its error text is never
    // parsed as JSON.
    nlohmann::json check() {
        auto answer = t.call(table, "check_for_desktop_update");
        EXPECT_EQ(answer.kind, Answer::Kind::Resolve) << answer.text;
        return nlohmann::json::parse(answer.kind == Answer::Kind::Resolve ? answer.text : "null");
    }

    testing::TempDir dir;
    testing::SigningKey key;
    testing::UpdateServer server;
    testing::UpdaterEnvironment env;
    testing::TestApp t;
    CommandTable table;
    std::shared_ptr<DesktopUpdaterState> state = std::make_shared<DesktopUpdaterState>(dir / "prefix" / "bin" / "halvo");
    std::shared_ptr<AppState> app_state = std::make_shared<AppState>(dir / ".halvo.json", dir.path(), nullptr, HalvoConfig{});
    // Bytes of the last package made, kept so that a test can sign them again with another key or
    // comment, or compare them with the download.
    std::string package;
};

TEST_F(DesktopUpdaterTest, ANewerVersionIsFoundDownloadedAndHeldReady) {
    offer("99.0.0");
    auto status = check();
    // One check command goes all the way: a newer version is downloaded without a second command.
    EXPECT_EQ(statuses(*t.emitter), (std::vector<std::string>{"checking", "available", "downloading", "ready"}));
    // Both sides are parsed JSON, so the order of the keys does not matter. The notes and the date
    // are the ones `offer` puts in the manifest.
    EXPECT_EQ(status, nlohmann::json::parse(R"({"configured":true,"status":"ready","currentVersion":")" +
                                            current_app_version() + R"(","latestVersion":"99.0.0","notes":"Fixes",)"
                                            R"("pubDate":"2026-01-02T03:04:05Z","error":null})"));
    EXPECT_TRUE(is_update_ready(*t.app));
    EXPECT_EQ(state->record.copy().value().downloaded->package->bytes(), package);

    // Once ready, a run contacts nobody and publishes nothing.
    t.emitter->clear();
    EXPECT_EQ(check(), status);
    EXPECT_EQ(t.call(table, "download_desktop_update"), resolved(to_json(desktop_update_snapshot(state->record.copy().value())).dump()));
    EXPECT_TRUE(t.emitter->events().empty());
    // Still one request of each kind after two checks and a download command.
    EXPECT_EQ(server.manifest_requests, 1);
    EXPECT_EQ(server.package_requests, 1);
    auto stored = t.call(table, "get_desktop_update_state");
    EXPECT_EQ(nlohmann::json::parse(stored.text), status);
}

TEST_F(DesktopUpdaterTest, TheSameOrAnOlderVersionIsUpToDateAndClearsWhatWasFound) {
    // Seeds a found version and an error; in a fresh record both would be null anyway and the
    // clearing would not show.
    ASSERT_OK(state->record.with([](UpdaterRecord& record) {
        record.available = AvailableUpdate{"9.9.9", std::nullopt, nullptr, "https://x/y", "z"};
        record.error = "earlier failure";
    }));
    offer(current_app_version());
    auto status = check();
    EXPECT_EQ(statuses(*t.emitter), (std::vector<std::string>{"checking", "up_to_date"}));
    EXPECT_EQ(status["latestVersion"], nullptr);
    EXPECT_EQ(status["error"], nullptr);
    EXPECT_EQ(server.package_requests, 0);
}

TEST_F(DesktopUpdaterTest, APackageThatFailsItsCheckLeavesTheUpdateAvailableWithTheError) {
    testing::SigningKey other(dir / "other-key");
    // `arrange` breaks one thing after a good offer was made. The lambdas capture by reference, so
    // they see the package of their own round.
    struct Case { const char* name; std::function<void()> arrange; std::string error; };
    const Case cases[] = {
        {"tampered", [&] { server.package += "x"; }, "Update signature check failed: the signature does not match the data"},
        {"another key", [&] { server.offer("99.0.0", package, other.sign(package, "version:99.0.0")); },
         "Update signature check failed: the signature was made with another key"},
        {"comment names another version", [&] { server.offer("99.0.0", package, key.sign(package, "version:98.0.0")); },
         "Update signature check failed: the signed comment does not name version 99.0.0"},
        {"comment names a longer version", [&] { server.offer("99.0.0", package, key.sign(package, "version:99.0.0.1")); },
         "Update signature check failed: the signed comment does not name version 99.0.0"},
        {"blank, then another version", [&] { server.offer("99.0.0", package, key.sign(package, "version: 98.0.0")); },
         "Update signature check failed: the signed comment does not name version 99.0.0"},
        {"package missing", [&] { server.package_status = 404; }, "Download request failed with status: 404"},
        {"announced larger than the limit", [&] { server.announced_package_bytes = (uint64_t(1) << 30) + 1; },
         "Update package is larger than the 1 GiB limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous round left an available update and its error in the record.
        ASSERT_OK(state->record.replace(UpdaterRecord{}));
        // `offer` replaces the package and the manifest but not these two settings. Left at 404 by
        // "package missing", the status would be answered before the server looks at the announced
        // size of the last case.
        server.package_status = 200;
        server.announced_package_bytes = 0;
        offer("99.0.0");
        // Has to follow `offer`, which would overwrite the tampered bytes or the other signature.
        c.arrange();
        t.emitter->clear();
        auto status = check();
        // A failed download falls back to "available" and not to "error": the version was found,
        // and only its package was refused.
        EXPECT_EQ(statuses(*t.emitter), (std::vector<std::string>{"checking", "available", "downloading", "available"}));
        EXPECT_EQ(status["status"], "available");
        EXPECT_EQ(status["latestVersion"], "99.0.0");
        EXPECT_EQ(status["error"], c.error);
        EXPECT_FALSE(is_update_ready(*t.app));
    }
}

// A release maker writes the comment as minisign's -t takes it, often with a blank after the label.
TEST_F(DesktopUpdaterTest, TheSignedCommentMayHaveBlanksAfterTheLabel) {
    package = testing::make_package(dir / "pkg", {{"bin/halvo", "#!/bin/sh\n"}});
    // A space, a tab, and a label in the middle of the comment with two blanks after it and a
    // further word behind the version.
    for (const char* comment : {"version: 99.0.0", "version:\t99.0.0", "Halvo release\tversion:  99.0.0 final"}) {
        SCOPED_TRACE(comment);
        ASSERT_OK(state->record.replace(UpdaterRecord{}));
        server.offer("99.0.0", package, key.sign(package, comment));
        // The record is empty here, so the download command must fetch the manifest itself before
        // it can ask for the package.
        auto answer = t.call(table, "download_desktop_update");
        ASSERT_EQ(answer.kind, Answer::Kind::Resolve) << answer.text;
        auto status = nlohmann::json::parse(answer.text);
        EXPECT_EQ(status["status"], "ready") << status["error"];
        EXPECT_EQ(status["latestVersion"], "99.0.0");
    }
}

TEST_F(DesktopUpdaterTest, ALegacySignaturePassesAndANonTextPubDateIsNull) {
    package = testing::make_package(dir / "pkg", {{"bin/halvo", "legacy"}});
    // The date is inserted into the manifest as raw JSON, so without quotes it is a number. It is
    // reported as null and does not make the manifest fail.
    server.offer("99.1", package, key.sign(package, "version:99.1", true), "20260101");
    auto status = check();
    EXPECT_EQ(status["status"], "ready");
    EXPECT_EQ(status["pubDate"], nullptr);
}

// An endless answer is written to the package's file as it arrives and stops at the limit: it is
// never gathered in memory first.
TEST_F(DesktopUpdaterTest, AnEndlessPackageStopsAtTheLimitAsItArrives) {
    offer("99.0.0");
    // Left alone, the server would stop only at 256 MiB. A count below 4 + 32 = 36 MiB therefore
    // shows that the client ended the transfer.
    server.endless_package = true;
    // The client is used directly because its `download` takes the limit as an argument, which
    // lets 4 MiB stand for the full size.
    ASSERT_OK_AND_ASSIGN(auto client, UpdateClient::create(server.endpoint(), key.public_key()));
    ASSERT_OK_AND_ASSIGN(auto update, client.check("1.0.0"));
    ASSERT_TRUE(update);
    constexpr uint64_t k_limit = uint64_t(4) << 20;
    auto package = client.download(*update, k_limit);
    ASSERT_FALSE(package.ok());
    EXPECT_EQ(package.error().message(), "Update package is larger than the 4 MiB limit");
    // What the server got out before the client hung up: the limit and the sockets' buffers.
    EXPECT_LT(server.package_bytes_sent.load(), k_limit + (uint64_t(32) << 20));
    EXPECT_EQ(k_max_update_package_bytes, uint64_t(1) << 30);
}

TEST_F(DesktopUpdaterTest, TwoConcurrentChecksFetchThePackageOnce) {
    offer("99.0.0");
    testing::AnswerBox box;
    // Both commands are sent before either answer is awaited. Whichever run comes second must end
    // with the first one's result and make no request of its own.
    invoke_command(table, t.invocation("check_for_desktop_update", "{}", box.reply()));
    invoke_command(table, t.invocation("check_for_desktop_update", "{}", box.reply()));
    auto answers = box.wait_for(2);
    ASSERT_EQ(answers.size(), 2u);
    for (const auto& answer : answers) EXPECT_EQ(nlohmann::json::parse(answer.text)["status"], "ready");
    EXPECT_EQ(server.package_requests, 1);
    EXPECT_EQ(server.manifest_requests, 1);
}

TEST_F(DesktopUpdaterTest, AFailedCheckNeverStaysChecking) {
    offer("99.0.0");
    server.manifest_status = 500;
    // Starts from a phase other than idle, so that going back to the earlier phase can be told
    // from a plain reset.
    ASSERT_OK(state->record.with([](UpdaterRecord& record) { record.phase = DesktopUpdatePhase::UpToDate; }));
    // The last argument marks a background run. Its failure puts back the phase from before the
    // check, while the command further down ends in "error".
    auto background = run_desktop_update_check(*t.app, *state, true);
    ASSERT_FALSE(background.ok());
    EXPECT_EQ(background.error().message(), "Update manifest request failed with status: 500");
    EXPECT_EQ(statuses(*t.emitter), (std::vector<std::string>{"checking", "up_to_date"}));
    auto after = desktop_update_snapshot(state->record.copy().value());
    EXPECT_EQ(after.status, "up_to_date");
    // The status goes back, but the message of the failure stays in the record.
    EXPECT_EQ(after.error, "Update manifest request failed with status: 500");

    t.emitter->clear();
    EXPECT_EQ(t.call(table, "check_for_desktop_update"),
              testing::rejected("Update manifest request failed with status: 500"));
    EXPECT_EQ(statuses(*t.emitter), (std::vector<std::string>{"checking", "error"}));

    // A failure before the check (a key that cannot be read) ends the same way.
    ::setenv("HALVO_UPDATER_PUBLIC_KEY", "bm90IGEga2V5", 1);
    t.emitter->clear();
    auto answer = t.call(table, "check_for_desktop_update");
    EXPECT_EQ(answer.kind, Answer::Kind::Reject);
    // `rfind` from position 0 tests only how the message begins; the detail after it is left open.
    EXPECT_EQ(answer.text.rfind("invalid public key", 0), 0u) << answer.text;
    // "checking" is published before the key is read, so this early failure also has to publish a
    // closing status.
    EXPECT_EQ(statuses(*t.emitter), (std::vector<std::string>{"checking", "error"}));
    EXPECT_EQ(desktop_update_snapshot(state->record.copy().value()).status, "error");
}

TEST_F(DesktopUpdaterTest, AnInsecureEndpointIsRefused) {
    ::setenv("HALVO_UPDATER_ENDPOINT", "http://updates.example.com/latest.json", 1);
    // The configuration is read when the command runs: the address set here counts although the
    // state was made earlier.
    EXPECT_EQ(t.call(table, "check_for_desktop_update"),
              testing::rejected("Update address must use https: http://updates.example.com/latest.json"));
}

TEST_F(DesktopUpdaterTest, UnconfiguredRunsClearTheRecordAndTheLoopEnds) {
    ::unsetenv("HALVO_UPDATER_ENDPOINT");
    // Gives the check below something to clear.
    ASSERT_OK(state->record.with([](UpdaterRecord& record) {
        record.phase = DesktopUpdatePhase::Error;
        record.error = "old";
    }));
    const std::string unconfigured = R"({"configured":false,"status":"unconfigured","currentVersion":")" +
                                     current_app_version() +
                                     R"(","latestVersion":null,"notes":null,"pubDate":null,"error":"Updater is not configured for this build."})";
    // Reading the state answers "unconfigured" whatever the record holds, and publishes nothing;
    // the check publishes one event and resets the phase.
    EXPECT_EQ(t.call(table, "get_desktop_update_state"), resolved(unconfigured));
    EXPECT_TRUE(t.emitter->events().empty());
    EXPECT_EQ(t.call(table, "check_for_desktop_update"), resolved(unconfigured));
    EXPECT_EQ(t.emitter->events().size(), 1u);
    EXPECT_EQ(state->record.copy().value().phase, DesktopUpdatePhase::Idle);
    EXPECT_EQ(t.call(table, "install_desktop_update"), testing::rejected("No downloaded update is ready to install."));

    check_for_update_in_background(t.app);
    // Without a configuration no loop is left behind, so there is no thread to join.
    EXPECT_EQ(state->background, nullptr);
    EXPECT_FALSE(state->background_thread.joinable());
    ::setenv("HALVO_UPDATER_PUBLIC_KEY", "   ", 1);
    ::setenv("HALVO_UPDATER_ENDPOINT", server.endpoint().c_str(), 1);
    // The endpoint is set again, but a key of blanks counts as absent, and both values are needed.
    EXPECT_EQ(t.call(table, "get_desktop_update_state"), resolved(unconfigured));
}

TEST_F(DesktopUpdaterTest, TheBackgroundLoopChecksAtOnceAndEndsWithTheApplication) {
    offer("99.0.0");
    // A failing manifest keeps the update from becoming ready, so the loop goes on to its long
    // wait.
    server.manifest_status = 503;
    check_for_update_in_background(t.app);
    ASSERT_TRUE(state->background_thread.joinable());
    // The first run starts at once and, failing in the background, returns to idle.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (t.emitter->events().size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // The second event may be seen before the run has finished; the record is read only after the
    // tasks are done.
    t.tasks->wait_idle();
    EXPECT_EQ(statuses(*t.emitter), (std::vector<std::string>{"checking", "idle"}));
    EXPECT_EQ(desktop_update_snapshot(state->record.copy().value()).error, "Update manifest request failed with status: 503");

    // Dropping the application ends the day-long wait at once.
    auto weak = std::weak_ptr<DesktopUpdaterState>(state);
    // Gives up the fixture's own reference, so that the application holds the state and `weak` can
    // show its release.
    state.reset();
    // Runs on another thread so that the time it takes can be measured. `ended` waits for that
    // thread when it goes out of scope.
    auto ended = std::async(std::launch::async, [this] { t.app.reset(); });
    EXPECT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(weak.expired());
}

TEST(UpdaterConfig, BuiltValuesWinAndBlankValuesAreAbsent) {
    std::map<std::string, std::string> environment{{"HALVO_UPDATER_ENDPOINT", " https://e/latest.json\n"},
                                                   {"HALVO_UPDATER_PUBLIC_KEY", "key"}};
    // Takes the place of the real environment. It captures the map by reference, so later edits to
    // the map are seen by the next call.
    auto lookup = [&environment](const char* name) -> std::optional<std::string> {
        auto it = environment.find(name);
        if (it == environment.end()) return std::nullopt;
        return it->second;
    };
    auto read = updater_config_from("", "", lookup);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->endpoint, "https://e/latest.json");
    // Each value is chosen on its own: the endpoint comes from the build, the missing key from the
    // environment.
    auto built = updater_config_from("https://built/latest.json", "", lookup);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->endpoint, "https://built/latest.json");
    EXPECT_EQ(built->public_key, "key");
    environment["HALVO_UPDATER_PUBLIC_KEY"] = " \t";
    EXPECT_FALSE(updater_config_from("", "", lookup));
    // The byte 0xff cannot occur in UTF-8, and such a value counts as absent. With a built key, as
    // in the last line, it does no harm.
    environment["HALVO_UPDATER_PUBLIC_KEY"] = "k\xff";
    EXPECT_FALSE(updater_config_from("", "", lookup));
    EXPECT_TRUE(updater_config_from("", "built-key", lookup));
}

// Settings, the updater, the build information and the notes shown at start-up name one version.
TEST(UpdateVersions, TheRunningVersionIsTheBuildsAndHasItsChangelogEntry) {
    const std::string version = build_info().version;
    EXPECT_EQ(current_app_version(), version);
    const PackageInfo package = build_app_context().package;
    EXPECT_EQ(std::to_string(package.major) + "." + std::to_string(package.minor) + "." + std::to_string(package.patch), version);
    // A changelog that cannot be read stops the test here; a readable one without this version
    // fails on the next line.
    ASSERT_OK_AND_ASSIGN(auto entry, changelog_entry_for(embedded_changelog_json(), current_app_version()));
    EXPECT_TRUE(entry.has_value()) << "no changelog entry for " << version;
}

TEST(UpdateVersions, DottedNumbersCompareByValue) {
    struct Case { const char* a; const char* b; int want; };
    // As text "1.10.0" would sort before "1.9.9", but 10 is more than 9. A missing part counts as
    // zero, so 1.2 equals 1.2.0. In 0.1.112 against 0.2 the second part decides, 1 against 2, and
    // 112 is not reached.
    const Case cases[] = {{"1.10.0", "1.9.9", 1}, {"1.2", "1.2.0", 0}, {"0.1.112", "0.2", -1}, {"2", "10", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(compare_versions(c.a, c.b).value(), c.want);
    }
    // Text that is not a dotted number is an error and is not taken as version zero.
    EXPECT_FALSE(compare_versions("1.x", "1").ok());
    EXPECT_FALSE(compare_versions("", "1").ok());
}

}  // namespace
}  // namespace halvo
