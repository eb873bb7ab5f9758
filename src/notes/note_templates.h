// Note templates: the built-in table, the vault's "_templates" folder, and seeding it.
//
// Any thread may call these; they read and write only the vault's files.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace halvo {

// (name, whole note text) of the seven built-in templates, in seeding order.
extern const std::array<std::pair<std::string_view, std::string_view>, 7> BUILTIN_TEMPLATES;

struct NoteTemplate {
    nlohmann::json front_matter = nlohmann::json::object();
    std::string body;  // trimmed at both ends
};

// The template `name` (trimmed, lower-cased): "_templates/{name}.md" in the vault when something
// is there, else the built-in of that name, else none. A name that is empty or could leave the
// folder ("/", "\", NUL, ".", "..") names no template. Error: the read's system text.
Result<std::optional<NoteTemplate>> load_note_template(const std::filesystem::path& vault, std::string_view name);

// Writes each built-in template whose file is missing from "_templates"; existing files are left
// alone. Errors: the system's text (folder), the write's text.
Result<void> ensure_default_templates(const std::filesystem::path& vault);

// Names of the "*.md" entries of "_templates", sorted by bytes; empty when the folder is missing.
// Error: the system's text when the folder cannot be read.
Result<std::vector<std::string>> list_templates(const std::filesystem::path& vault);

}  // namespace halvo
