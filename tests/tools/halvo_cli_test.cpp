// Runs the built halvo-cli binary with a temporary data folder.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/process.h"
#include "core/unique_fd.h"
#include "http/local_server.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using json = nlohmann::json;
using testing::TempDir;

// A status of -1 means the program did not exit by itself, for instance because a signal ended it.
struct CliRun {
    int status = -1;
    std::string out;
    std::string err;
};

// The result goes to execv as it is, without a search of PATH, so a wrong folder shows up as
// status 127 in every run.
std::filesystem::path cli_path() {
    const char* binary_dir = std::getenv("HALVO_BINARY_DIR");
    return std::filesystem::path(binary_dir ? binary_dir : ".") / "bin" / "halvo-cli";
}

// fork + exec with standard output and error sent to files; `env` entries are added to the
// child's environment.
CliRun run_cli(const TempDir& scratch, std::vector<std::string> args, std::vector<std::string> env = {}) {
    // The counter lives as long as the test process, so several runs in one scratch folder get
    // their own pairs: out1 and err1, then out2 and err2.
    static int counter = 0;
    auto out_path = scratch / ("out" + std::to_string(++counter));
    auto err_path = scratch / ("err" + std::to_string(counter));
    std::string program = cli_path().string();
    // By convention argv[0] is the program itself. It is inserted before the pointers below are
    // taken, because an insertion moves the strings.
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    // These pointers lead into the strings of `args`, which must not change from here until execv.
    // The null pointer added after them marks the end of the list.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Added last, so it wins over a value for the same name from the caller. Tests compare
    // standard error byte for byte, and extra lines there would fail them.
    env.push_back("HALVO_DEV_LOG=0");
    // The argument list and paths are ready before the fork, leaving the child little to do but
    // redirect its output and start the program.
    pid_t pid = fork();
    if (pid == 0) {
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // putenv keeps the pointer and makes no copy; the strings in `env` live until execv
        // replaces the process. As this happens in the child, the test's own environment stays as
        // it was.
        for (auto& e : env) ::putenv(e.data());
        ::execv(program.c_str(), argv.data());
        // Reached only when execv failed. _exit skips the exit handlers and buffered output
        // inherited from the test process, which would otherwise run or appear twice.
        _exit(127);
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    CliRun run;
    // WEXITSTATUS means something only after a normal exit, hence the check first.
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    // The files are read after waitpid has returned, when the program has written all it will
    // write.
    run.out = testing::read_file(out_path);
    run.err = testing::read_file(err_path);
    return run;
}

// The theme and provider differ from those of a fresh data folder, so a first set_config reports
// both as changed. The database path is relative and ends up below the data folder, at
// `.halvo/index.db`.
json config_with(const std::string& notes_dir) {
    return json{{"notesDir", notes_dir}, {"dbPath", ".halvo/index.db"}, {"ui", {{"theme", "light"}, {"activeProvider", "acp"}}}};
}

// Each step is a process of its own, so what one run sets can reach the next only through the
// files in the data folder.
TEST(HalvoCli, SetGetAndIsConfiguredRoundTripThroughTheDataFolder) {
    TempDir scratch;
    TempDir data;
    std::string dir = data.path().string();

    CliRun before = run_cli(scratch, {"--data-dir", dir, "is_configured"});
    EXPECT_EQ(before.status, 0) << before.err;
    EXPECT_EQ(before.out, "false\n");

    std::string vault = (data / "vault").string();
    CliRun set = run_cli(scratch, {"--data-dir", dir, "set_config", json{{"config", config_with(vault)}}.dump()});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, "null\n");
    // Events in order: the theme changed, then the configuration, then the provider.
    EXPECT_EQ(set.err,
              "event theme_changed {\"theme\":\"light\",\"customColors\":null}\n"
              "event config_changed {}\n"
              "event provider_changed {\"provider\":\"acp\",\"model\":null,\"providerChanged\":true}\n");
    // The folder did not exist before; set_config made it.
    EXPECT_TRUE(std::filesystem::is_directory(data / "vault"));

    CliRun get = run_cli(scratch, {"--data-dir", dir, "get_config"});
    ASSERT_EQ(get.status, 0) << get.err;
    auto got = json::parse(get.out);
    EXPECT_EQ(got["notesDir"], vault);
    EXPECT_EQ(got["ui"]["theme"], "light");
    EXPECT_EQ(got["telegram"]["enabled"], false) << "sections left out take their defaults";
    // A command that only reads announces no event.
    EXPECT_EQ(get.err, "");

    // The arguments are spelled out here and left out in the first call; both forms are accepted.
    CliRun after = run_cli(scratch, {"--data-dir", dir, "is_configured", "{}"});
    EXPECT_EQ(after.out, "true\n");

    // Saving the same configuration again still announces config_changed, but no theme event, and
    // providerChanged turns false.
    CliRun again = run_cli(scratch, {"--data-dir", dir, "set_config", json{{"config", config_with(vault)}}.dump()});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err,
              "event config_changed {}\n"
              "event provider_changed {\"provider\":\"acp\",\"model\":null,\"providerChanged\":false}\n");
}

