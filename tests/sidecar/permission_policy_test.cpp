#include "permission_policy.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace halvo::sidecar {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;
using testing::write_file;

const json k_options = json::array({{{"optionId", "yes"}, {"kind", "allow_once"}}, {{"optionId", "no"}, {"kind", "reject_once"}}});

json request(const std::string& kind, json locations, json extra = json::object()) {
    json tool = {{"toolCallId", "t1"}, {"title", "Tool"}, {"kind", kind}};
    if (!locations.is_null()) tool["locations"] = std::move(locations);
    for (const auto& [key, value] : extra.items()) tool[key] = value;
    return {{"sessionId", "s"}, {"toolCall", tool}, {"options", k_options}};
}

json at(const fs::path& path) { return json::array({{{"path", path.string()}}}); }

std::string picked(const json& outcome) {
    const json& inner = outcome["outcome"];
    return inner["outcome"] == "selected" ? inner["optionId"].get<std::string>() : inner["outcome"].get<std::string>();
}

// A read or search is allowed only when every place it names, by location or in its texts,
// resolves inside the notes folder; the other kinds keep their rules.
TEST(PermissionPolicy, ReadsAndSearchesStayInsideTheNotesFolder) {
    TempDir dir;
    const fs::path notes = dir / "vault";
    write_file(notes / "Inbox.md", "# Inbox\n");
    write_file(dir / "secret.md", "outside\n");
    fs::create_symlink(dir / "secret.md", notes / "leak.md");
    fs::create_symlink(dir.path(), notes / "up");
    const char* home = std::getenv("HOME");
    const fs::path home_key = fs::path(home ? home : "/root") / ".ssh" / "id_rsa";
    struct Case {
        const char* name;
        json params;
        const char* want;
    };
    const Case cases[] = {
        {"read inside", request("read", at(notes / "Inbox.md")), "yes"},
        {"read of a new file inside", request("read", at(notes / "sub" / "New.md")), "yes"},
        {"search of the notes folder", request("search", at(notes)), "yes"},
        {"read naming nothing", request("read", nullptr), "yes"},
        {"read with an empty location list", request("read", json::array()), "yes"},
        {"think", request("think", nullptr), "yes"},
        {"read of the home folder's key", request("read", at(home_key)), "no"},
        {"search of /etc", request("search", at("/etc")), "no"},
        {"read climbing out with ..", request("read", at(notes / ".." / "secret.md")), "no"},
        {"read through a link pointing out", request("read", at(notes / "leak.md")), "no"},
        {"read through a linked folder", request("read", at(notes / "up" / "secret.md")), "no"},
        {"read with one location outside", request("read", json::array({{{"path", (notes / "Inbox.md").string()}}, {{"path", "/etc/passwd"}}})), "no"},
        {"read at a relative location", request("read", json::array({{{"path", "Inbox.md"}}})), "no"},
        {"read at a location that is not a path", request("read", json::array({{{"line", 3}}})), "no"},
        {"read naming its path only in the title", request("read", nullptr, {{"title", "Read " + home_key.string()}}), "no"},
        {"read with a home path in its input", request("read", nullptr, {{"rawInput", {{"file_path", "~/.ssh/id_rsa"}}}}), "no"},
        {"search with an absolute path in its input", request("search", nullptr, {{"rawInput", {{"pattern", "key"}, {"path", "/etc"}}}}), "no"},
        {"search with a climbing glob", request("search", nullptr, {{"rawInput", {{"glob", "../**/*"}}}}), "no"},
        {"read through a shell variable", request("read", nullptr, {{"rawInput", {{"command", "cat $HOME/.ssh/id_rsa"}}}}), "no"},
        {"read naming a path in its content", request("read", nullptr, {{"content", json::array({{{"type", "content"}, {"content", {{"type", "text"}, {"text", "cat /etc/shadow"}}}}})}}), "no"},
        {"read whose input names inside paths", request("read", nullptr, {{"title", "Read Inbox.md"}, {"rawInput", {{"file_path", (notes / "Inbox.md").string()}, {"glob", "**/*.md"}}}}), "yes"},
        {"search for words with a web address", request("search", nullptr, {{"rawInput", {{"query", "notes about https://example.com/a"}}}}), "yes"},
        {"edit inside", request("edit", at(notes / "Inbox.md")), "yes"},
        {"edit outside", request("edit", at(dir / "secret.md")), "no"},
        {"edit naming nothing", request("edit", nullptr), "no"},
        {"execute inside", request("execute", at(notes / "Inbox.md")), "no"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(picked(permission_outcome(c.params, false, notes)), c.want) << c.params.dump();
    }
    EXPECT_EQ(picked(permission_outcome(request("read", at(notes / "Inbox.md")), true, notes)), "cancelled");
    EXPECT_EQ(picked(permission_outcome(request("read", at(notes / "Inbox.md")), false, dir / "missing")), "no");
}

}  // namespace
}  // namespace halvo::sidecar
