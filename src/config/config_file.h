// The configuration file ".halvo.json": loading, the default record, normalisation and writing.
//
// Any thread may call these functions. They share no state apart from the read-only provider
// descriptor table, except that write_config_json calls (also the rewrite inside load_config)
// are serialised in the process, so the file ends with the record of the last write made.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "config/halvo_config.h"
#include "core/result.h"

namespace halvo {

inline constexpr std::string_view k_config_file_name = ".halvo.json";

// The application data folder: "$XDG_DATA_HOME/app.halvo.desktop" when XDG_DATA_HOME is an
// absolute path, else "$HOME/.local/share/app.halvo.desktop" (the home folder from the user
// database when HOME is unset or empty). Fails only when no home folder can be found.
Result<std::filesystem::path> default_app_data_dir();

// ".halvo.json" in the given application data folder.
std::filesystem::path config_file_path(const std::filesystem::path& app_data_dir);

// One provider per descriptor whose `defaultEnabled` is true, in table order: its kind, its
// default model (if any), enabled, nothing else. With the built-in table: just "acp".
std::vector<ProviderConfig> builtin_provider_configs();

// notesDir "./notes", dbPath ".halvo/index.db", the built-in providers, every other field at its
// default. Already in normal form.
HalvoConfig default_config();

// A normalised copy: built-in providers added or given their default model, the obsolete
// "chatgpt-oauth" kind replaced by "codex", an unknown bot provider dropped, a half-linked
// Telegram chat unlinked with its memory cleared, and the bridge switched on when a token and a
// pending link code are present. normalize_config(normalize_config(c)) == normalize_config(c).
HalvoConfig normalize_config(const HalvoConfig& config);

// Loads the file at `path`:
// - its status cannot be read (missing file, unreadable folder): the normalised default record,
//   nothing written;
// - it cannot be read, or is not UTF-8: the read error ("stream did not contain valid UTF-8", or
//   the system's text such as "Permission denied");
// - it is not a valid record: the reader's message with " at line L column C";
// - otherwise the normalised record; when normalising changed anything the file is rewritten
//   with write_config_json (not while a provider holds `authEnv` values, which start-up moves to
//   the secret store first), and an error of that rewrite is dropped.
Result<HalvoConfig> load_config(const std::filesystem::path& path);

// Creates the folder of `path` with missing parents (error: the system's text), then writes the
// normalised record as pretty JSON through write_atomic with mode 0600, since the file holds API
// keys. A provider's `authEnv` values are never written (they belong in the secret store; the
// file keeps `authEnvNames`). Errors of the write are write_atomic's ("writing tmp {tmp}", "renaming {tmp} -> {path}").
Result<void> write_config_json(const HalvoConfig& config, const std::filesystem::path& path);

}  // namespace halvo
