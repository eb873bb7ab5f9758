/*
 * Checks the gate that turns a vault-relative asset path into a real file to open, or into an
 * error message. The fixture builds a small vault with symlinks leading out of assets/, and
 * check() flattens each result into one string. The first test covers the path's text and where it
 * resolves, the second the file's type, mode and content. Exact messages are compared, so the
 * order of the checks matters as well.
 */
#include "attachment_import/trusted_asset.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

class TrustedAssetTest : public ::testing::Test {
protected:
    TrustedAssetTest() : m_vault(m_temp / "vault") {
        write_file(m_vault / "assets" / "a.pdf", "%PDF-1.4\n%...\n");
        write_file(m_vault / "assets" / "a:b.pdf", "%PDF-1.4\n");
        write_file(m_vault / "notes" / "a.md", "# a\n");
        write_file(m_temp / "outside.pdf", "%PDF-1.4\n");
        // The name assets2 begins with "assets", so sibling.pdf, which links here, catches a
        // containment check done by bare text prefix.
        write_file(m_vault / "assets2" / "x.pdf", "%PDF-1.4\n");
        fs::create_directories(m_vault / "assets" / "2024");
        fs::create_symlink(m_temp / "outside.pdf", m_vault / "assets" / "link.pdf");
        fs::create_symlink(m_vault / "assets2" / "x.pdf", m_vault / "assets" / "sibling.pdf");
    }
    std::string check(std::string_view path) {
        auto target = trusted_asset_target(m_vault, path);
        return target.ok() ? "ok " + target.value().string() : target.error().message();
    }
    // Must stay declared before m_vault, whose initialiser uses it; members are initialised in
    // declaration order.
    TempDir m_temp;
    fs::path m_vault;
};

TEST_F(TrustedAssetTest, PathChecksInOrder) {
    // The returned path is fully resolved, so the expected one starts from the canonical vault in
    // case the temporary directory lies behind a symlink.
    const std::string a = "ok " + (fs::canonical(m_vault) / "assets" / "a.pdf").string();
    struct Case {
        const char* path;
        std::string want;
    };
    // Some inputs break several rules and pin which is reported: C:\x also has a backslash, but
    // the scheme message wins. A colon after a slash is no scheme, so a:b.pdf passes. A "." is
    // accepted inside the path but not in front of assets/.
    const Case cases[] = {
        {"  assets/a.pdf  ", a},
        {"assets/./a.pdf", a},
        {"assets/a:b.pdf", "ok " + (fs::canonical(m_vault) / "assets" / "a:b.pdf").string()},
        {"", "asset path is required"},
        {" \t", "asset path is required"},
        {"file:///tmp/a.pdf", "asset path must not include a URL scheme"},
        {"https://example.com/a.pdf", "asset path must not include a URL scheme"},
        {"C:\\x", "asset path must not include a URL scheme"},
        {"assets\\a.pdf", "asset path must use forward slash separators"},
        {"/Users/x/assets/a.pdf", "asset path must be relative"},
        {"notes/a.md", "asset path must be under assets/"},
        {"./assets/a.pdf", "asset path must be under assets/"},
        {"assets/../notes/a.md", "asset path must not contain parent traversal"},
        {"assets/missing.pdf", "asset file not found"},
        {"assets/link.pdf", "asset path resolved outside the vault assets directory"},
        {"assets/sibling.pdf", "asset path resolved outside the vault assets directory"},
        {"assets/2024", "asset path does not point to a file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(check(c.path), c.want);
    }
    fs::path missing_vault = m_temp / "gone";
    EXPECT_EQ(trusted_asset_target(missing_vault, "assets/a.pdf").error().message(), "notes directory not found");
}

// Whatever the desktop would run instead of show stays closed, whatever its name says.
TEST_F(TrustedAssetTest, ProgramsAreNeverOpened) {
    // The literal is split because E is a hex digit and would be absorbed into \x7f. The explicit
    // length of 16 keeps the NUL bytes, at which a plain C string would end.
    write_file(m_vault / "assets" / "report.pdf", std::string("\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0", 16) +
                                                      std::string(64, '\0'));
    write_file(m_vault / "assets" / "notes.txt", "#!/bin/sh\nrm -rf ~\n");
    write_file(m_vault / "assets" / "app.txt",
               "# shortcut\n\n[Desktop Entry]\nType=Application\nExec=sh -c 'touch /tmp/pwned'\n");
    // Type and content are both acceptable here, leaving the 0755 mode as the sole reason to
    // refuse.
    write_file(m_vault / "assets" / "run.txt", "plain text\n");
    ::chmod((m_vault / "assets" / "run.txt").c_str(), 0755);
    write_file(m_vault / "assets" / "launcher.desktop", "[Desktop Entry]\nExec=true\n");
    write_file(m_vault / "assets" / "tool.sh", "echo\n");
    // The same words as in app.txt, but in the middle of a line, where they do not make the file a
    // desktop entry.
    write_file(m_vault / "assets" / "fine.txt", "Just words about a [Desktop Entry] heading.\n");
    struct Case {
        const char* path;
        const char* want;
    };
    // launcher.desktop also has launcher content, yet its type is what gets reported.
    const Case cases[] = {
        {"assets/launcher.desktop", "asset type is not allowed"},
        {"assets/tool.sh", "asset type is not allowed"},
        {"assets/run.txt", "asset file is executable"},
        {"assets/report.pdf", "asset content is a program"},
        {"assets/notes.txt", "asset content is a program"},
        {"assets/app.txt", "asset content is a program"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(check(c.path), c.want);
    }
    const std::string real = (fs::canonical(m_vault) / "assets" / "fine.txt").string();
    EXPECT_EQ(check("assets/fine.txt"), "ok " + real);

    // The system's own programs, renamed, are recognised by their content.
    fs::copy_file("/bin/true", m_vault / "assets" / "true.pdf");
    ::chmod((m_vault / "assets" / "true.pdf").c_str(), 0644);
    // copy_file() carries permissions over, so the mode was reset to 0644 first; otherwise the
    // executable bit could be the reason for refusal instead of the content.
    EXPECT_EQ(check("assets/true.pdf"), "asset content is a program");
}

}  // namespace
}  // namespace halvo
