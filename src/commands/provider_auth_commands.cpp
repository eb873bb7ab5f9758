/*
 * Runs provider sign-in and sign-out by combining three places of state: the configuration, the
 * secret store and the sidecar. Each command that sends a request first passes check_in_app, then
 * settles the stored secrets and configuration where it changes them, and sends last, so a failure
 * on the way means the sidecar is not asked. The first provider of a kind is the one acted on, and
 * its identity key ties the configuration entry to its stored variables. Saved providers are
 * changed through update_provider_entry, while the preview commands work on a configuration handed
 * in by the caller and leave the saved one alone.
 */
#include "commands/provider_auth_commands.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "acp_installer/launch_spec.h"
#include "commands/command_answers.h"
#include "commands/command_table.h"
#include "commands/config_commands.h"
#include "config/config_json.h"
#include "config/resolve_in_dir.h"
#include "core/json_reader.h"
#include "provider_runtime/provider_descriptor.h"
#include "run_start/run_request.h"
#include "secure_storage/secret_store.h"
#include "sidecar/sidecar_supervisor.h"

namespace halvo {

namespace {

using Json = nlohmann::ordered_json;
using Variables = std::map<std::string, std::string>;

// Errors of this file answer their outermost text alone (`outermost`).

Result<void> check_in_app(std::string_view kind) {
    // A kind without a descriptor gets the same refusal as one whose descriptor names another
    // authentication mode.
    const ProviderRuntimeDescriptor* descriptor = find_provider_descriptor(kind);
    if (!descriptor || descriptor->authMode != ProviderAuthMode::InApp)
        return Error(fmt::format("Selected provider \"{}\" does not support in-app authentication.", kind));
    return {};
}

std::string resolved_notes_dir(const AppState& state, const HalvoConfig& config) {
    return resolve_in_dir(config.notesDir, state.app_data_dir).string();
}

// A missing configuration becomes an explicit JSON null, so the request still has its
// providerConfig key.
nlohmann::json provider_config_or_null(const std::optional<ProviderConfig>& config) {
    return config ? write_provider_config_json(*config) : nlohmann::json(nullptr);
}

// The request's keys are written in byte order (the map's own order).
Result<void> send_auth_request(std::string_view type, std::string_view kind, std::string_view notes_dir,
                               nlohmann::json provider_config, const std::optional<std::string>& origin,
                               const std::optional<std::string>& method_id = std::nullopt) {
    nlohmann::json request = nlohmann::json::object();
    // Left out altogether when there is no method, as in the prepare and disconnect requests,
    // whereas origin below is always present and null when unset.
    if (method_id) request["methodId"] = *method_id;
    request["notesDir"] = notes_dir;
    request["origin"] = value_or_null<nlohmann::json>(origin);
    request["provider"] = kind;
    request["providerConfig"] = std::move(provider_config);
    request["type"] = type;
    return outermost(send_sidecar_request(dump_compact(request)));
}

// Duplicates of a kind are allowed and the earliest wins: for kinds a, b, b a search for b gives
// 1. The index holds only for the configuration searched, so update_provider_entry searches again
// in the one it is given.
std::optional<size_t> first_of_kind(const HalvoConfig& config, std::string_view kind) {
    for (size_t i = 0; i < config.providers.size(); ++i)
        if (config.providers[i].kind == kind) return i;
    return std::nullopt;
}

// Applies `change` to the first provider of `kind` through update_config, provided it is still
// the configuration whose secrets were just handled (same identity key). Answers the entry as saved.
Result<ProviderConfig> update_provider_entry(AppState& state, std::string_view kind, const std::string& identity_key,
                                             const std::function<void(ProviderConfig&)>& change) {
    ProviderConfig updated;
    auto saved = update_config(state, [&](HalvoConfig& config) -> Result<void> {
        // The entry is looked up afresh because the configuration may have changed since the
        // caller copied it. If the provider is gone or its identity key differs, the secrets just
        // handled belong to another identity, and the error keeps their names off this entry.
        auto index = first_of_kind(config, kind);
        if (!index || provider_identity_key(config.providers[*index]) != identity_key)
            return Error(fmt::format("Provider \"{}\" changed while its authentication was being saved.", kind));
        change(config.providers[*index]);
        // Copied after the change and inside the callback, so the caller gets the entry as
        // update_config was handed it back, including edits made by others since its own copy.
        updated = config.providers[*index];
        return {};
    });
    if (!saved.ok()) return Error(saved.error().message());
    return updated;
}

// Gives the old names that the new list lacks, in their old order: old A, B with kept B, C gives
// A. No old list means nothing to drop.
std::vector<std::string> names_not_in(const std::optional<std::vector<std::string>>& old_names,
                                      const std::vector<std::string>& kept) {
    std::vector<std::string> dropped;
    if (!old_names) return dropped;
    for (const auto& name : *old_names)
        if (std::find(kept.begin(), kept.end(), name) == kept.end()) dropped.push_back(name);
    return dropped;
}

// Stores the variables of the first provider of `kind` and lists their names on it. A later list
// replaces the earlier one, so the names it no longer lists are removed from the store as well.
Result<ProviderConfig> store_configured_auth_env(AppHandle& app, AppState& state, const std::string& kind,
                                                 const ProviderConfig& entry, const Variables& variables) {
    // Computed once from the caller's copy and used for storing, reading, the identity check and
    // deleting, so all four steps address the same stored entry.
    const std::string key = provider_identity_key(entry);
    auto names = TRY(outermost(store_provider_auth_env(key, variables)));
    // Filled by reading the store back under the names it reported, so memory holds what was
    // stored. It stays unset when no names came back or nothing was found for them.
    std::optional<TextMap> values;
    if (!names.empty()) {
        auto found = TRY(outermost(get_provider_auth_env(key, names)));
        if (!found.empty()) values = TextMap(found.begin(), found.end());
    }
    auto updated = TRY(update_provider_entry(state, kind, key, [&](ProviderConfig& provider) {
        // An empty list is saved as no list at all, so a provider without variables has one form
        // in the configuration.
        provider.authEnvNames = names.empty() ? std::nullopt : std::optional(names);
        provider.authEnv = values;
    }));
    // Old values go only after the new list is saved. Deleting first would, if the update then
    // failed, leave the configuration listing names whose values are gone. With A, B listed before
    // and B, C stored now, only A is deleted.
    if (auto dropped = names_not_in(entry.authEnvNames, names); !dropped.empty())
        TRY(outermost(delete_provider_auth_env(key, dropped)));
    (void)emit_config_changed(app);
    return updated;
}

// Removes the stored variables of the first provider of `kind` and their names; none when no
// provider has that kind.
Result<std::optional<ProviderConfig>> delete_provider_auth_secret(AppState& state, const std::string& kind) {
    auto config = TRY(outermost(state.copy_config()));
    auto index = first_of_kind(config, kind);
    if (!index) return std::optional<ProviderConfig>();
    const ProviderConfig& entry = config.providers[*index];
    const std::string key = provider_identity_key(entry);
    // The names are what tells which values to delete, so they leave the configuration only after
    // the deletion succeeded. Were they cleared first and the deletion then failed, nothing would
    // list the values left behind and a second attempt would skip them.
    if (entry.authEnvNames && !entry.authEnvNames->empty())
        TRY(outermost(delete_provider_auth_env(key, *entry.authEnvNames)));
    auto updated = TRY(update_provider_entry(state, kind, key, [](ProviderConfig& provider) {
        provider.authEnvNames.reset();
        provider.authEnv.reset();
    }));
    return std::optional(std::move(updated));
}

Result<void> authenticate_provider_body(AppHandle& app, AppState& state, const std::string& kind,
                                        const std::string& method_id, const std::optional<Variables>& env_vars,
                                        const std::optional<std::string>& origin) {
    TRY(check_in_app(kind));
    auto config = TRY(outermost(state.copy_config()));
    const std::string notes_dir = resolved_notes_dir(state, config);
    nlohmann::json provider_config = nullptr;
    // Given variables, even an empty set, replace the stored ones of a configured provider, and
    // the entry as saved is sent. Without variables nothing is stored and the launch spec found
    // for the kind is sent. In both cases an absent provider goes out as null.
    if (env_vars) {
        if (auto index = first_of_kind(config, kind))
            provider_config = write_provider_config_json(
                TRY(store_configured_auth_env(app, state, kind, config.providers[*index], *env_vars)));
    } else {
        provider_config = provider_config_or_null(
            TRY(outermost(find_provider_launch_spec(config.providers, state.app_data_dir, kind))));
    }
    return send_auth_request("authenticate", kind, notes_dir, std::move(provider_config), origin, method_id);
}

Result<ProviderConfig> authenticate_provider_preview_body(AppState& state, ProviderConfig config,
                                                          const std::string& method_id,
                                                          const std::optional<Variables>& env_vars,
                                                          const std::string& notes_dir,
                                                          const std::optional<std::string>& origin) {
    TRY(check_in_app(config.kind));
    // Built before the store is touched, so a configuration that yields no launch spec leaves the
    // stored variables as they were.
    auto spec = TRY(outermost(build_provider_launch_spec(state.app_data_dir, config)));
    if (env_vars) {
        const std::string key = provider_identity_key(config);
        auto names = TRY(outermost(store_provider_auth_env(key, *env_vars)));
        // Compares with the names the caller's configuration lists, not those of the saved one,
        // since this configuration may not have been saved.
        if (auto dropped = names_not_in(config.authEnvNames, names); !dropped.empty())
            TRY(outermost(delete_provider_auth_env(key, dropped)));
        config.authEnvNames = names.empty() ? std::nullopt : std::optional(names);
        // The spec takes the values directly for this request, replacing any it already had, while
        // the configuration to be returned gets the names.
        spec.authEnv = TextMap(env_vars->begin(), env_vars->end());
    }
    // Values are stripped whether or not new variables came in, so the returned configuration
    // refers to them by name only. The spec is a separate object and still carries them to the
    // sidecar.
    config.authEnv.reset();
    TRY(send_auth_request("authenticate", spec.kind, notes_dir, write_provider_config_json(spec), origin, method_id));
    return config;
}

Result<void> disconnect_provider_auth_body(AppHandle& app, AppState& state, const std::string& kind,
                                           const std::optional<std::string>& origin) {
    TRY(check_in_app(kind));
    auto config = TRY(outermost(state.copy_config()));
    const std::string notes_dir = resolved_notes_dir(state, config);
    auto deleted = TRY(delete_provider_auth_secret(state, kind));
    // The deletion is already saved here, so a failed notification is ignored and sign-out goes
    // on.
    if (deleted) {
        (void)emit_config_changed(app);
        // The first copy still lists the removed variables. Without a fresh one the launch spec
        // below would be built from the entry as it was before the deletion.
        config = TRY(outermost(state.copy_config()));
    }
    auto spec = TRY(outermost(find_provider_launch_spec(config.providers, state.app_data_dir, kind)));
    return send_auth_request("auth_disconnect", kind, notes_dir, provider_config_or_null(spec), origin);
}

Result<Json> prepare_provider_auth(CommandInputs& in) {
    auto state = TRY(in.state<AppState>("state"));
    auto provider = TRY(in.string("provider"));
    auto origin = TRY(in.optional_string("origin"));
    return null_answer(request_auth_prepare(*state, provider, origin));
}

Result<Json> prepare_provider_auth_preview(CommandInputs& in) {
    auto state = TRY(in.state<AppState>("state"));
    auto config = TRY(in.record<ProviderConfig>("providerConfig", provider_config_from_node));
    auto notes_dir = TRY(in.string("notesDir"));
    auto origin = TRY(in.optional_string("origin"));
    return null_answer(request_auth_prepare_preview(*state, config, notes_dir, origin));
}

Result<Json> authenticate_provider(CommandInputs& in) {
    auto state = TRY(in.state<AppState>("state"));
    auto provider = TRY(in.string("provider"));
    auto method_id = TRY(in.string("methodId"));
    auto env_vars = TRY(in.optional_string_map("envVars"));
    auto origin = TRY(in.optional_string("origin"));
    return null_answer(authenticate_provider_body(in.app(), *state, provider, method_id, env_vars, origin));
}

Result<Json> authenticate_provider_preview(CommandInputs& in) {
    auto state = TRY(in.state<AppState>("state"));
    auto config = TRY(in.record<ProviderConfig>("providerConfig", provider_config_from_node));
    auto method_id = TRY(in.string("methodId"));
    auto env_vars = TRY(in.optional_string_map("envVars"));
    auto notes_dir = TRY(in.string("notesDir"));
    auto origin = TRY(in.optional_string("origin"));
    auto updated = TRY(authenticate_provider_preview_body(*state, std::move(config), method_id, env_vars, notes_dir, origin));
    return to_json(updated);
}

// Forgets the stored variables without telling the sidecar, and has no in-app check, so it also
// works for kinds that disconnect_provider_auth refuses. With no provider of that kind it succeeds
// and announces nothing.
Result<Json> clear_provider_auth(CommandInputs& in) {
    auto state = TRY(in.state<AppState>("state"));
    auto provider = TRY(in.string("provider"));
    auto deleted = TRY(delete_provider_auth_secret(*state, provider));
    if (deleted) (void)emit_config_changed(in.app());
    return nullptr;
}

Result<Json> disconnect_provider_auth(CommandInputs& in) {
    auto state = TRY(in.state<AppState>("state"));
    auto provider = TRY(in.string("provider"));
    auto origin = TRY(in.optional_string("origin"));
    return null_answer(disconnect_provider_auth_body(in.app(), *state, provider, origin));
}

}  // namespace

Result<void> request_auth_prepare(AppState& state, const std::string& kind, const std::optional<std::string>& origin) {
    TRY(check_in_app(kind));
    auto config = TRY(outermost(state.copy_config()));
    const std::string notes_dir = resolved_notes_dir(state, config);
    auto spec = TRY(outermost(find_provider_launch_spec(config.providers, state.app_data_dir, kind)));
    return send_auth_request("auth_prepare", kind, notes_dir, provider_config_or_null(spec), origin);
}

Result<void> request_auth_prepare_preview(AppState& state, const ProviderConfig& config, const std::string& notes_dir,
                                          const std::optional<std::string>& origin) {
    TRY(check_in_app(config.kind));
    auto spec = TRY(outermost(build_provider_launch_spec(state.app_data_dir, config)));
    return send_auth_request("auth_prepare", spec.kind, notes_dir, write_provider_config_json(spec), origin);
}

Result<void> move_auth_env_values_to_secret_store(AppState& state) {
    auto loaded = TRY(state.copy_config());
    auto holds_values = [](const ProviderConfig& provider) { return provider.authEnv && !provider.authEnv->empty(); };
    // The usual start ends here without taking the lock or writing the file. An authEnv that is
    // present but empty does not count as holding values.
    if (std::none_of(loaded.providers.begin(), loaded.providers.end(), holds_values)) return {};
    auto held = TRY(ConfigUpdateLock::acquire(state.config_path));
    // Copied again under the lock, because the first copy may have gone stale while waiting for
    // it. The lock is held until save_config has used it, so updates that take the same lock
    // cannot slip in between.
    auto config = TRY(state.copy_config());
    for (auto& provider : config.providers) {
        if (!holds_values(provider)) continue;
        auto stored = TRY(store_provider_auth_env(provider_identity_key(provider), *provider.authEnv));
        std::vector<std::string> names = provider.authEnvNames.value_or(std::vector<std::string>{});
        names.insert(names.end(), stored.begin(), stored.end());
        // Sorting comes first because std::unique drops only neighbouring duplicates: listed B, A
        // plus stored B, C becomes A, B, B, C and then A, B, C.
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        provider.authEnvNames = names.empty() ? std::nullopt : std::optional(names);
    }
    // Written even when the names were listed already: the point is a file without the values.
    return save_config(state, std::move(config), held);
}

// Callers reach the commands by these strings, so renaming a function above is harmless while
// changing a string breaks its callers.
void register_provider_auth_commands(CommandTable& table) {
    table.add("prepare_provider_auth", CommandRun::Call, prepare_provider_auth);
    table.add("prepare_provider_auth_preview", CommandRun::Call, prepare_provider_auth_preview);
    table.add("authenticate_provider", CommandRun::Call, authenticate_provider);
    table.add("authenticate_provider_preview", CommandRun::Call, authenticate_provider_preview);
    table.add("clear_provider_auth", CommandRun::Call, clear_provider_auth);
    table.add("disconnect_provider_auth", CommandRun::Call, disconnect_provider_auth);
}

}  // namespace halvo
