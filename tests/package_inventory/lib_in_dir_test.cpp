// The native library-directory comparison: the listing against find's own, the per-library
// judgement and its orders, the migration analysis, and the one-step report replacement.
#include "waypost/package_inventory/lib_in_dir.hpp"

#include "waypost/core/errors.hpp"
#include "waypost/core/process.hpp"
#include "waypost/core/text.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace lid = waypost::lib_in_dir;
namespace fs = std::filesystem;

namespace {

// mkdtemp makes a new, unique folder from the template; the destructor removes it with everything
// in it.
struct TempDir {
    fs::path path;
    TempDir()
    {
        char tmpl[] = "/tmp/waypost-fx-lid-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

// Creates any missing parent folders, then a one-byte file.
void touch(const fs::path &p)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

} // namespace

// The listing must equal find's output line for line, in the same order. "link" is a symbolic
// link, which find -type f leaves out, so the six written files are the whole listing, "f g" with
// its space included.
TEST(Listing, MatchesFindInOrder)
{
    TempDir t;
    for (const char *n : {"a", "b/c", "b/d/e", "f g", "h", "b/i"})
        touch(t.path / n);
    fs::create_symlink("a", t.path / "link");
    auto out = waypost::run_process({"find", t.path.string(), "-type", "f"}).out;
    auto listing = lid::list_regular_files(t.path.string());
    EXPECT_EQ(waypost::splitlines(out), listing.paths);
    EXPECT_EQ(6u, listing.paths.size());
    EXPECT_TRUE(listing.errors.empty());
}

// Splitting find's output would turn this one name into two entries; the listing keeps it as one
// path.
TEST(Listing, KeepsALineBreakInsideOneName)
{
    TempDir t;
    touch(t.path / "two\nlines");
    auto listing = lid::list_regular_files(t.path.string());
    ASSERT_EQ(1u, listing.paths.size());
    EXPECT_EQ((t.path / "two\nlines").string(), listing.paths[0]);
}

// errors carries the system's message text, so a missing folder shows "No such file".
TEST(Listing, MissingFolderGivesNothingAndSaysWhy)
{
    auto listing = lid::list_regular_files("/nonexistent/waypost-fx-lid");
    EXPECT_TRUE(listing.paths.empty());
    EXPECT_NE(std::string::npos, listing.errors.find("No such file"));
}

// The first argument is the key when it is not empty; otherwise the key is the file name of the
// path.
TEST(LibraryKey, FallsBackToTheFileName)
{
    EXPECT_EQ("libz.so.1", lid::library_key("libz.so.1", "/x/libz.so.1.2.13"));
    EXPECT_EQ("plugin.so", lid::library_key("", "/x/y/plugin.so"));
}

// Keys come in old listing order, then new-only keys in new order. lost holds old lines absent
// from the new side, each once and in old order, so the repeated z appears once. grew's added
// lines g2, g3 and g2 count as 2.
TEST(CompareSides, JudgesEveryKeyInListingOrder)
{
    lid::Side o, n;
    o.add("lost", "/o/lost", {"z", "keep", "a", "z", "b"});
    o.add("same", "/o/same", {"s"});
    o.add("gone", "/o/gone", {"g"});
    o.add("grew", "/o/grew", {"g1"});
    n.add("new", "/n/new", {"n"});
    n.add("grew", "/n/grew", {"g1", "g2", "g3", "g2"});
    n.add("same", "/n/same", {"s"});
    n.add("lost", "/n/lost", {"keep", "c", "d", "e"});
    auto v = lid::compare_sides(o, n);
    ASSERT_EQ(5u, v.size());
    EXPECT_EQ("lost", v[0].key);
    EXPECT_EQ((std::vector<std::string>{"z", "a", "b"}), v[0].lost); // old order, each once
    EXPECT_EQ("无接口改动 /o/same /n/same", v[1].status);
    EXPECT_EQ("缺失库 /o/gone", v[2].status);
    EXPECT_EQ("无接口删减 ,新增 2 个接口 ", v[3].status); // distinct added lines
    EXPECT_EQ("new", v[4].key);
    EXPECT_EQ("新增库 /n/new", v[4].status);
}

// A second add under one key replaces the path and lines, but sym_to_lib keeps the lines of both
// files. They come in first-seen order (a, both, b), and "both" lists k once per file.
TEST(Side, LaterFileWithTheSameKeyReplacesTheEarlierButBothCount)
{
    lid::Side s;
    s.add("k", "/first", {"a", "both"});
    s.add("k", "/second", {"b", "both"});
    ASSERT_EQ(1u, s.libraries().size());
    EXPECT_EQ("/second", s.libraries()[0].path);
    EXPECT_EQ((std::vector<std::string_view>{"b", "both"}), s.libraries()[0].lines);
    ASSERT_EQ(3u, s.sym_to_lib().size());
    EXPECT_EQ("both", s.sym_to_lib()[1].first);
    EXPECT_EQ((std::vector<std::string>{"k", "k"}), s.sym_to_lib()[1].second);
}

// moved goes from A to C and D, which gives two migrated entries; D has no known path, so "未知"
// fills it. gone has no new library, so it is missing, with "未知" for B. duplicated takes a symbol
// with two libraries on either side, in old index order.
TEST(Migration, MovedSplitMissingAndDuplicated)
{
    lid::SymbolIndex o = {{"moved", {"A"}}, {"gone", {"A", "B"}}, {"twice", {"A", "B"}}};
    lid::SymbolIndex n = {{"moved", {"C", "D"}}, {"twice", {"B"}}};
    auto m = lid::analyze_migration(o, n, {{"A", "/o/A"}}, {{"C", "/n/C"}});
    ASSERT_EQ(2u, m.migrated.size());
    EXPECT_EQ("C", m.migrated[0].to_lib);
    EXPECT_EQ("/o/A", m.migrated[0].old_path);
    EXPECT_EQ("/n/C", m.migrated[0].new_path);
    EXPECT_EQ("未知", m.migrated[1].new_path);
    ASSERT_EQ(1u, m.missing.size());
    EXPECT_EQ((std::vector<std::string>{"/o/A", "未知"}), m.missing[0].old_paths);
    ASSERT_EQ(2u, m.duplicated.size());
    EXPECT_FALSE(m.duplicated[0].old_version); // moved: new side twice
    EXPECT_TRUE(m.duplicated[1].old_version);  // twice: old side twice
}

TEST(ReplaceFile, ReplacesInOneStepPrivateWhateverTheUmask)
{
    TempDir t;
    auto path = (t.path / "report.txt").string();
    touch(path);
    // umask 0 removes no bits, so a 0600 result comes from replace_file itself.
    mode_t old = ::umask(0);
    lid::replace_file(path, "new text");
    ::umask(old);
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ("new text", text);
    struct stat st;
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777); // the reports lie in the result folder
    // A single entry means no temporary file remains beside the report.
    EXPECT_EQ(1, std::distance(fs::directory_iterator(t.path), fs::directory_iterator()));
}

// The OsError carries ENOENT and the report's full path.
TEST(ReplaceFile, MissingFolderNamesTheReport)
{
    try {
        lid::replace_file("/nonexistent/waypost-fx-lid/report.txt", "x");
        FAIL();
    } catch (const waypost::OsError &e) {
        EXPECT_EQ(ENOENT, e.err());
        EXPECT_EQ("/nonexistent/waypost-fx-lid/report.txt", e.path());
    }
}