// The first command on a fresh data folder leaves the index database migrated to the latest
// schema, as the sqlite3 tool reads it.
TEST(HalvoCli, AFreshDataFolderGetsAMigratedIndex) {
    // No configuration is written here, so the index appears at its default place even though the
    // command only asks a question.
    TempDir scratch;
    TempDir data;
    CliRun run = run_cli(scratch, {"--data-dir", data.path().string(), "is_configured"});
    ASSERT_EQ(run.status, 0) << run.err;
    auto db = data / ".halvo" / "index.db";
    ASSERT_TRUE(std::filesystem::exists(db));
    ProcessSpec spec;
    // A bare name is looked up on PATH, so the machine that runs the tests needs the sqlite3
    // shell.
    spec.program = "sqlite3";
    spec.args = {db.string(), "SELECT max(version) FROM schema_version"};
    ASSERT_OK_AND_ASSIGN(auto output, run_process(spec));
    EXPECT_TRUE(output.status.success()) << output.standard_error;
    // The number is the highest schema version, so a new migration has to raise it here.
    EXPECT_EQ(output.standard_output, "11\n");
}

// Runs the shell with `input` on its standard input. Only a failure to run it is reported here;
// the exit status is left to the caller.
ProcessOutput stock_shell(const std::vector<std::string>& args, std::string_view input = {}) {
    ProcessSpec spec;
    spec.program = "sqlite3";
    spec.args = args;
    auto run = run_process(spec, input);
    // The message is evaluated only when the expectation fails, so error() isn't called on a good
    // result.
    EXPECT_TRUE(run.ok()) << run.error().to_string();
    // After a failed start the caller gets an empty output, and the test goes on to its own
    // checks.
    return run.ok() ? std::move(run).release_value() : ProcessOutput{};
}

