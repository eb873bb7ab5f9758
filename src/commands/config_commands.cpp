#include "commands/config_commands.h"

#include <filesystem>
#include <system_error>

#include "state/app_handle.h"
#include "attachment_sync/tables_vault.h"
#include "commands/command_table.h"
#include "commands/text_trim.h"
#include "config/config_file.h"
#include "config/config_json.h"
#include "config/config_update_lock.h"
#include "config/resolve_in_dir.h"
#include "core/json_reader.h"
#include "dev_log/dev_log.h"
#include "state/app_state.h"
#include "openrouter/openrouter_capabilities.h"
#include "provider_runtime/provider_descriptor.h"

namespace halvo {

namespace {

using ordered_json = nlohmann::ordered_json;

constexpr std::string_view k_fallback_openrouter_model = "moonshotai/kimi-k2.6";


// The claim on the new notes folder, taken before the save so that a vault another Halvo process
// owns is refused with the start-up's message and nothing is saved. None when the claim need not
// move: no claim is managed here, or the folder is the one already claimed (spelt otherwise).
Result<std::unique_ptr<VaultOwnershipLock>> claim_new_vault(const AppState& state, const std::filesystem::path& notes_dir,
                                                            const std::filesystem::path& before_dir) {
    if (!state.vault_claim) return std::unique_ptr<VaultOwnershipLock>();
    std::error_code ec;
    if (state.vault_claim->lock_path() && std::filesystem::equivalent(notes_dir, before_dir, ec))
        return std::unique_ptr<VaultOwnershipLock>();
    auto lock = acquire_vault_lock(notes_dir);
    if (!lock.ok()) return Error(std::string(k_vault_in_use_prefix) + lock.error().message());
    return lock;
}

Result<void> create_notes_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);  // 0777 less the umask
    if (ec) return Error(ec.message());
    return {};
}

bool qualifies_for_openrouter_check(const ProviderConfig& provider) {
    return provider.kind == "openrouter-api" && provider.enabled && provider.apiKey &&
           !trim_white_space(*provider.apiKey).empty();
}

OpenRouterCapabilityCheckRequest openrouter_request_for(const ProviderConfig& provider) {
    OpenRouterCapabilityCheckRequest request;
    if (provider.model) {
        request.model = *provider.model;
    } else {
        const ProviderRuntimeDescriptor* descriptor = find_provider_descriptor("openrouter-api");
        request.model = descriptor && descriptor->defaultModel ? *descriptor->defaultModel : std::string(k_fallback_openrouter_model);
    }
    request.apiKey = provider.apiKey;
    request.providerSlug = provider.openrouterProviderSlug;
    // Unset means fallbacks allowed, as the pages show it and as the check in Settings is asked;
    // passing it on unset would refuse at save time a provider the check in Settings accepted.
    request.allowFallbacks = provider.openrouterAllowFallbacks.value_or(true);
    return request;
}

// Every qualifying provider, in list order; the first refusal ends the check.
Result<void> check_openrouter_providers(const HalvoConfig& config) {
    for (const auto& provider : config.providers) {
        if (!qualifies_for_openrouter_check(provider)) continue;
        auto report = fetch_openrouter_model_capabilities(openrouter_request_for(provider));
        if (!report.ok()) return Error(report.error().message());
        if (!report->supportsTools) return Error(report->message);
    }
    return {};
}

bool string_maps_equal(const TextMap& a, const TextMap& b) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
        if (ia->first != ib->first || ia->second != ib->second) return false;
    return true;
}

bool theme_changed(const UiPreferences& before, const UiPreferences& after) {
    if (before.theme != after.theme) return true;
    if (before.customThemeColors.has_value() != after.customThemeColors.has_value()) return true;
    return before.customThemeColors && !string_maps_equal(*before.customThemeColors, *after.customThemeColors);
}

bool provider_changed(const HalvoConfig& before, const HalvoConfig& after) {
    if (before.ui.activeProvider != after.ui.activeProvider) return true;
    return provider_config_to_json(active_provider_config(before), before.ui.activeModel) !=
           provider_config_to_json(active_provider_config(after), after.ui.activeModel);
}

// Steps after the save: events, then the parts that follow the configuration. Only the tray
// hand-over can fail the command, and then the later steps are not done.
Result<void> apply_saved_config(AppHandle& app, const HalvoConfig& before, const HalvoConfig& after) {
    const AppHooks& hooks = app.hooks();
    if (theme_changed(before.ui, after.ui)) {
        ordered_json payload;
        payload["theme"] = after.ui.theme;
        payload["customColors"] = value_or_null(after.ui.customThemeColors);
        (void)emit_app_event(app, "theme_changed", payload);
    }
    (void)emit_config_changed(app);
    ordered_json provider;
    provider["provider"] = value_or_null(after.ui.activeProvider);
    provider["model"] = value_or_null(after.ui.activeModel);
    provider["providerChanged"] = provider_changed(before, after);
    (void)emit_app_event(app, "provider_changed", provider);

    if (after.ui.runInTray != before.ui.runInTray && hooks.apply_tray_setting)
        TRY(hooks.apply_tray_setting(after.ui.runInTray));
    if (after.telegram.enabled != before.telegram.enabled && hooks.start_telegram_bridge) hooks.start_telegram_bridge();
    if (!before.analytics.enabled && after.analytics.enabled && hooks.record_analytics_event)
        (void)hooks.record_analytics_event("analytics_enabled", std::nullopt);
    return {};
}

}  // namespace

