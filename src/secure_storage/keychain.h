// The keychain back end: items of the desktop's Secret Service (libsecret), each identified by
// the attributes `service` and `account`, its secret the value as UTF-8 text. Items land in the
// default collection (the login keyring).
//
// Errors: "Couldn't access platform secure storage: {why}" when there is no session bus, no
// Secret Service on it, or the collection stays locked (unlock refused or no prompter);
// "Platform secure storage failure: {why}" for any other failure; "Data is not UTF-8 encoded" for a
// stored value that is not UTF-8. A missing item is never an error.
//
// Threads: any thread; every call blocks on the bus.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace halvo {

inline constexpr std::string_view k_secret_service = "halvo.secret";
inline constexpr std::string_view k_provider_auth_service = "halvo.provider-auth";

class KeychainEntry {
public:
    KeychainEntry(std::string service, std::string account)
        : m_service(std::move(service)), m_account(std::move(account)) {}

    const std::string& service() const { return m_service; }
    const std::string& account() const { return m_account; }

    // The stored value, or none when the item does not exist.
    Result<std::optional<std::string>> get_password() const;
    // Creates the item or replaces its value.
    Result<void> set_password(std::string_view value) const;
    // Removes the item; success when it does not exist.
    Result<void> delete_credential() const;

private:
    std::string m_service;
    std::string m_account;
};

// The item for (service, "{scope}:{name}"). Cannot fail with libsecret (items need no set-up);
// the Result keeps the shape callers rely on.
Result<KeychainEntry> keychain_entry(std::string_view service, std::string_view scope, std::string_view name);

}  // namespace halvo
