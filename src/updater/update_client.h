// The update source: the manifest at one endpoint and the signed packages it names.
//
// Manifest (JSON): {version, notes, pub_date, platforms: {"linux-x86_64": {url, signature}}}. An
// update is offered when its dotted version is higher than the running one. `signature` is the
// base64 of a minisign signature file over the package; its trusted comment must name the
// manifest's version ("version:1.2.3" or "version: 1.2.3"), so an old package cannot be offered
// again as a new one. docs/UPDATES.md shows how a release is made.
// Addresses must be https; plain http only to the loopback interface (tests).
//
// Threads: a client holds only its settings; any thread may use it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "http/http_client.h"
#include "updater/minisign.h"
#include "updater/update_package.h"

namespace halvo {

// A package is the installed program compressed (tens of megabytes); a gigabyte is far beyond
// any real one, and an endless answer stops there instead of filling the disk.
inline constexpr uint64_t k_max_update_package_bytes = uint64_t(1) << 30;

struct AvailableUpdate {
    std::string version;
    std::optional<std::string> notes;
    nlohmann::json pub_date;  // the manifest's "pub_date" as it was (null when absent)
    std::string url;          // the package
    std::string signature;    // base64 of the minisign signature file
};

// The platform key of this build in the manifest ("linux-x86_64").
std::string_view update_platform();

// Compares dotted versions numerically ("1.10.0" > "1.9"); missing parts count as 0. Error:
// "invalid version {text}" when a part is not a number.
Result<int> compare_versions(std::string_view a, std::string_view b);

// Whether the trusted comment names `version`: "version:" then `version`, blanks or tabs allowed
// between them ("version: 1.2.3"), ended by white space or the end.
bool comment_names_version(std::string_view comment, std::string_view version);

class UpdateClient {
public:
    // Step one: the endpoint parsed. Error: "Invalid updater endpoint: {parser's text}".
    static Result<std::string> parse_endpoint(std::string_view endpoint);
    // Errors: "invalid public key: ...", "Update address must use https: {url}".
    static Result<UpdateClient> create(std::string endpoint, std::string_view public_key, HttpClientOptions options = {});

    // The update the manifest offers when it is newer than `current_version`, or none. Errors: the
    // transport's text, "Update manifest request failed with status: {status}", "Invalid update
    // manifest: {why}".
    Result<std::optional<AvailableUpdate>> check(std::string_view current_version) const;

    // The package, verified, in an unnamed file of the system's temporary folder: the body is
    // written there as it arrives and stops at `max_bytes` (refused before any byte when its
    // announced length is larger). Errors: the transport's text, "Update address must use https:
    // {url}" for any hop, "Download request failed with status: {status}", "Update package is
    // larger than the {N} GiB limit" ("{N} MiB", or "{N} bytes", for a limit of no whole GiB), the file
    // system's text, "Update signature check failed: {why}".
    Result<std::shared_ptr<const UpdatePackage>> download(const AvailableUpdate& update,
                                                          uint64_t max_bytes = k_max_update_package_bytes) const;

private:
    UpdateClient(std::string endpoint, MinisignPublicKey key, HttpClientOptions options)
        : m_endpoint(std::move(endpoint)), m_key(key), m_options(std::move(options)) {}

    std::string m_endpoint;
    MinisignPublicKey m_key;
    HttpClientOptions m_options;
};

}  // namespace halvo
