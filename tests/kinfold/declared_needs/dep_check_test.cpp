// The static dependency check's native logic: the content-type rule, ldd's output, unit-file
// settings and the fix commands.
#include "kinfold/declared_needs/dep_check.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "waypost/core/content_type.hpp"
#include "waypost/core/process.hpp"
#include "waypost/core/text.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace dn = kinfold::declared_needs;

namespace {

// file_kind needs both the content-sniffed type and the name-based fast type, with surrounding
// blanks stripped from each. Equal shared-library types give lib. Sniffed x-sharedlib or
// x-executable content with an octet-stream fast type gives exe, though x-shared-library content
// in that position does not. Every other pair gives nullopt.
TEST(FileKind, DecidesByBothTypes)
{
    struct Case {
        const char *content, *fast;
        std::optional<std::string> kind;
    } cases[] = {
        {"application/x-shared-library", "application/x-shared-library", "lib"},
        // What Debian's shared-mime-info gives every *.so and *.so.N.
        {"application/x-sharedlib", "application/x-sharedlib", "lib"},
        {"application/x-sharedlib", "application/octet-stream", "exe"},
        {"application/x-executable", "application/octet-stream", "exe"},
        {" application/x-executable\n", "application/octet-stream ", "exe"},
        {"application/x-executable", "application/x-executable", std::nullopt},
        {"application/x-shared-library", "application/octet-stream", std::nullopt},
        {"application/x-shellscript", "application/octet-stream", std::nullopt},
        {"inode/directory", "inode/directory", std::nullopt},
        {"", "", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.content) + " / " + c.fast);
        EXPECT_EQ(dn::file_kind(c.content, c.fast), c.kind);
    }
}

// The rule on the types GIO gives real files (GIO itself is proved against `gio info` in core).
TEST(FileKind, OfRealFiles)
{
    // The copy of /usr/bin/true has a name with no extension, so only its sniffed content can mark
    // it as a binary, and the rule yields exe.
    waypost::testing::TempDir dir("depcheck");
    std::filesystem::copy_file("/usr/bin/true", dir.at("plugin"));
    // This case reads the host's own zlib at its multiarch path, so it assumes an x86_64
    // Debian-style layout.
    auto lib = waypost::query_content_types("/lib/x86_64-linux-gnu/libz.so.1");
    EXPECT_EQ(dn::file_kind(lib.content, lib.fast), "lib");
    auto exe = waypost::query_content_types(dir.at("plugin"));
    EXPECT_EQ(dn::file_kind(exe.content, exe.fast), "exe");
    // A script with a .py name has no binary type on either side, so it gives nullopt.
    auto text = waypost::query_content_types(dir.write("tool.py", "import os\n"));
    EXPECT_EQ(dn::file_kind(text.content, text.fast), std::nullopt);
}

// Only libraries named in the direct-needs list are kept, so libindirect.so, vdso and the loader
// drop out. Relative targets are resolved against the program's directory and normalized, and
// duplicates are kept in order. A found library whose name is in the last list is left out, yet
// that same name is still reported when it is not found.
TEST(LddOutput, KeepsFirstLevelLibrariesMadeAbsolute)
{
    const std::string out = "\tlinux-vdso.so.1 (0x00007ffd)\n"
                            "\tlibx.so => libx.so (0x1)\n"
                            "\tliby.so => ../lib/liby.so (0x2)\n"
                            "\tlibw.so => /usr/lib/../lib64/libw.so (0x3)\n"
                            "\tlibown.so => /opt/app/bin/libown.so (0x4)\n"
                            "\tlibindirect.so => /lib/libindirect.so (0x5)\n"
                            "\tlibghost.so.9 => not found\n"
                            "\tlibown.so => not found\n"
                            "\tlibw.so => /usr/lib64/libw.so (0x6)\n"
                            "\t/lib64/ld-linux-x86-64.so.2 (0x7)\n";
    auto deps = dn::parse_ldd_output(out, "/opt/app/bin/tool",
                                     {"libx.so", "liby.so", "libw.so", "libown.so", "libghost.so.9"},
                                     {"libown.so", "tool"});
    // libx.so resolves to "/opt/app/bin/libx.so", and "../lib/liby.so" becomes
    // "/opt/app/lib/liby.so". libw.so appears twice because both of its lines match.
    EXPECT_EQ(deps.libs, (std::vector<std::string>{"/opt/app/bin/libx.so", "/opt/app/lib/liby.so",
                                                   "/usr/lib64/libw.so", "/usr/lib64/libw.so"}));
    EXPECT_EQ(deps.not_found, (std::vector<std::string>{"libghost.so.9", "libown.so"}));
}