// What a user, a backup script or a recovery does with the stock sqlite3 shell to an index the
// program synchronised from a vault with a Cyrillic title and a link to it: each works, and the
// program serves the file afterwards (and a copy made through .dump).
TEST(HalvoCli, TheStockShellChecksVacuumsDumpsAndWritesASyncedIndex) {
    TempDir scratch;
    TempDir data;
    const std::string dir = data.path().string();
    testing::write_file(data / "vault" / "Заметки о чае.md", "Про чай.\n");
    // The link differs from the file name in case and carries a heading after `#`. It counts as a
    // backlink only if Cyrillic case is folded and the heading is dropped, which SQLite's built-in
    // ASCII-only lower() could not do.
    testing::write_file(data / "vault" / "Index.md", "- [[ЗАМЕТКИ О ЧАЕ#Сорта]]\n");
    // The notes are in the vault before the program first sees it, and sync then reads them into
    // the index.
    ASSERT_EQ(run_cli(scratch, {"--data-dir", dir, "set_config",
                                json{{"config", config_with((data / "vault").string())}}.dump()})
                  .status,
              0);
    CliRun synced = run_cli(scratch, {"--data-dir", dir, "sync"});
    ASSERT_EQ(synced.status, 0) << synced.err;
    const std::string db = (data / ".halvo" / "index.db").string();
    // Puts content and number of backlinks into one string, such as `Заметки О Чае <- 1`, or
    // returns the error text when the command fails. One comparison thus covers both outcomes.
    const auto page_of = [&](const std::string& title) {
        CliRun run = run_cli(scratch, {"--data-dir", dir, "get_page", json{{"title", title}}.dump()});
        if (run.status != 0) return run.err;
        const json reply = json::parse(run.out);
        return reply["page"]["content"].get<std::string>() + " <- " + std::to_string(reply["backlinks"].size());
    };
    // Sorted by the joined text, so two databases compare equal whatever order their objects were
    // created in.
    const auto objects = [&](const std::string& file) {
        return stock_shell({file, "SELECT type || ' ' || name FROM sqlite_master ORDER BY 1"}).standard_output;
    };
    // The title comes from the file name, each word capitalised.
    ASSERT_EQ(page_of("заметки о чае"), "Заметки О Чае <- 1");

    const std::string copy = (scratch / "copy.db").string();
    std::filesystem::copy_file(db, copy);
    // Committed changes may still sit in the write-ahead log, and a copy of the main file alone
    // would lack them. SQLite finds the log by name, so the copy needs the same `-wal` ending.
    if (std::filesystem::exists(db + "-wal")) std::filesystem::copy_file(db + "-wal", copy + "-wal");
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // The cases build on each other: the copy is checked after its VACUUM. The updates write back
    // the same values, yet changes() still counts the rows: 2 pages for the two files, 1 link.
    // They also fire the triggers for those columns, so a trigger calling a function that only the
    // program registers would fail in the stock shell.
    const Case cases[] = {
        {{db, "PRAGMA integrity_check"}, "ok\n"},
        {{copy, "VACUUM"}, ""},
        {{copy, "PRAGMA integrity_check"}, "ok\n"},
        {{db, "UPDATE blocks SET content=content WHERE is_page=1; SELECT changes()"}, "2\n"},
        {{db, "UPDATE links SET target_title=target_title; SELECT changes()"}, "1\n"},
    };
    // Standard error must be empty too, since the shell can print a complaint there while its
    // output looks right.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const auto run = stock_shell(c.args);
        EXPECT_TRUE(run.status.success());
        EXPECT_EQ(run.standard_error, "");
        EXPECT_EQ(run.standard_output, c.out);
    }

    // A copy through .dump has every table, index and trigger, and the program serves it.
    const auto dump = stock_shell({db, ".dump"});
    ASSERT_TRUE(dump.status.success()) << dump.standard_error;
    const std::string restored = (scratch / "restored.db").string();
    // The dump is plain SQL, so feeding it to the shell on a new file rebuilds the database. It
    // was taken before the rename below, and so keeps the old title.
    const auto load = stock_shell({restored}, dump.standard_output);
    EXPECT_TRUE(load.status.success());
    EXPECT_EQ(load.standard_error, "");
    EXPECT_EQ(objects(restored), objects(db));

    // A title the shell changed is found by its new title only, once the program opens the file.
    const auto renamed = stock_shell({db, "UPDATE blocks SET content='Чайные записи' WHERE content='Заметки О Чае'"});
    EXPECT_TRUE(renamed.status.success()) << renamed.standard_error;
    // The count falls to 0 because the link in Index.md still names the old title.
    EXPECT_EQ(page_of("ЧАЙНЫЕ ЗАПИСИ"), "Чайные записи <- 0");
    EXPECT_EQ(page_of("Заметки о чае"), "page not found: Заметки о чае\n");

    // The log and shared-memory files belong to the database about to be replaced. Left in place,
    // they could be applied to the restored file and damage it. Removing a file that isn't there
    // is no error.
    std::filesystem::remove(db + "-wal");
    std::filesystem::remove(db + "-shm");
    std::filesystem::copy_file(restored, db, std::filesystem::copy_options::overwrite_existing);
    // The restored file brings back the old title, and with it the backlink.
    EXPECT_EQ(page_of("ЗАМЕТКИ О ЧАЕ"), "Заметки О Чае <- 1");
}

