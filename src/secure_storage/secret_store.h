// The secret store: general secrets addressed by (scope, name) and the authentication variables
// of AI providers, kept in the keychain or in the encrypted secrets file, whichever
// secret_backend() picks at the start of each call. Nothing is cached and nothing moves between
// the back ends.
//
//   general secret:   keychain ("halvo.secret", "{scope}:{name}"), file key "secret:{scope}:{name}"
//   provider variable: keychain ("halvo.provider-auth", "{provider}:{variable}"),
//                      file key "provider:{provider}:{variable}"
//
// A blank value (empty or white space only) means no secret: storing it removes the secret. A
// stored value keeps its surrounding white space. Errors are the back end's texts
// (keychain.h, age_secrets_file.h) unchanged.
//
// Threads: any thread; calls block on the bus, file I/O and scrypt.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace halvo {

// "secret:{scope}:{name}" and "provider:{provider key}:{variable}".
std::string general_secret_key(std::string_view scope, std::string_view name);
std::string provider_auth_key(std::string_view provider_key, std::string_view variable);

// The stored value, or none.
Result<std::optional<std::string>> get_secret(std::string_view scope, std::string_view name);
Result<void> set_secret(std::string_view scope, std::string_view name, std::string_view value);
// Success also when nothing was stored (the file back end still rewrites the file).
Result<void> delete_secret(std::string_view scope, std::string_view name);

// The variables of `names` that are stored, by name. The file back end reads the file once, also
// for an empty list; the keychain stops at the first failure.
Result<std::map<std::string, std::string>> get_provider_auth_env(std::string_view provider_key,
                                                                  const std::vector<std::string>& names);

// Stores each variable of `variables` under the provider key, in the map's order: a non-blank
// value is stored as given, a blank one removes the variable. Answers the names stored (non-blank
// values), in ascending byte order. The keychain stops at the first failure (variables handled
// before it stay written); the file back end applies all of them in one write or none.
Result<std::vector<std::string>> store_provider_auth_env(std::string_view provider_key,
                                                         const std::map<std::string, std::string>& variables);

// Removes the variables of `names` under the provider key; a variable not stored is no error.
// The keychain stops at the first failure; the file back end removes all in one write or none.
Result<void> delete_provider_auth_env(std::string_view provider_key, const std::vector<std::string>& names);

}  // namespace halvo