// dirname keeps doubled slashes and "." or ".." components. normpath keeps exactly two leading
// slashes, collapses slashes elsewhere, and drops ".." at the root but keeps it at the start of a
// relative path.
TEST(PosixPaths, AsPythonGivesThem)
{
    struct Case {
        const char *path, *dirname, *normpath;
    } cases[] = {
        {"/opt/app/bin/x", "/opt/app/bin", "/opt/app/bin/x"},
        {"x", "", "x"},
        {"/x", "/", "/x"},
        {"//a//b/", "//a//b", "//a/b"},
        {"a/./b/../c", "a/./b/..", "a/c"},
        {"../a", "..", "../a"},
        {"/../a", "/..", "/a"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(waypost::py_dirname(c.path), c.dirname);
        EXPECT_EQ(waypost::py_normpath(c.path), c.normpath);
    }
}

// Words are collected from the Requires, BindsTo, RequiresMountsFor and RequisiteOverridable
// lines, while After, Wants and PartOf are ignored. Blanks around the key and "=" are allowed, and
// comment lines and lines without "=" are skipped. Only the text before a second "=" is read, so
// "a=b c" gives "a". Words are deduplicated across lines, and a trailing backslash stays a word
// while the next line is not joined. No words at all gives nullopt, not an empty list.
TEST(ServiceDependencies, ReadsStrongDependencyLines)
{
    struct Case {
        const char *text;
        std::optional<std::vector<std::string>> words;
    } cases[] = {
        {"[Unit]\nRequires=a.service b.service\nBindsTo=c.service\n",
         std::vector<std::string>{"a.service", "b.service", "c.service"}},
        {"After=a.service\nWants=b\nPartOf=c\n", std::nullopt},
        {"RequiresMountsFor=/var/lib/x\nRequisiteOverridable=q\n",
         std::vector<std::string>{"/var/lib/x", "q"}},
        {"  Requires = a.service\n#Requires=z\n", std::vector<std::string>{"a.service"}},
        {"Requires=a=b c\n", std::vector<std::string>{"a"}},
        {"Requires=\n", std::nullopt},
        {"Requires\nRequires=a a\nBindsTo=a\n", std::vector<std::string>{"a"}},
        {"Requires=a \\\n  b\n", std::vector<std::string>{"a", "\\"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(dn::service_dependencies(c.text), c.words);
    }
    // Only a .service file directly under /lib/systemd counts; /usr/lib paths and drop-in folders
    // do not.
    EXPECT_TRUE(dn::is_listed_service("/lib/systemd/systemd-foo.service"));
    EXPECT_FALSE(dn::is_listed_service("/usr/lib/systemd/system/foo.service"));
    EXPECT_FALSE(dn::is_listed_service("/lib/systemd/system/foo.service.d/override.conf"));
}

// Each pair yields four lines: a comment naming the file, mkdir -p of the target's folder, the mv,
// and a blank line. A word is single-quoted only when it holds characters the shell reads
// specially. The comment line shows a newline as a literal \n so that it stays one line.
TEST(FixCommands, QuoteOnlyWhatTheShellWouldReadDifferently)
{
    auto lines = dn::fix_commands({{"/usr/lib/libfoo.so.1", "/opt/system/lib/libfoo.so.1"},
                                   {"/usr/lib/firmware/a.bin", "/opt/system/lib/firmware//a.bin"},
                                   {"/usr/lib/a;rm -rf ~", "/opt/system/lib/a;rm -rf ~"},
                                   {"/usr/lib/x\nrm -rf ~", "/opt/system/lib/x\nrm -rf ~"},
                                   {"/usr/lib/d$(id)/f", "/opt/system/lib/d$(id)/f"}});
    // The doubled slash in "firmware//a.bin" stays in mv but not in the mkdir folder, which is cut
    // before it.
    std::vector<std::string> want = {
        "# 移动 libfoo.so.1", "mkdir -p /opt/system/lib",
        "mv /usr/lib/libfoo.so.1 /opt/system/lib/libfoo.so.1", "",
        "# 移动 a.bin", "mkdir -p /opt/system/lib/firmware",
        "mv /usr/lib/firmware/a.bin /opt/system/lib/firmware//a.bin", "",
        "# 移动 a;rm -rf ~", "mkdir -p /opt/system/lib",
        "mv '/usr/lib/a;rm -rf ~' '/opt/system/lib/a;rm -rf ~'", "",
        "# 移动 x\\nrm -rf ~", "mkdir -p /opt/system/lib",
        "mv '/usr/lib/x\nrm -rf ~' '/opt/system/lib/x\nrm -rf ~'", "",
        "# 移动 f", "mkdir -p '/opt/system/lib/d$(id)'",
        "mv '/usr/lib/d$(id)/f' '/opt/system/lib/d$(id)/f'", ""};
    EXPECT_EQ(lines, want);
    // No pairs give no lines at all, not even a blank separator.
    EXPECT_TRUE(dn::fix_commands({}).empty());
}

// "--" is added only before an operand that starts with "-", so dpkg reads a name like "-x" as a
// name and not as an option.
TEST(WithOperand, SeparatesNamesThatLookLikeOptions)
{
    EXPECT_EQ(dn::with_operand({"dpkg", "-L"}, "-x"),
              (std::vector<std::string>{"dpkg", "-L", "--", "-x"}));
    EXPECT_EQ(dn::with_operand({"dpkg", "-L"}, "x"), (std::vector<std::string>{"dpkg", "-L", "x"}));
}

} // namespace
