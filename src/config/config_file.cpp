/*
 * Loads, repairs and writes the configuration file. Loading goes from bytes through a UTF-8 check
 * and the JSON reader to normalize_config, and writes the result back when it differs from what
 * was read. Writing normalises again, so a record from any caller reaches the disk in normal form.
 * The mutex inside write_config_json is the only state shared between calls here.
 */
#include "config/config_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config_json.h"
#include "core/read_file.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "core/write_atomic.h"
#include "provider_runtime/provider_descriptor.h"

namespace halvo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_obsolete_kind = "chatgpt-oauth";
constexpr std::string_view k_codex_kind = "codex";
// The file holds API keys: owner only.
constexpr mode_t k_config_file_mode = 0600;

// The values normalize_telegram accepts for botProvider, compared exactly, letter case included.
const std::string_view k_bot_providers[] = {"openai-api", "halvo-cloud", "anthropic-api", "openrouter-api"};

// Gives no value both when the table has no codex descriptor and when that descriptor has no
// default model.
std::optional<std::string> codex_default_model() {
    const auto* codex = find_provider_descriptor(k_codex_kind);
    return codex ? codex->defaultModel : std::nullopt;
}

// Entries are matched by kind alone, and an existing one only has an absent model filled in. A
// built-in provider the user has disabled therefore counts as present and stays disabled instead
// of being added again.
void add_builtin_providers(HalvoConfig& config) {
    for (auto& builtin : builtin_provider_configs()) {
        auto it = std::find_if(config.providers.begin(), config.providers.end(),
                               [&](const ProviderConfig& p) { return p.kind == builtin.kind; });
        if (it == config.providers.end())
            config.providers.push_back(std::move(builtin));
        else if (!it->model)
            it->model = builtin.model;
    }
}

void replace_obsolete_kind(HalvoConfig& config) {
    auto is_obsolete = [](const ProviderConfig& p) { return p.kind == k_obsolete_kind; };
    if (std::none_of(config.providers.begin(), config.providers.end(), is_obsolete)) return;
    std::erase_if(config.providers, is_obsolete);
    // With another provider active, removing the obsolete entries is enough: no codex entry is
    // added and the selection stays as it is.
    if (config.ui.activeProvider != k_obsolete_kind) return;

    auto is_codex = [](const ProviderConfig& p) { return p.kind == k_codex_kind; };
    // A disabled codex entry counts as present here, so it is neither duplicated nor switched on.
    if (std::none_of(config.providers.begin(), config.providers.end(), is_codex)) {
        ProviderConfig codex;
        codex.kind = std::string(k_codex_kind);
        codex.model = codex_default_model();
        config.providers.push_back(std::move(codex));
    }
    // Only an enabled entry may supply the active model. If the sole codex entry is disabled with
    // model X, the search ends without a match and the descriptor's default model is used instead
    // of X.
    auto enabled_codex = std::find_if(config.providers.begin(), config.providers.end(),
                                      [&](const ProviderConfig& p) { return is_codex(p) && p.enabled; });
    std::optional<std::string> model;
    if (enabled_codex != config.providers.end() && enabled_codex->model)
        model = enabled_codex->model;
    else
        model = codex_default_model();
    config.ui.activeProvider = std::string(k_codex_kind);
    config.ui.activeModel = std::move(model);
}

void normalize_telegram(TelegramIntegrationConfig& telegram) {
    if (telegram.botProvider &&
        std::find(std::begin(k_bot_providers), std::end(k_bot_providers), *telegram.botProvider) == std::end(k_bot_providers))
        telegram.botProvider.reset();

    // The link needs both ids: a user id without a chat id clears both, along with the summary,
    // session, turns and count that belong to that chat. The token, the pending code and
    // pollOffset are kept, so a new link can still be completed.
    if (!telegram.linkedUserId || !telegram.linkedChatId) {
        telegram.linkedUserId.reset();
        telegram.linkedChatId.reset();
        telegram.rollingSummary.reset();
        telegram.activeHalvoSessionId.reset();
        telegram.recentTurns.clear();
        telegram.exchangeCount = 0;
    }

    // This only ever switches the bridge on; when one of the three values is absent, enabled keeps
    // what the file said.
    if (telegram.hasSavedToken && telegram.pendingLinkCodeHash && telegram.pendingLinkCodeExpiresAt)
        telegram.enabled = true;
}

