/*
 * Routes each operation on a secret to the keychain or to the encrypted file, asking
 * secret_backend() once at the start so that one call never mixes the two. On the keychain side a
 * list is handled item by item, and a failure returns at once. On the file side reads load the
 * whole store once, while changes are gathered into one update list and handed over together. Both
 * sides treat a blank value as a removal.
 */
#include "secure_storage/secret_store.h"

#include <fmt/format.h>

#include "core/text_trim.h"
#include "secure_storage/age_secrets_file.h"
#include "secure_storage/keychain.h"
#include "secure_storage/secret_backend.h"

namespace halvo {

// The "secret:" prefix keeps these entries apart from provider variables, which share the same map
// in the file: scope "app" and name "token" give "secret:app:token".
std::string general_secret_key(std::string_view scope, std::string_view name) {
    return fmt::format("secret:{}:{}", scope, name);
}

std::string provider_auth_key(std::string_view provider_key, std::string_view variable) {
    return fmt::format("provider:{}:{}", provider_key, variable);
}

Result<std::optional<std::string>> get_secret(std::string_view scope, std::string_view name) {
    if (secret_backend() == SecretBackend::Keychain) {
        KeychainEntry entry = TRY(keychain_entry(k_secret_service, scope, name));
        return entry.get_password();
    }
    // A load failure is passed on as an error, so an empty answer means the store was read and
    // holds no such entry.
    AgeSecretsStore store = TRY(load_age_secrets_store());
    auto found = store.entries.find(general_secret_key(scope, name));
    if (found == store.entries.end()) return std::optional<std::string>{};
    return std::optional<std::string>(found->second);
}

Result<void> set_secret(std::string_view scope, std::string_view name, std::string_view value) {
    if (secret_backend() == SecretBackend::Keychain) {
        KeychainEntry entry = TRY(keychain_entry(k_secret_service, scope, name));
        // The keychain branch must test for blank itself, because set_password stores what it is
        // given; in the file branch update_age_secret makes this test. Trimming serves the test
        // only, so " x " is stored with its spaces.
        if (trim_white_space(value).empty()) return entry.delete_credential();
        return entry.set_password(value);
    }
    return update_age_secret(general_secret_key(scope, name), std::string(value));
}

Result<void> delete_secret(std::string_view scope, std::string_view name) {
    if (secret_backend() == SecretBackend::Keychain) {
        KeychainEntry entry = TRY(keychain_entry(k_secret_service, scope, name));
        return entry.delete_credential();
    }
    return update_age_secret(general_secret_key(scope, name), std::nullopt);
}

Result<std::map<std::string, std::string>> get_provider_auth_env(std::string_view provider_key,
                                                                  const std::vector<std::string>& names) {
    std::map<std::string, std::string> found;
    if (secret_backend() == SecretBackend::Keychain) {
        for (const auto& name : names) {
            KeychainEntry entry = TRY(keychain_entry(k_provider_auth_service, provider_key, name));
            auto value = TRY(entry.get_password());
            // A variable that is not stored gets no key in the answer, rather than an empty value.
            // A name listed twice still ends up as one key.
            if (value) found[name] = std::move(*value);
        }
        return found;
    }
    // Loaded once, outside the loop, since each load costs a file read and a scrypt derivation.
    AgeSecretsStore store = TRY(load_age_secrets_store());
    for (const auto& name : names) {
        auto entry = store.entries.find(provider_auth_key(provider_key, name));
        if (entry != store.entries.end()) found[name] = entry->second;
    }
    return found;
}

Result<std::vector<std::string>> store_provider_auth_env(std::string_view provider_key,
                                                         const std::map<std::string, std::string>& variables) {
    std::vector<std::string> stored;
    if (secret_backend() == SecretBackend::Keychain) {
        for (const auto& [name, value] : variables) {
            KeychainEntry entry = TRY(keychain_entry(k_provider_auth_service, provider_key, name));
            if (trim_white_space(value).empty()) {
                // The removed name stays out of the answer, and the loop goes on with the next
                // variable.
                TRY(entry.delete_credential());
                continue;
            }
            TRY(entry.set_password(value));
            stored.push_back(name);
        }
        return stored;  // the map's order is already ascending and without repeats
    }
    std::vector<AgeSecretUpdate> updates;
    for (const auto& [name, value] : variables) {
        // Blank values go into the list too, because the update turns them into removals. The test
        // on the next line must agree with the one made there, or the answer would not match the
        // file: {A: "x", B: " "} stores A, removes B and answers [A].
        updates.push_back(AgeSecretUpdate{provider_auth_key(provider_key, name), value});
        if (!trim_white_space(value).empty()) stored.push_back(name);
    }
    // The names are returned only once the write has succeeded.
    TRY(update_age_secrets(updates));
    return stored;
}

Result<void> delete_provider_auth_env(std::string_view provider_key, const std::vector<std::string>& names) {
    if (secret_backend() == SecretBackend::Keychain) {
        for (const auto& name : names) {
            KeychainEntry entry = TRY(keychain_entry(k_provider_auth_service, provider_key, name));
            TRY(entry.delete_credential());
        }
        return {};
    }
    std::vector<AgeSecretUpdate> updates;
    // An update without a value removes its entry.
    for (const auto& name : names) updates.push_back(AgeSecretUpdate{provider_auth_key(provider_key, name), std::nullopt});
    return update_age_secrets(updates);
}

}  // namespace halvo
