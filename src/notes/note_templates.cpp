/*
 * Loads, seeds and lists the note templates of a vault. A file in "_templates" comes before the
 * built-in text of the same name, and both texts go through the same front matter parser. Seeding
 * writes the built-in texts out as files, and from then on loading reads those files and no longer
 * the table. The constant table is the only shared state, and loading works whether or not seeding
 * has run.
 */
#include "notes/note_templates.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "core/note_files.h"
#include "core/read_note_file.h"
#include "core/text_trim.h"
#include "notes/note_path_resolver.h"
#include "notes/note_writer.h"
#include "notes/unicode_text.h"
#include "parser/frontmatter.h"
#include "sync/path_text.h"

namespace halvo {

namespace fs = std::filesystem;

// The names must stay in lower case: load_note_template compares them with a lower-cased key, so
// "Meeting" here would never match. The same names become the seeded file names.
const std::array<std::pair<std::string_view, std::string_view>, 7> BUILTIN_TEMPLATES = {{
    {"daily-note",
     "---\ntitle: \"YYYY-MM-DD\"\ntype: daily-note\ndate: \"YYYY-MM-DD\"\n---\n\n# YYYY-MM-DD\n\n## Journal\n"},
    {"meeting",
     "---\ntitle: \"Meeting: \"\ntype: meeting\ndate: \"\"\ntags: []\n---\n\n## Attendees\n\n- \n\n## Agenda\n\n- \n\n"
     "## Notes\n\n\n\n## Action Items\n\n- [ ] \n"},
    {"project",
     "---\ntitle: \"\"\ntype: project\nstatus: active\ntags: []\n---\n\n## Overview\n\n\n\n## Goals\n\n- \n\n"
     "## Progress\n\n\n\n## Notes\n\n"},
    {"book",
     "---\ntitle: \"\"\ntype: book\nauthor: \"\"\nstatus: reading\ntags: []\n---\n\n## Summary\n\n\n\n## Key Ideas\n\n- \n\n"
     "## Quotes\n\n> \n\n## My Thoughts\n\n"},
    {"person", "---\ntitle: \"\"\ntype: person\ntags: []\n---\n\n## About\n\n\n\n## Contact\n\n\n\n## Notes\n\n"},
    {"concept",
     "---\ntitle: \"\"\ntype: concept\ntags: []\n---\n\n## Definition\n\n\n\n## Related Concepts\n\n- \n\n## Notes\n\n"},
    {"source",
     "---\ntitle: \"\"\ntype: source\nsource_kind: url\nsource_url: \"\"\ncaptured_at: \"\"\ntags: []\n---\n\n"
     "## Source\n\n- Kind: url\n- URL: \n- Captured: \n\n## Content\n\n"},
}};

Result<std::optional<NoteTemplate>> load_note_template(const fs::path& vault, std::string_view name) {
    const std::string key = to_lower_unicode(trim_white_space(name));
    // Checked before the key is joined to a path, because a "/" in it could lead out of
    // "_templates". An unusable name answers an empty optional, like an unknown one, and is no
    // error.
    if (key.empty() || !is_safe_file_name(key)) return std::optional<NoteTemplate>();
    const fs::path file = vault / "_templates" / (key + ".md");
    std::string text;
    struct stat st {};
    // Any failure of stat leads to the table, and since stat follows links, so does a link to
    // nothing. Once stat succeeds the built-in is out of play: a failed read is returned as an
    // error.
    if (::stat(file.c_str(), &st) != 0) {
        auto builtin = std::find_if(BUILTIN_TEMPLATES.begin(), BUILTIN_TEMPLATES.end(),
                                    [&](const auto& entry) { return entry.first == key; });
        if (builtin == BUILTIN_TEMPLATES.end()) return std::optional<NoteTemplate>();
        text = std::string(builtin->second);
    } else {
        text = TRY(read_note_text(file));
    }
    FrontMatter fm = parse_frontmatter(text);
    NoteTemplate out;
    out.front_matter = std::move(fm.map);
    out.body = std::string(trim_white_space(fm.body));
    return std::optional<NoteTemplate>(std::move(out));
}

// Stops at the first file that cannot be written. Files written before it stay, and a later call
// skips them and goes on with the missing ones.
Result<void> ensure_default_templates(const fs::path& vault) {
    std::error_code ec;
    fs::create_directories(vault / "_templates", ec);
    if (ec) return Error(ec.message());
    for (const auto& [name, text] : BUILTIN_TEMPLATES) {
        const fs::path target = vault / "_templates" / (std::string(name) + ".md");
        if (entry_exists(target)) continue;
        auto written = create_note_file(target, text);
        // Another writer got there first: that file is the template now.
        if (!written.ok() && !entry_exists(target)) return written;
    }
    return {};
}

Result<std::vector<std::string>> list_templates(const fs::path& vault) {
    const fs::path folder = vault / "_templates";
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return std::vector<std::string>{};
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return Error(ec.message());
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path name = it->path().filename();
        // The match is exact: "a.MD" is left out, and so is a file named just ".md", which has no
        // extension for std::filesystem. The entry's kind is not looked at.
        if (name.extension() != ".md") continue;
        std::string stem = name.stem().string();
        if (!is_valid_utf8(stem)) continue;
        names.push_back(std::move(stem));
    }
    // A directory iterator gives entries in no set order, so sorting keeps the list the same from
    // call to call.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace halvo
