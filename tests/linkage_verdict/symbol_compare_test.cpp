// The symbol comparer's native pieces: delta arithmetic and look-ups inside an unpacked tree.
#include "waypost/linkage_verdict/sym_compare.hpp"
#include "waypost/linkage_verdict/symbol_text.hpp"

#include "tests/fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace lv = waypost::linkage_verdict;
namespace fs = std::filesystem;

// Each delta line that starts with "-" deletes the whole equal line, so "-printf" leaves "sprintf"
// alone. A removal that ends the text also drops the line break before it: "a\nb" minus "-b" gives
// "a", with no break.
TEST(SymbolText, RemovesWholeLinesAndKeepsTheMissingFinalBreak)
{
    EXPECT_EQ(lv::symbol_str_sub("a\nb", "-b"), "a");
    EXPECT_EQ(lv::symbol_str_sub("a\nb\n", "-a"), "b\n");
    EXPECT_EQ(lv::symbol_str_sub("sprintf\nprintf\n", "-printf"), "sprintf\n");
    // A delta line without "-" is appended after a line break, even onto empty text, which gives
    // "\nx".
    EXPECT_EQ(lv::symbol_str_sub("", "x"), "\nx");
    EXPECT_EQ(lv::symbol_subtract("a\nb", "-a\n-b\nc"), "\nc");
}

// symbol_diff writes old-only lines as "-" lines and new-only lines plainly, old ones first. The
// count covers the "-" lines only: 2 here, for a and c.
TEST(SymbolText, DiffCountsRemovalsOnly)
{
    auto [delta, n] = lv::symbol_diff("a\nb\nc", "b\nd");
    EXPECT_EQ(delta, "-a\n-c\nd");
    EXPECT_EQ(n, 2u);
    // A space also separates symbols, so "a b" is read as a and b.
    EXPECT_EQ(lv::symbol_diff("a b", "a"), std::make_pair(std::string("-b"), size_t{1}));
}

// Link targets are followed inside root: an absolute target is taken under root, and "..", as
// libup shows, cannot climb above it. A target absent under root, a link to itself and a folder
// link to the absent root/lib each give nullopt.
TEST(TreeLookup, LinksStayInsideTheTree)
{
    waypost::testing::TempDir tmp("waypost-symtree");
    fs::path root = tmp.path / "deb";
    fs::create_directories(root / "usr/lib");
    tmp.write("deb/usr/lib/libreal.so.1", "x");
    fs::create_symlink("/usr/lib/libreal.so.1", root / "usr/lib/libabs.so");
    fs::create_symlink("../../usr/lib/libreal.so.1", root / "usr/lib/librel.so");
    fs::create_symlink("../../../../../../../usr/lib/libreal.so.1", root / "usr/lib/libup.so");
    fs::create_symlink("/etc/passwd", root / "usr/lib/libhost.so");
    fs::create_symlink("libloop.so", root / "usr/lib/libloop.so");
    fs::create_symlink("lib", root / "lib64");
    const std::string real = root.string() + "/usr/lib/libreal.so.1";
    for (const char *p : {"/usr/lib/libabs.so", "usr/lib/librel.so", "/usr/lib/libup.so"}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(lv::resolve_in_tree(root.string(), p), real);
    }
    EXPECT_EQ(lv::resolve_in_tree(root.string(), "/usr/lib/libhost.so"), std::nullopt);
    EXPECT_EQ(lv::resolve_in_tree(root.string(), "/usr/lib/libloop.so"), std::nullopt);
    EXPECT_EQ(lv::resolve_in_tree(root.string(), "/lib64/libreal.so.1"), std::nullopt);
    EXPECT_EQ(lv::resolve_in_tree(root.string(), "/usr/lib/nothere.so"), std::nullopt);
}

TEST(TreeLookup, CandidatesForUsrLibAndMergedLib)
{
    // The first candidate joins root and path with "/", so the path's own leading slash doubles
    // it. A /usr path adds the path without /usr; a /lib path gets a third candidate under
    // /usr/lib.
    auto c = lv::tree_candidates("/r", "/usr/lib/x/libfoo.so.1");
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].text, "/r//usr/lib/x/libfoo.so.1");
    EXPECT_EQ(c[1].text, "/r/lib/x/libfoo.so.1");
    c = lv::tree_candidates("/r", "/lib/x/libbar.so.2");
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[2].text, "/r/usr/lib/x/libbar.so.2");
    EXPECT_EQ(lv::tree_candidates("/r", "/usr/share/app/libz.so")[1].text, "/r/share/app/libz.so");
}