TEST(HalvoCli, ErrorsGoToStandardErrorWithStatusOne) {
    TempDir scratch;
    TempDir data;
    std::string dir = data.path().string();
    struct Case {
        std::vector<std::string> args;
        const char* err;
    };
    // Names are case-sensitive, so `Get_config` is unknown. Arguments that aren't JSON are
    // reported as a missing key, not as a parse error, and a version of blanks counts as none.
    const Case cases[] = {
        {{"Get_config"}, "Command Get_config not found\n"},
        {{"open_settings"}, "Command open_settings not found\n"},
        {{"set_config", R"({"config":{"dbPath":"x"}})"},
         "invalid args `config` for command `set_config`: missing field `notesDir`\n"},
        {{"set_config", "not json"}, "invalid args `config` for command `set_config`: command set_config missing required key config\n"},
        {{"mark_changelog_seen", R"({"version":"  "})"}, "version is required\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        std::vector<std::string> args = {"--data-dir", dir};
        args.insert(args.end(), c.args.begin(), c.args.end());
        CliRun run = run_cli(scratch, args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
    }
    // Neither of the refused set_config calls left a configuration behind.
    EXPECT_FALSE(std::filesystem::exists(data / ".halvo.json"));
    // An option without its value is a usage error with status 2, unlike the failing commands
    // above with 1.
    CliRun usage = run_cli(scratch, {"--data-dir"});
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.err, "usage: halvo-cli [--data-dir DIR] COMMAND [JSON-ARGS]\n"
                         "       halvo-cli [--data-dir DIR] --sidecar [--telegram] [--capture-bridge]\n"
                         "       halvo-cli [--data-dir DIR] --capture-bridge\n");
}

// A page gets only an error's outermost text; a person at the terminal gets why it failed too.
TEST(HalvoCli, AFailingCommandPrintsItsCause) {
    TempDir scratch;
    TempDir data;
    // Bound but not listening: a connection to it is refused at once.
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The zeroed structure leaves the port at 0, so bind picks a free one, and getsockname then
    // writes the real port back into `address`.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    // The port is held in network byte order and must be converted before it is printed.
    const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/registry.json";
    CliRun run = run_cli(scratch, {"--data-dir", data.path().string(), "list_acp_registry_agents", R"({"refresh": true})"},
                         {"HALVO_ACP_REGISTRY_URL=" + url});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // The outer text comes first and its cause after the colon. Only the start is compared, so
    // whatever follows the cause may vary.
    EXPECT_TRUE(run.err.starts_with("fetching ACP registry: Couldn't connect to server")) << run.err;
    EXPECT_TRUE(run.err.ends_with("\n")) << run.err;
}

// A name that is no command is answered as such also while the application owns the vault; a
// command that needs the vault is refused then.
TEST(HalvoCli, AnUnknownCommandIsNamedWhileTheVaultIsOwned) {
    TempDir scratch;
    TempDir data;
    // Written directly, not through set_config, so the program hasn't run yet when the lock is
    // taken.
    testing::write_file(data / ".halvo.json", config_with((data / "vault").string()).dump());
    // The refusal quotes this text word for word, so the last case below must change along with
    // it.
    testing::write_file(data / "vault" / ".halvo" / "owner.lock", R"({"owner":"desktop","pid":1})");
    // flock belongs to this open of the file, so the program's own open conflicts with it. `lock`
    // holds it until the test ends, through all the runs below.
    UniqueFd lock(::open((data / "vault" / ".halvo" / "owner.lock").c_str(), O_RDWR | O_CLOEXEC));
    // LOCK_NB makes a lock held elsewhere fail the test at once, where a plain LOCK_EX would hang.
    ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    struct Case {
        const char* command;
        std::string err;
    };
    // The unknown names must get the same answer as without an owner, which shows that the name is
    // checked before the vault is claimed.
    const Case cases[] = {
        {"open_settings", "Command open_settings not found\n"},
        {"no_such_command", "Command no_such_command not found\n"},
        {"sync", "Failed to start Halvo because the vault is in use: vault is already owned by another Halvo process "
                 "({\"owner\":\"desktop\",\"pid\":1})\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        CliRun run = run_cli(scratch, {"--data-dir", data.path().string(), c.command});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
    }
}

TEST(HalvoCli, ACorruptConfigurationFallsBackToDefaultsAndIsKeptAside) {
    TempDir scratch;
    TempDir data;
    testing::write_file(data / ".halvo.json", "{ not json");
    CliRun get = run_cli(scratch, {"--data-dir", data.path().string(), "get_config"});
    ASSERT_EQ(get.status, 0) << get.err;
    // This is the default folder, not a value read from the broken file.
    EXPECT_EQ(json::parse(get.out)["notesDir"], "./notes");
    // The end of the kept file's name isn't known in advance, so the folder is searched for the
    // fixed beginning.
    bool kept = false;
    for (const auto& entry : std::filesystem::directory_iterator(data.path()))
        kept |= entry.path().filename().string().starts_with(".halvo.json.corrupt-");
    EXPECT_TRUE(kept);
    EXPECT_EQ(testing::read_file(data / ".halvo.json"), "{ not json") << "nothing overwrote the file";
}

TEST(HalvoCli, SetConfigRefusesAnOpenRouterModelWithoutTools) {
    TempDir scratch;
    TempDir data;
    testing::LocalServer local;
    // The server plays the provider: the first address lists the model, the second its endpoints.
    // The one endpoint supports only `temperature`, and the absence of `tools` is what the refusal
    // rests on.
    local.server().Get("/api/v1/models", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"data":[{"id":"acme/plain"}]})", "application/json");
    });
    local.server().Get("/api/v1/models/acme/plain/endpoints", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"data":{"endpoints":[{"name":"A","supported_parameters":["temperature"]}]}})", "application/json");
    });
    json config = config_with((data / "vault").string());
    // json::array makes the outer level a list, here with a single provider object in it.
    config["providers"] = json::array({{{"kind", "openrouter-api"}, {"apiKey", "sk-or"}, {"model", "acme/plain"}}});
    // The base address leads the program to the server above, so no request reaches the real
    // service.
    CliRun set = run_cli(scratch, {"--data-dir", data.path().string(), "set_config", json{{"config", config}}.dump()},
                      {"HALVO_OPENROUTER_BASE_URL=" + local.base_url()});
    EXPECT_EQ(set.status, 1);
    EXPECT_EQ(set.err, "This model/provider does not support tools, so Halvo cannot safely update notes with it.\n");
    // The model is checked before anything is saved, so the refusal leaves no configuration file.
    EXPECT_FALSE(std::filesystem::exists(data / ".halvo.json"));
}

