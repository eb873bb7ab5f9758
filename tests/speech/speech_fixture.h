// A configured application for the speech commands: AppState over a temporary data folder, the
// secrets in an age file with a cheap work factor, and the speech, key and status commands.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "commands/command_table.h"
#include "commands/command_test_support.h"
#include "commands/integration_key_commands.h"
#include "commands/speech_commands.h"
#include "commands/telegram_link_commands.h"
#include "config/config_file.h"
#include "secure_storage/age_format.h"
#include "secure_storage/age_test_seam.h"
#include "secure_storage/secret_env.h"
#include "secure_storage/secret_store.h"
#include "state/app_state.h"
#include "support/test_support.h"

namespace halvo::testing {

// The data folder, the secrets and AppState, without the command table.
struct SpeechEnv {
    SpeechEnv() {
        // The work factor is global to the process, which is why the destructor puts the default
        // back. In age it is the base-2 logarithm of the scrypt cost, so 10 means 1024.
        set_age_write_work_factor_for_tests(10);
        env.set("HALVO_SECRETS_FILE", (dir / ".halvo.secrets.age").string());
        env.set("HALVO_SECRET_BACKEND", "age");
        env.set("HALVO_SECRETS_PASSPHRASE", "test passphrase");
        // Values inherited from the developer's shell would redirect downloads and uploads, so
        // these start unset and a test sets the ones it needs.
        for (const char* name : {"HALVO_SPEECH_MODEL_BASE_URL", "HALVO_SPEECH_MODEL_SHA1",
                                 "HALVO_OPENAI_TRANSCRIPTION_BASE_URL", "HALVO_GROQ_TRANSCRIPTION_BASE_URL"})
            env.unset(name);
        HalvoConfig config = default_config();
        config.notesDir = (dir / "vault").string();
        state = std::make_shared<AppState>(dir / ".halvo.json", dir.path(), DbConnection{}, config);
    }
    ~SpeechEnv() { set_age_write_work_factor_for_tests(k_age_default_work_factor); }

    // Changes go through normalize_config before they replace the live configuration, so a test
    // sees the normalised value and not always the one it wrote.
    void configure(const std::function<void(UiPreferences&)>& change) {
        HalvoConfig config = MUST(state->copy_config());
        change(config.ui);
        MUST(state->config.replace(normalize_config(config)));
    }
    void set_mode(SpeechTranscriptionMode mode) {
        configure([mode](UiPreferences& ui) { ui.speechTranscriptionMode = mode; });
    }
    std::filesystem::path models() const { return dir / "models"; }

    // Members are destroyed in reverse order: the state goes first and the folder that holds its
    // files last.
    TempDir dir;
    ScopedEnv env;
    std::shared_ptr<AppState> state;
};

// The base is built first, so the state already exists when it is handed to the app. Both hold the
// same AppState, so a later configure or set_mode reaches the commands without registering
// anything again.
struct SpeechFixture : SpeechEnv {
    SpeechFixture() {
        t.app->states().manage(state);
        register_speech_commands(table);
        register_integration_key_commands(table);
        register_telegram_link_commands(table);  // get_transcription_status
    }

    Answer call(const std::string& command, const std::string& payload = "{}") { return t.call(table, command, payload); }

    TestApp t;
    CommandTable table;
};

}  // namespace halvo::testing
