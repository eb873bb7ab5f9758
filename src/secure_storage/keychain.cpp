#include "secure_storage/keychain.h"

#include <libsecret/secret.h>

#include <fmt/format.h>

#include "secure_storage/secret_backend.h"

namespace halvo {

namespace {

// DONT_MATCH_NAME: items made by other tools (secret-tool store service ... account ...) carry no
// schema name and must still be found.
const SecretSchema* halvo_schema() {
    static const SecretSchema schema = {
        "app.halvo.desktop.Secret",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SecretSchemaAttributeType(0)},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

// No bus, nobody serving org.freedesktop.secrets on it, a connection that broke, or a collection
// that stays locked all mean the store cannot be reached; anything else is a failure of the store.
bool is_access_error(const GError* error) {
    if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR) return true;
    return error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED;
}

Error keychain_error(GError* error) {
    std::string why = error && error->message ? error->message : "unknown error";
    bool access = error && is_access_error(error);
    if (error) g_error_free(error);
    return Error((access ? "Couldn't access platform secure storage: " : "Platform secure storage failure: ") + why);
}

}  // namespace

Result<std::optional<std::string>> KeychainEntry::get_password() const {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(halvo_schema(), nullptr, &error, "service", m_service.c_str(),
                                                            "account", m_account.c_str(), nullptr);
    if (error) {
        if (value) secret_value_unref(value);
        return keychain_error(error);
    }
    if (!value) return std::optional<std::string>{};
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    std::string text(data ? data : "", data ? length : 0);
    secret_value_unref(value);
    if (!is_valid_utf8_text(text)) return Error("Data is not UTF-8 encoded");
    return std::optional<std::string>(std::move(text));
}

Result<void> KeychainEntry::set_password(std::string_view value) const {
    GError* error = nullptr;
    SecretValue* secret = secret_value_new(value.data(), gssize(value.size()), "text/plain");
    std::string label = fmt::format("{} {}", m_service, m_account);
    gboolean stored = secret_password_store_binary_sync(halvo_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret,
                                                        nullptr, &error, "service", m_service.c_str(), "account",
                                                        m_account.c_str(), nullptr);
    secret_value_unref(secret);
    if (!stored || error) return keychain_error(error);
    return {};
}

Result<void> KeychainEntry::delete_credential() const {
    GError* error = nullptr;
    // False with no error means there was nothing to remove.
    secret_password_clear_sync(halvo_schema(), nullptr, &error, "service", m_service.c_str(), "account",
                               m_account.c_str(), nullptr);
    if (error) return keychain_error(error);
    return {};
}

Result<KeychainEntry> keychain_entry(std::string_view service, std::string_view scope, std::string_view name) {
    return KeychainEntry(std::string(service), fmt::format("{}:{}", scope, name));
}

}  // namespace halvo
