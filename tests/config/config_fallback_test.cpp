/*
 * Checks what loading does when the configuration file cannot be used: the caller gets the
 * defaults, the file stays untouched and a stamped copy is put beside it. The tests go through
 * load_config_or_default on temporary folders and look at the folder afterwards, with
 * corrupt_copies finding the copies by name. A missing or valid file must leave no copy. The log
 * line and the naming of the copy are tested on their own.
 */
#include "config/config_fallback.h"

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config/config_file.h"
#include "dev_log/dev_log.h"
#include "support/test_support.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::vector<fs::path> corrupt_copies(const fs::path& dir) {
    std::vector<fs::path> out;
    // rfind with position 0 can match at the start only, so it works as a prefix test and the
    // original .halvo.json is not counted.
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().rfind(".halvo.json.corrupt-", 0) == 0) out.push_back(entry.path());
    return out;
}

TEST(ConfigFallback, BrokenFileIsKeptBesideTheDefaults) {
    struct Case { const char* name; std::string bytes; };
    // The cases fail at different stages: JSON cut off before its closing brackets, bytes that are
    // not UTF-8, and well-formed JSON without a required field.
    const Case cases[] = {
        {"syntax", "{\"notesDir\": \"/my/vault\", \"dbPath\": \"db\", \"providers\": [{\"kind\": \"openai-api\", \"apiKey\": \"sk-1\"}"},
        {"not UTF-8", "{\"notesDir\":\"\xff\",\"dbPath\":\"b\"}"},
        {"missing field", "{\"dbPath\":\"b\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::path path = dir / ".halvo.json";
        write_file(path, c.bytes);
        HalvoConfig got = load_config_or_default(path);
        EXPECT_EQ(got, default_config());
        // The user's file stays as it was, and a copy with the same bytes sits beside it.
        EXPECT_EQ(read_file(path), c.bytes);
        auto copies = corrupt_copies(dir.path());
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(read_file(copies[0]), c.bytes);
        // The stamp has 16 characters, as in 20260429T081530Z: eight for the date, T, six for the
        // time, and Z.
        EXPECT_EQ(copies[0].filename().string().size(), std::string(".halvo.json.corrupt-").size() + 16);
        struct stat st {};
        ASSERT_EQ(::stat(copies[0].c_str(), &st), 0);
        // The copy can hold API keys, as in the first case, so only the owner may read or write
        // it. The mask removes the file type bits from st_mode.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST(ConfigFallback, ValidOrMissingFileMakesNoCopy) {
    TempDir dir;
    fs::path path = dir / ".halvo.json";
    // A missing file yields the defaults without creating anything on disk.
    EXPECT_EQ(load_config_or_default(path), default_config());
    EXPECT_FALSE(fs::exists(path));

    ASSERT_OK(write_config_json(default_config(), path));
    HalvoConfig custom = default_config();
    custom.notesDir = "/vault";
    // Written over the file saved just before, so replacing an existing valid configuration is
    // covered as well.
    ASSERT_OK(write_config_json(custom, path));
    EXPECT_EQ(load_config_or_default(path), custom);
    EXPECT_TRUE(corrupt_copies(dir.path()).empty());
}

TEST(ConfigFallback, LogsOneWarnLine) {
    TempDir log_dir;
    fs::path log_path = log_dir / "halvo-dev.log";
    std::FILE* file = std::fopen(log_path.c_str(), "a");
    ASSERT_NE(file, nullptr);
    install_dev_log_sink(log_path, file);
    ASSERT_TRUE(dev_log_enabled());

    TempDir dir;
    write_file(dir / ".halvo.json", "{}");
    (void)load_config_or_default(dir / ".halvo.json");
    std::string log = read_file(log_path);
    // The backup path is matched up to the dash because the stamp after it changes with the clock.
    EXPECT_NE(log.find(" WARN app.config_load_failed config_path=" + (dir / ".halvo.json").string() +
                       " error=\"missing field `notesDir` at line 1 column 2\" backup_path=" +
                       (dir / ".halvo.json.corrupt-").string()),
              std::string::npos)
        << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

TEST(ConfigFallback, CopyNameFollowsTheFile) {
    // The stamp is passed in, so the name can be checked exactly without depending on the time.
    EXPECT_EQ(corrupt_config_copy_path("/data/.halvo.json", "20260429T081530Z"),
              fs::path("/data/.halvo.json.corrupt-20260429T081530Z"));
}

}  // namespace
}  // namespace halvo