Result<void> emit_config_changed(AppHandle& app) { return emit_app_event(app, "config_changed", ordered_json::object()); }

Result<bool> is_configured(const AppState& state) {
    return state.config.with([](const HalvoConfig& config) { return config.notesDir.starts_with('/'); });
}

std::optional<ProviderConfig> active_provider_config(const HalvoConfig& config) {
    if (!config.ui.activeProvider) return std::nullopt;
    for (const auto& provider : config.providers)
        if (provider.kind == *config.ui.activeProvider && provider.enabled) return provider;
    return std::nullopt;
}

std::string provider_config_to_json(const std::optional<ProviderConfig>& provider,
                                    const std::optional<std::string>& active_model) {
    if (!provider) return "";
    ordered_json out;
    out["kind"] = provider->kind;
    out["enabled"] = provider->enabled;
    out["model"] = value_or_null(active_model ? active_model : provider->model);
    out["serviceTier"] = value_or_null(provider->serviceTier);
    out["openrouterProviderSlug"] = value_or_null(provider->openrouterProviderSlug);
    out["openrouterAllowFallbacks"] = value_or_null(provider->openrouterAllowFallbacks);
    out["baseUrl"] = value_or_null(provider->baseUrl);
    out["command"] = value_or_null(provider->command);
    out["args"] = value_or_null(provider->args);
    out["installMode"] = value_or_null(provider->installMode);
    out["registryAgentId"] = value_or_null(provider->registryAgentId);
    out["managedVersion"] = value_or_null(provider->managedVersion);
    out["managedDistribution"] = value_or_null(provider->managedDistribution);
    out["agentId"] = value_or_null(provider->agentId);
    return dump_compact(out);
}

// All of it runs under the configuration-update lock, so a second set_config (here or in another
// process) cannot save its record between this one's save and its database swap. In this order:
// copy the record in force; normalise the new one; reset the bot's memory when
// its provider changed; create the notes folder; claim it when it is another vault; check
// OpenRouter providers; open the database; mark the attachment rows as the old vault's; save;
// install the connection; re-target the watcher; release the old vault's claim; release the lock;
// then events, tray, bot and consent (apply_saved_config). Nothing is saved when a step before the
// save fails.
Result<void> set_config(AppHandle& app, AppState& state, const HalvoConfig& config) {
    ConfigUpdateLock held = TRY(ConfigUpdateLock::acquire(state.config_path));
    HalvoConfig before = TRY(state.copy_config());
    HalvoConfig after = normalize_config(config);

    if (before.telegram.botProvider != after.telegram.botProvider) {
        after.telegram.activeHalvoSessionId.reset();
        after.telegram.exchangeCount = 0;
        after.telegram.recentTurns.clear();
    }

    std::filesystem::path notes_dir = resolve_in_dir(after.notesDir, state.app_data_dir);
    const std::filesystem::path before_dir = resolve_in_dir(before.notesDir, state.app_data_dir);
    TRY(create_notes_dir(notes_dir));
    std::unique_ptr<VaultOwnershipLock> new_claim = TRY(claim_new_vault(state, notes_dir, before_dir));
    TRY(check_openrouter_providers(after));

    const AppHooks& hooks = app.hooks();
    std::optional<DbConnection> connection;
    if (hooks.open_database) {
        auto opened = hooks.open_database(after, resolve_in_dir(after.dbPath, state.app_data_dir));
        if (!opened.ok()) return Error(opened.error().message());
        connection = std::move(opened).release_value();
    }

    // Attachment rows the index holds now were written for the folder in force: said before the
    // move, so that a synchronisation for the new folder does not take them for its own.
    if (notes_dir != before_dir && state.has_db()) {
        auto claimed = state.with_db([&](sqlite3& db) { return claim_attachment_tables(db, before_dir); });
        if (!claimed.ok())
            dev_log_write(LogLevel::Error, "config", "attachment_tables_claim_failed", {log_error_field(claimed.error())});
    }
    // On failure the new connection (if any) closes as `connection` goes away.
    TRY(save_config(state, after, held));
    if (connection) {
        auto installed = state.install_db(std::move(*connection));
        if (!installed.ok())
            dev_log_write(LogLevel::Error, "config", "database_install_failed", {log_error_field(installed.error())});
    }
    if (hooks.notes_dir_changed && notes_dir != before_dir) hooks.notes_dir_changed(notes_dir);
    // After the watcher moved: the old vault's writers are gone before its claim is.
    if (new_claim) state.vault_claim->replace(std::move(new_claim));

    // Released before the parts that follow the configuration run: restarting the bot may itself
    // save the configuration (clearing a saved-token flag with no token behind it).
    { ConfigUpdateLock released = std::move(held); }
    return apply_saved_config(app, before, after);
}

void register_config_commands(CommandTable& table) {
    table.add("get_config", CommandRun::Call, [](CommandInputs& in) -> Result<ordered_json> {
        auto state = TRY(in.state<AppState>("state"));
        HalvoConfig config = TRY(state->copy_config());
        return to_json(config);
    });
    table.add("is_configured", CommandRun::Call, [](CommandInputs& in) -> Result<ordered_json> {
        auto state = TRY(in.state<AppState>("state"));
        return TRY(is_configured(*state));
    });
    table.add("set_config", CommandRun::Call, [](CommandInputs& in) -> Result<ordered_json> {
        auto state = TRY(in.state<AppState>("state"));
        auto config = TRY(in.record<HalvoConfig>("config", halvo_config_from_node));
        TRY(set_config(in.app(), *state, config));
        return nullptr;
    });
}

}  // namespace halvo