// The secret and Telegram commands, headless. With a passphrase the secrets file is made in the
// data folder given, at the full work factor.
TEST(HalvoCli, SecretCommandsKeepTheSecretsFileInTheDataFolder) {
    TempDir scratch;
    TempDir data;
    const std::string dir = data.path().string();
    // Each command is a new process that has to unlock the secrets file again, so every run needs
    // the same passphrase.
    const std::vector<std::string> env = {"HALVO_SECRETS_PASSPHRASE=cli passphrase"};
    auto run = [&](const std::string& command, const std::string& args = "{}") {
        return run_cli(scratch, {"--data-dir", dir, command, args}, env);
    };
    struct Step {
        const char* command;
        const char* args;
        const char* out;
    };
    // The order matters: each status is asked after its key or token was set, and the last answer
    // shows openaiKeyPresent as true because of the first step. The Groq key is never set and
    // stays false.
    const Step steps[] = {
        {"set_openai_transcription_api_key", R"({"key":"sk-cli"})", "null\n"},
        {"get_openai_transcription_key_status", "{}", "{\"hasKey\":true}\n"},
        {"set_telegram_bot_token", R"({"token":"123:abc"})", "null\n"},
        {"get_telegram_bot_token_status", "{}", "{\"hasToken\":true,\"source\":\"age\"}\n"},
        {"get_transcription_status", "{}",
         "{\"groqKeyPresent\":false,\"groqModel\":\"whisper-large-v3-turbo\",\"localAvailable\":false,"
         "\"localModelId\":\"base.en\",\"mode\":\"local_whisper\",\"openaiKeyPresent\":true,"
         "\"openaiModel\":\"gpt-4o-mini-transcribe\"}\n"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.command);
        CliRun result = run(step.command, step.args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, step.out);
    }
    const std::string file = testing::read_file(data / ".halvo.secrets.age");
    // An age file starts with its version line, followed by the stanza for the passphrase.
    EXPECT_TRUE(file.starts_with("age-encryption.org/v1\n-> scrypt "));
    // The scrypt stanza ends in the work factor as a power of two: 18 means 2^18, or 262144. The
    // search stops at the `---` line that closes the header, since the encrypted bytes after it
    // could hold the same characters by chance.
    EXPECT_NE(file.substr(0, file.find("\n---")).find(" 18\n"), std::string::npos);
    // Only the owner may read or write the file; the comparison is exact, so any further bit
    // fails.
    EXPECT_EQ(std::filesystem::status(data / ".halvo.secrets.age").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Saving the token also sets a flag in the plain configuration, next to the encrypted file.
    EXPECT_TRUE(json::parse(testing::read_file(data / ".halvo.json"))["telegram"]["hasSavedToken"]);
}

TEST(HalvoCli, EverySecretAndTelegramCommandIsReachable) {
    // The file back end without a passphrase: reads find nothing, writes fail at once.
    TempDir scratch;
    TempDir data;
    // Choosing the age back end keeps the test away from any other secret store on the machine.
    const std::vector<std::string> env = {"HALVO_SECRET_BACKEND=age"};
    const std::string passphrase_text =
        "age secret backend requires HALVO_SECRETS_PASSPHRASE to be set for non-interactive unlock\n";
    struct Step {
        const char* command;
        const char* args;
        int status;
        const char* out;
        std::string err;
    };
    // The status commands succeed and report nothing stored; here the Telegram answer has no
    // `source`, which appears once a token is saved. Clearing fails like setting, even with
    // nothing to clear. Unlinking the chat and clearing the bot's memory succeed without the
    // passphrase.
    const Step steps[] = {
        {"get_telegram_bot_token_status", "{}", 0, "{\"hasToken\":false}\n", ""},
        {"set_telegram_bot_token", R"({"token":"t"})", 1, "", passphrase_text},
        {"clear_telegram_bot_token", "{}", 1, "", passphrase_text},
        {"get_groq_transcription_key_status", "{}", 0, "{\"hasKey\":false}\n", ""},
        {"set_groq_transcription_api_key", R"({"key":"k"})", 1, "", passphrase_text},
        {"clear_groq_transcription_api_key", "{}", 1, "", passphrase_text},
        {"clear_openai_transcription_api_key", "{}", 1, "", passphrase_text},
        {"unlink_telegram_chat", "{}", 0, "null\n", ""},
        {"clear_telegram_bot_memory", "{}", 0, "null\n", ""},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.command);
        CliRun result = run_cli(scratch, {"--data-dir", data.path().string(), step.command, step.args}, env);
        EXPECT_EQ(result.status, step.status);
        EXPECT_EQ(result.out, step.out);
        EXPECT_EQ(result.err, step.err);
    }
    CliRun code = run_cli(scratch, {"--data-dir", data.path().string(), "generate_telegram_link_code"}, env);
    EXPECT_EQ(code.status, 0) << code.err;
    // Two quotes, eight characters and the line feed make 11.
    EXPECT_EQ(code.out.size(), 11u) << code.out;  // "ABCD1234" and a line feed
    // Making a link code turns Telegram on in the saved configuration, where the default is off,
    // and it needs no passphrase.
    EXPECT_TRUE(json::parse(testing::read_file(data / ".halvo.json"))["telegram"]["enabled"]);
}

}  // namespace
}  // namespace halvo
