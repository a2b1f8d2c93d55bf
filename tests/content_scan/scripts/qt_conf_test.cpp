// The Qt steps that the Qt collector and the Qt comparer share: where a package keeps its qt.conf
// and Qt core, which files are plug-ins, what objdump says a library needs, the last version of a
// Qt core, and the libraries below a plug-in directory.
#include "waypost/content_scan/qt_conf.hpp"

#include "tests/fixtures/temp_dir.hpp"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace waypost::qtconf;

namespace {

struct PlaceCase {
    const char *name;
    std::vector<std::string> paths;
    std::optional<size_t> qt_conf, qt_core;
};

TEST(QtConfPlace, FirstQtConfAndFirstQtCoreByBaseName)
{
    const PlaceCase cases[] = {
        {"none", {"/opt/a/bin/app", "/opt/a/lib/libfoo.so"}, std::nullopt, std::nullopt},
        {"empty", {}, std::nullopt, std::nullopt},
        {"both, first of each",
         {"/opt/a/lib/libQt5Core.so.5", "/opt/a/bin/qt.conf", "/opt/a/qt.conf",
          "/opt/b/libQt5Core.so.5"},
         1,
         0},
        {"base name only",
         {"/opt/qt.conf/x", "/opt/a/qt.conf.bak", "/opt/a/libQt5Core.so.5.15"},
         std::nullopt,
         std::nullopt},
        {"bare name", {"qt.conf"}, 0, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Placement where = place(c.paths);
        EXPECT_EQ(where.qt_conf, c.qt_conf);
        EXPECT_EQ(where.qt_core, c.qt_core);
    }
}

TEST(QtConfPlace, PluginPaths)
{
    EXPECT_TRUE(is_plugin_path("/opt/a/plugins/platforms/libqxcb.so"));
    EXPECT_TRUE(is_plugin_path("/opt/a/plugins/x/libq.so.5"));
    EXPECT_FALSE(is_plugin_path("/opt/a/plugins")); // the folder itself
    EXPECT_FALSE(is_plugin_path("/opt/a/plugin/libq.so"));
    EXPECT_FALSE(is_plugin_path("/opt/a/plugins/readme.txt"));
}

// `objdump -p` of a Qt plug-in, its "Version References" part.
const std::vector<std::string> OBJDUMP = {
    "Version References:",
    "  required from libc.so.6:",
    "    0x09691a75 0x00 04 GLIBC_2.2.5",
    "  required from libQt5Gui.so.5:",
    "    0x00058a25 0x00 05 Qt_5",
    "  required from libQt5Core.so.5:",
    "    0x00058a2c 0x00 03 Qt_5.15",
    "    0x00058a25 0x00 02 Qt_5",
    "    0x02345678 0x00 06 Qt_5_PRIVATE_API",
    "    0x00058a2d 0x00 07 Qt_5.9",
    "  required from libQt5DBus.so.5:",
    "    0x00058a25 0x00 08 Qt_5.99999",
};

TEST(QtConfNeeds, LibrariesAndLongestCoreVersion)
{
    QtNeeds all = read_needs(OBJDUMP, false);
    EXPECT_EQ(all.require_from,
              (std::vector<std::string>{"libQt5Gui.so.5", "libQt5Core.so.5", "libQt5DBus.so.5"}));
    // The longest version required from the core, not one of another library.
    EXPECT_EQ(all.qt5core, "Qt_5_PRIVATE_API");

    QtNeeds public_only = read_needs(OBJDUMP, true);
    EXPECT_EQ(public_only.require_from, all.require_from);
    EXPECT_EQ(public_only.qt5core, "Qt_5.15");
}

TEST(QtConfNeeds, NothingOfQt)
{
    QtNeeds none = read_needs({"  required from libc.so.6:", "    0x1 0x00 02 GLIBC_2.2.5"}, false);
    EXPECT_TRUE(none.require_from.empty());
    EXPECT_EQ(none.qt5core, "");
    EXPECT_TRUE(read_needs({}, true).require_from.empty());
}

TEST(QtConfVersion, LastWordOfLastLine)
{
    EXPECT_EQ(last_version({"0x1 0x00 02 Qt_5", "0x2 0x00 03 Qt_5.15"}), "Qt_5.15");
    EXPECT_EQ(last_version({}), std::nullopt);
    EXPECT_EQ(last_version({"0x1 0x00 02 Qt_5", "   "}), std::nullopt);
}

class QtConfPluginLibs : public ::testing::Test {
protected:
    void file(const std::string &rel) { std::ofstream(root + "/" + rel) << "x"; }
    void dir(const std::string &rel) { ASSERT_EQ(::mkdir((root + "/" + rel).c_str(), 0755), 0); }
    waypost::testing::TempDir temp{"waypost-qtconf"};
    std::string root = temp.path.string();
};

TEST_F(QtConfPluginLibs, LibrariesBelowTheFolderWithoutLinks)
{
    dir("plugins");
    dir("plugins/platforms");
    dir("elsewhere");
    file("plugins/libqa.so");
    file("plugins/libq.so.debug"); // not ending in .so
    file("plugins/qb.so");         // no "lib" in front
    file("plugins/libqc.so.5");
    file("plugins/platforms/libqxcb.so");
    file("elsewhere/libqother.so");
    ASSERT_EQ(::symlink("libqa.so", (root + "/plugins/libqlink.so").c_str()), 0);
    ASSERT_EQ(::symlink("../elsewhere", (root + "/plugins/linked").c_str()), 0);

    // The folder as a qt.conf gives it: repeated slashes and "." dropped.
    auto libs = plugin_libs(root + "//plugins/./");
    EXPECT_EQ(libs, (std::vector<std::string>{root + "/plugins/libqa.so",
                                              root + "/plugins/platforms/libqxcb.so"}));
}

TEST_F(QtConfPluginLibs, MissingFolderGivesNothing)
{
    EXPECT_TRUE(plugin_libs(root + "/no-such-folder").empty());
}

} // namespace
