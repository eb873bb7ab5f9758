// A configured application for the secret and Telegram commands: AppState over a temporary data
// folder, TelegramBridgeState, the commands of those files, and a poll-task spawner that records
// every start and abort. The secret store serves from the back end the test picks.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commands/command_table.h"
#include "commands/command_test_support.h"
#include "commands/integration_key_commands.h"
#include "commands/telegram_link_commands.h"
#include "config/config_file.h"
#include "http/http_client.h"
#include "secure_storage/secret_backend.h"
#include "secure_storage/secret_env.h"
#include "secure_storage/secret_store.h"
#include "state/app_state.h"
#include "state/managed_state.h"
#include "telegram/bot_api.h"
#include "telegram/telegram_bridge.h"

namespace halvo::testing {

// Takes the place of a real poll task: it keeps what it was started with and notes the abort.
// Nothing runs behind it, so wait() returns at once. The flag is atomic because commands may abort
// from another thread than the one reading it.
struct RecordedPollTask final : TelegramPollTask {
    std::string token;
    std::string user_agent;
    std::atomic<bool> aborted{false};
    void abort() override { aborted = true; }
    void wait() override {}
};

struct SecretCommandFixture {
    explicit SecretCommandFixture(SecretBackend backend) : backend(backend) {
        // The work factor is set outside this object and outlasts it, so the destructor has to put
        // the default back.
        set_age_write_work_factor_for_tests(10);
        // Both variables are cleared so that a token in the developer's own environment cannot
        // start a bridge; a test that wants one sets it after construction.
        env.unset("HALVO_TELEGRAM_BOT_TOKEN");
        env.unset("TELEGRAM_BOT_TOKEN");
        env.set("HALVO_SECRETS_FILE", secrets_path().string());
        if (backend == SecretBackend::Age) {
            env.set("HALVO_SECRET_BACKEND", "age");
            env.set("HALVO_SECRETS_PASSPHRASE", "test passphrase");
        } else {
            env.set("HALVO_SECRET_BACKEND", "keychain");
            env.unset("HALVO_SECRETS_PASSPHRASE");
        }
        HalvoConfig config = default_config();
        config.notesDir = (dir / "vault").string();
        // The connection is left empty because these commands work on the configuration and the
        // secrets. The config path given here is the one saved_config() reads.
        state = std::make_shared<AppState>(dir / ".halvo.json", dir.path(), DbConnection{}, config);
        t.app->states().manage(state);
        t.app->states().manage(bridge);
        fill_telegram_hooks(t.app);
        // Assigned after fill_telegram_hooks so that the recorder is the hook in force. It returns
        // the same object that it records, which lets tests compare pointers with running() and
        // see aborts. The lock is needed because commands may run on several threads at once.
        // Capturing this ties the hook to the fixture's lifetime.
        t.app->hooks().spawn_telegram_poll_task = [this](const TelegramBotApi& api) {
            auto task = std::make_shared<RecordedPollTask>();
            task->token = api.token();
            task->user_agent = api.client().options().user_agent;
            std::lock_guard lock(mutex);
            spawned.push_back(task);
            return std::shared_ptr<TelegramPollTask>(task);
        };
        register_integration_key_commands(table);
        register_telegram_link_commands(table);
    }
    ~SecretCommandFixture() {
        // Keychain items outlive the test otherwise; the file goes with the folder.
        if (backend == SecretBackend::Keychain) {
            // Results are dropped because a test may never have stored the item. The destructor
            // body runs before the members go, so env still selects the keychain here.
            for (const char* name : {"openai_api_key", "groq_api_key"}) (void)delete_secret("speech", name);
            (void)delete_secret("telegram", "bot_token");
        }
        set_age_write_work_factor_for_tests(k_age_default_work_factor);
    }

    std::filesystem::path secrets_path() const { return dir / ".halvo.secrets.age"; }
    Answer call(const std::string& command, const std::string& payload = "{}") { return t.call(table, command, payload); }
    // The configuration in memory; saved_config() reads the file instead. Comparing the two shows
    // whether a command updated both.
    HalvoConfig config() { return MUST(state->copy_config()); }
    HalvoConfig saved_config() { return MUST(load_config(dir / ".halvo.json")); }
    // Returns a copy made under the lock, so callers can walk the list without holding the mutex.
    std::vector<std::shared_ptr<RecordedPollTask>> tasks() {
        std::lock_guard lock(mutex);
        return spawned;
    }
    // The task the bridge holds now, if any.
    std::shared_ptr<TelegramPollTask> running() { return MUST(bridge->task.copy()); }

    SecretBackend backend;
    TempDir dir;
    ScopedEnv env;
    TestApp t;
    std::shared_ptr<AppState> state;
    std::shared_ptr<TelegramBridgeState> bridge = std::make_shared<TelegramBridgeState>();
    CommandTable table;
    std::mutex mutex;
    std::vector<std::shared_ptr<RecordedPollTask>> spawned;
};

}  // namespace halvo::testing
