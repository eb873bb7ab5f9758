// Unpacking agent archives: archives made by the real zip and tar tools unpack whole, hostile
// ones are refused with nothing outside the install folder touched.
#include <sys/stat.h>

#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "acp_installer/archive_extract.h"
#include "archive_fixtures.h"
#include "support/test_support.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveEntry;
using Kind = ArchiveEntry::Kind;
using testing::TempDir;

// Uses lstat, so a link is not followed, and the mask keeps the set-id and sticky bits for the
// tests to see that they are gone. If the file is missing, the zeroed struct gives 0, which
// matches none of the modes expected here.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// ASSERT_EQ in a helper leaves only the helper: the failure is recorded with the command, but the
// calling test runs on.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

class ArchiveExtract : public ::testing::Test {
protected:
    // The sentinel folder lies beside "install" and is hashed before anything is unpacked, which
    // gives outside_untouched() its state to compare with.
    ArchiveExtract() {
        testing::write_file(m_temp / "outside" / "keep.txt", "sentinel");
        fs::create_directories(m_temp / "install");
        m_before = testing::tree_hash(m_temp / "outside");
    }
    fs::path install() const { return m_temp / "install"; }
    fs::path outside() const { return m_temp / "outside"; }
    bool outside_untouched() const { return testing::tree_hash(m_temp / "outside") == m_before; }

    TempDir m_temp;
    std::string m_before;
};