std::optional<fs::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no size, and 16384 bytes are used then.
    std::string buffer(size > 0 ? size_t(size) : 16384, '\0');
    struct passwd entry {};
    struct passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry and reports that through a null found,
    // so both are checked. pw_dir points into buffer, and the returned path copies it before
    // buffer is freed.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return fs::path(found->pw_dir);
    return std::nullopt;
}

}  // namespace

Result<fs::path> default_app_data_dir() {
    constexpr std::string_view k_identifier = "app.halvo.desktop";
    // A relative XDG_DATA_HOME is invalid and is ignored, as the base-directory rules say.
    if (const char* data_home = std::getenv("XDG_DATA_HOME"); data_home && data_home[0] == '/')
        return fs::path(data_home) / k_identifier;
    auto home = home_dir();
    if (!home) return Error("could not determine the home folder");
    return *home / ".local" / "share" / k_identifier;
}

fs::path config_file_path(const fs::path& app_data_dir) { return app_data_dir / k_config_file_name; }

// The enabled member is not set, so it keeps the default of ProviderConfig.
std::vector<ProviderConfig> builtin_provider_configs() {
    std::vector<ProviderConfig> out;
    for (const auto& descriptor : provider_descriptor_list()) {
        if (!descriptor.defaultEnabled) continue;
        ProviderConfig provider;
        provider.kind = descriptor.kind;
        provider.model = descriptor.defaultModel;
        out.push_back(std::move(provider));
    }
    return out;
}

HalvoConfig default_config() {
    HalvoConfig config;
    config.notesDir = "./notes";
    config.dbPath = ".halvo/index.db";
    config.providers = builtin_provider_configs();
    return config;
}

// Works on a copy, which lets load_config compare the result with its input to see whether
// anything changed.
HalvoConfig normalize_config(const HalvoConfig& input) {
    HalvoConfig config = input;
    add_builtin_providers(config);
    replace_obsolete_kind(config);
    normalize_telegram(config.telegram);
    return config;
}

Result<HalvoConfig> load_config(const fs::path& path) {
    struct stat st {};
    // This covers any stat failure, not just a missing file. A file that exists but fails at a
    // later step returns an error instead, so its caller can tell the two apart.
    if (::stat(path.c_str(), &st) != 0) return normalize_config(default_config());

    std::string text = TRY(read_file_bytes(path));
    if (!is_valid_utf8(text)) return Error("stream did not contain valid UTF-8");
    HalvoConfig read = TRY(halvo_config_from_text(text));
    HalvoConfig normalized = normalize_config(read);
    // A file that still holds authentication values is left for start-up to move them into the
    // secret store first: a rewrite here would drop them.
    bool holds_auth_values = false;
    // Looks at the record as read, not the normalised one: normalising may drop a chatgpt-oauth
    // provider together with its authEnv, and the values would then go unnoticed. An empty authEnv
    // does not hold the rewrite back.
    for (const auto& provider : read.providers) holds_auth_values = holds_auth_values || (provider.authEnv && !provider.authEnv->empty());
    // Comparing first avoids a disk write on each load: once the file is in normal form,
    // normalising changes nothing. The record in memory is valid even if this write fails, and the
    // next load tries again.
    if (normalized != read && !holds_auth_values) (void)write_config_json(normalized, path);
    return normalized;
}

Result<void> write_config_json(const HalvoConfig& config, const fs::path& path) {
    // One write at a time, so the file ends with the record of the write that came last rather
    // than whichever rename happened to finish last.
    static std::mutex write_order;
    std::lock_guard serial(write_order);
    // A bare file name has an empty parent, meaning the working folder, so there is nothing to
    // create.
    if (fs::path folder = path.parent_path(); !folder.empty()) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return Error(std::strerror(ec.value()));
    }
    // Authentication values live in the secret store; the file lists their names only.
    HalvoConfig written = normalize_config(config);
    // Clears the local copy only; the caller's record keeps its values. The field table omits
    // authEnv when it is absent, so the key does not appear in the file at all.
    for (auto& provider : written.providers) provider.authEnv.reset();
    return write_atomic(path, write_config_pretty(written), k_config_file_mode);
}

}  // namespace halvo