TEST_F(ArchiveExtract, ArchivesMadeByTheRealToolsUnpackWhole) {
    const fs::path source = m_temp / "src";
    // Given mode 04775 below, so it carries the set-uid bit and group write, both of which must be
    // missing after unpacking.
    testing::write_file(source / "bin" / "agent", "#!/bin/sh\necho hi\n");
    ::chmod((source / "bin" / "agent").c_str(), 04775);
    testing::write_file(source / "lib" / "data.txt", "data");
    // A link to a folder that comes later in the archive, and one that passes through it.
    fs::create_directory_symlink("../lib", source / "bin" / "lib");
    fs::create_directories(source / "share");
    // Reaches the file through the other link: share/data leads to bin/lib/data.txt, bin/lib leads
    // to lib, so the content is that of lib/data.txt.
    fs::create_symlink("../bin/lib/data.txt", source / "share" / "data");
    // The tools run inside the source folder so that member names are relative, and are given the
    // folders in the order bin, lib, share, which puts the link bin/lib ahead of the folder it
    // points to.
    const std::string from = "cd '" + source.string() + "' && ";
    // The y flag stores links as links; without it zip would pack what they point to and the link
    // checks below would fail.
    run(from + "zip -qry '" + (m_temp / "a.zip").string() + "' bin lib share");
    run(from + "tar czf '" + (m_temp / "a.tgz").string() + "' bin lib share");
    run(from + "tar cf '" + (m_temp / "a.tar").string() + "' bin lib share");
    run(from + "tar cjf '" + (m_temp / "a.tbz2").string() + "' bin lib share");
    struct Case {
        const char* file;
        std::function<Result<void>(const fs::path&, const fs::path&)> extract;
    };
    // Lambdas fit the extractors to one two-argument type, as extract_tar_gz_archive for one also
    // takes limits, which are left at their default here.
    const Case cases[] = {
        {"a.zip", [](auto& a, auto& d) { return extract_zip_archive(a, d); }},
        {"a.tgz", [](auto& a, auto& d) { return extract_tar_gz_archive(a, d); }},
        {"a.tar", [](auto& a, auto& d) { return extract_tar_archive(a, d); }},
        {"a.tbz2", [](auto& a, auto& d) { return extract_tar_bz2_archive(a, d); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Neither this folder nor its parent exists yet; the extractor has to create both.
        const fs::path dest = m_temp / "out" / c.file;
        ASSERT_OK(c.extract(m_temp / c.file, dest));
        EXPECT_EQ(testing::read_file(dest / "bin" / "agent"), "#!/bin/sh\necho hi\n");
        EXPECT_EQ(mode_of(dest / "bin" / "agent"), 0755u) << "set-id and group write dropped";
        EXPECT_EQ(mode_of(dest / "lib" / "data.txt"), 0644u);
        // The link keeps its relative text, and the two reads after this show that it leads to the
        // right file in the new place.
        EXPECT_EQ(fs::read_symlink(dest / "bin" / "lib"), fs::path("../lib"));
        EXPECT_EQ(testing::read_file(dest / "bin" / "lib" / "data.txt"), "data");
        EXPECT_EQ(testing::read_file(dest / "share" / "data"), "data");
    }
}

TEST_F(ArchiveExtract, EntriesAreWrittenWithSafeModesAndNamesResolvedInside) {
    // By entry: "a/../b" lands as "b"; mode 06777 becomes 0755; mode 0 becomes 0644, so the file
    // can be read; the trailing backslash counts as a separator and makes a folder; "sub/up" has
    // its parent folder created although the archive has no entry for it.
    testing::write_zip(m_temp / "modes.zip", {{Kind::File, "a/../b", "b", 0644},
                                              {Kind::File, "./setuid", "s", 06777},
                                              {Kind::File, "plain", "p", 0},
                                              {Kind::Folder, "dir\\", "", 0},
                                              {Kind::Symlink, "sub/up", "../plain", 0777}});
    ASSERT_OK(extract_zip_archive(m_temp / "modes.zip", install()));
    EXPECT_EQ(testing::read_file(install() / "b"), "b");
    EXPECT_EQ(mode_of(install() / "setuid"), 0755u);
    EXPECT_EQ(mode_of(install() / "plain"), 0644u);
    EXPECT_TRUE(fs::is_directory(install() / "dir"));
    EXPECT_EQ(testing::read_file(install() / "sub" / "up"), "p");

    // The same for tar: 02755 loses its set-gid bit, and the folder's 01777 becomes 0755, without
    // the sticky bit or write access for others. The hard link must be a second name for the same
    // file, hence a link count of 2, and not a copy.
    testing::write_tar(m_temp / "links.tar", {{Kind::File, "one", "1", 02755},
                                               {Kind::HardLink, "two", "one", 0644},
                                               {Kind::Folder, "d", "", 01777}},
                       testing::TarCompression::None);
    const fs::path dest = m_temp / "links";
    ASSERT_OK(extract_tar_archive(m_temp / "links.tar", dest));
    EXPECT_EQ(mode_of(dest / "one"), 0755u);
    EXPECT_EQ(fs::hard_link_count(dest / "one"), 2u);
    EXPECT_EQ(mode_of(dest / "d"), 0755u);
}

TEST_F(ArchiveExtract, HostileArchivesAreRefusedAndTouchNothingOutside) {
    const std::string out = outside().string();
    struct Case {
        const char* name;
        std::vector<ArchiveEntry> entries;
        // The innermost message of the error chain, compared below with chain().back().
        const char* cause;
        // Each case runs in both formats unless one is switched off, as for hard links, which are
        // tried in tar only.
        bool zip = true;
        bool tar = true;
    };
    // Writing through a link is refused even when the link stays inside, as "alias" does. In the
    // replaced-link case, x is harmless while l leads to d/e, since l/../outside is then
    // d/outside; once l becomes ".", the same text leads to the folder beside the install folder.
    // So a link accepted earlier has to be judged again when another one changes.
    const Case cases[] = {
        {"climbs out", {{Kind::File, "../outside/keep.txt", "evil"}}, "Invalid file path"},
        {"climbs out later", {{Kind::File, "a/../../outside/new", "evil"}}, "Invalid file path"},
        {"absolute name", {{Kind::File, out + "/keep.txt", "evil"}}, "Invalid file path"},
        {"backslashes climb", {{Kind::File, "..\\outside\\new", "evil"}}, "Invalid file path"},
        {"absolute link then a file through it",
         {{Kind::Symlink, "escape", out, 0777}, {Kind::File, "escape/keep.txt", "evil"}},
         "Invalid symlink target path"},
        {"relative link out then a file through it",
         {{Kind::Symlink, "escape", "../outside", 0777}, {Kind::File, "escape/new", "evil"}},
         "Invalid symlink target path"},
        {"a file through a link that stays inside",
         {{Kind::Folder, "real/", "", 0755}, {Kind::Symlink, "alias", "real", 0777}, {Kind::File, "alias/x", "x"}},
         "Symlink is not inherently safe"},
        {"a link turned outward by replacing a link it passes through",
         {{Kind::Symlink, "l", "d/e", 0777}, {Kind::Symlink, "x", "l/../outside/keep.txt", 0777}, {Kind::Symlink, "l", ".", 0777}},
         "Invalid symlink target path", false},
        {"links that loop", {{Kind::Symlink, "a", "b", 0777}, {Kind::Symlink, "b", "a", 0777}}, "Invalid symlink target path"},
        {"a hard link through a link",
         {{Kind::File, "real/f", "f"}, {Kind::Symlink, "alias", "real", 0777}, {Kind::HardLink, "h", "alias/f"}},
         "Symlink is not inherently safe", false},
        {"hard link to a file outside", {{Kind::HardLink, "pw", out + "/keep.txt"}}, "Invalid file path", false},
        {"hard link climbing out", {{Kind::HardLink, "pw", "../outside/keep.txt"}}, "Invalid file path", false},
        {"a FIFO", {{Kind::Fifo, "pipe", ""}}, "unsupported entry type for pipe", false},
        {"a FIFO in a zip", {{Kind::Fifo, "pipe", "", 0644}}, "unsupported entry type", true, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool zip : {true, false}) {
            if ((zip && !c.zip) || (!zip && !c.tar)) continue;
            // The counter gives each run an archive and a destination of its own, so nothing left
            // by one case can affect the next.
            const fs::path archive = m_temp / ("hostile" + std::to_string(n++) + (zip ? ".zip" : ".tgz"));
            const fs::path dest = m_temp / "dest" / archive.filename();
            if (zip) testing::write_zip(archive, c.entries);
            else testing::write_tar(archive, c.entries);
            // write_tar is called without a compression above, and its default has to be gzip for
            // this extractor to fit.
            auto result = zip ? extract_zip_archive(archive, dest) : extract_tar_gz_archive(archive, dest);
            ASSERT_FALSE(result.ok());
            // The outermost message names the format and the destination; the reason sits at the
            // far end of the chain.
            EXPECT_EQ(result.error().message(),
                      std::string(zip ? "extracting ZIP archive into " : "extracting tar.gz archive into ") + dest.string());
            EXPECT_EQ(result.error().chain().back(), c.cause);
            // Checked after every archive, so the trace names the case that did the damage.
            EXPECT_TRUE(outside_untouched());
        }
    }
}

TEST_F(ArchiveExtract, LinksLeadingOutThroughOtherLinksAreRefused) {
    // Each link's text stays inside; followed through the other link it leaves, through one made
    // before it in the first case and through one made after it in the second.
    const std::string deep = "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p";
    std::string climb;
    // Sixteen steps up, as many as `deep` has folders, so a link lying in `deep` with this target
    // leads exactly to the install folder.
    for (int i = 0; i < 16; ++i) climb += "../";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // name, target
        const char* members;                                     // in archive order
        std::string refused;
    };
    // Case one: read as text, the 17 names of deep/up less 16 steps leave a/etc/passwd, inside.
    // Followed, "up" is already the install folder and the 16 steps climb out of it. Case two: as
    // text, d/m less two steps leaves etc/passwd, but d/m leads to the install folder, so the two
    // steps end above it. When x is unpacked d/m does not exist yet, so checking x at that moment
    // alone would let it pass.
    const Case cases[] = {
        {"through an earlier link",
         {{deep + "/up", climb}, {"passwd", deep + "/up/" + climb + "etc/passwd"}},
         "a passwd",
         "symlink `passwd` -> `" + deep + "/up/" + climb + "etc/passwd` leads outside the install folder"},
        {"through a later link",
         {{"x", "d/m/../../etc/passwd"}, {"d/m", ".."}},
         "x d",
         "symlink `x` -> `d/m/../../etc/passwd` leads outside the install folder"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path source = m_temp / ("src" + std::to_string(n++));
        for (const auto& [name, target] : c.links) {
            fs::create_directories((source / name).parent_path());
            // The links may point to nothing, as creating one does not check its target; they are
            // packed and never followed here.
            fs::create_symlink(target, source / name);
        }
        const std::string from = "cd '" + source.string() + "' && ";
        const fs::path tar = source.string() + ".tar", zip = source.string() + ".zip";
        // The members are named in the order they should have in the archive, on which the second
        // case depends: x has to come before d.
        run(from + "tar cf '" + tar.string() + "' " + c.members);
        run(from + "zip -qry '" + zip.string() + "' " + c.members);
        const fs::path tar_dest = m_temp / "dest" / tar.filename(), zip_dest = m_temp / "dest" / zip.filename();
        auto from_tar = extract_tar_archive(tar, tar_dest);
        ASSERT_FALSE(from_tar.ok());
        // The whole chain is compared, from the destination through the link and its target to the
        // cause. In the second case the link named is x, which leads outside, and not d/m, which
        // was unpacked last.
        EXPECT_EQ(from_tar.error().chain(), (std::vector<std::string>{"extracting tar archive into " + tar_dest.string(),
                                                                      c.refused, "Invalid symlink target path"}));
        auto from_zip = extract_zip_archive(zip, zip_dest);
        ASSERT_FALSE(from_zip.ok());
        EXPECT_EQ(from_zip.error().chain(), (std::vector<std::string>{"extracting ZIP archive into " + zip_dest.string(),
                                                                      c.refused, "Invalid symlink target path"}));
    }
}

TEST_F(ArchiveExtract, DotsInANameAreResolvedAsTextNeverThroughALink) {
    // "up" leads to the install folder itself; names and hard links that would reach the file
    // outside through it land where the text says, inside.
    const std::string name = "a/b/c/d/up/../outside/keep.txt";
    const std::vector<ArchiveEntry> entries = {{Kind::Symlink, "a/b/c/d/up", "../../../..", 0777},
                                               {Kind::File, name, "inside", 0644}};
    // Only the tar archive gets the hard link. Its target is the same dotted name, so it too has
    // to be resolved as text to find the file written just before.
    std::vector<ArchiveEntry> with_hard_link = entries;
    with_hard_link.push_back({Kind::HardLink, "h", name});
    testing::write_tar(m_temp / "dots.tgz", with_hard_link);
    testing::write_zip(m_temp / "dots.zip", entries);
    ASSERT_OK(extract_tar_gz_archive(m_temp / "dots.tgz", m_temp / "tgz"));
    ASSERT_OK(extract_zip_archive(m_temp / "dots.zip", m_temp / "zip"));
    for (const char* dest : {"tgz", "zip"}) {
        SCOPED_TRACE(dest);
        EXPECT_EQ(testing::read_file(m_temp / dest / "a/b/c/d/outside/keep.txt"), "inside");
    }
    // Two names for one file: the link joined the file inside, whose content is read next, and not
    // the sentinel.
    EXPECT_EQ(fs::hard_link_count(m_temp / "tgz" / "h"), 2u);
    EXPECT_EQ(testing::read_file(m_temp / "tgz" / "h"), "inside");
    EXPECT_TRUE(outside_untouched());
}

TEST_F(ArchiveExtract, TheUnpackedSizeIsCapped) {
    // Each file alone is below the limit of 5000, so the refusal shows that sizes are added up
    // over the archive. The gzip file itself is far smaller than that, so it is the unpacked size
    // that counts.
    testing::write_tar(m_temp / "big.tgz", {{Kind::File, "a", std::string(3000, 'a')}, {Kind::File, "b", std::string(3000, 'b')}});
    auto result = extract_tar_gz_archive(m_temp / "big.tgz", install(), ExtractLimits{.max_total_bytes = 5000});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().chain().back(), "archive unpacks to more than 5000 bytes");
    // A total equal to the limit passes. The tar stream, with its headers and padding, is longer
    // than 6000 bytes, so only the contents of the files are counted.
    ASSERT_OK(extract_tar_gz_archive(m_temp / "big.tgz", m_temp / "roomy", ExtractLimits{.max_total_bytes = 6000}));
}

TEST_F(ArchiveExtract, DamagedArchivesAndMissingFilesSayWhere) {
    testing::write_file(m_temp / "junk", "not an archive at all");
    // The same junk fails at different points: a ZIP is refused on opening, before the destination
    // comes into the message, while the tar.gz error already names the destination.
    auto zip = extract_zip_archive(m_temp / "junk", install());
    ASSERT_FALSE(zip.ok());
    EXPECT_EQ(zip.error().message(), "opening ZIP archive");
    auto tar = extract_tar_gz_archive(m_temp / "junk", install());
    ASSERT_FALSE(tar.ok());
    EXPECT_EQ(tar.error().message(), "extracting tar.gz archive into " + install().string());
    // For a missing archive the outermost message is the system's own text, with no mention of the
    // destination.
    auto missing = extract_tar_archive(m_temp / "none", install());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "No such file or directory");
}

}  // namespace
}  // namespace halvo
