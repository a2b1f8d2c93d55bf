// The native system facts: the bit width read from ELF headers, os.path.join, the reading of the
// OS files, and the D-Bus walk's handling of odd entries (the order against os.walk is checked
// from Python).
#include "tests/fixtures/temp_dir.hpp"
#include "waypost/platform_scan/system_facts.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace ps = waypost::platform_scan;
namespace fs = std::filesystem;

namespace {

using waypost::testing::TempDir;

// The first 18 bytes of an ELF header: magic, class, byte order, then e_type at offset 16.
std::string elf_header(char elf_class, char order, unsigned type)
{
    // Four magic bytes, the class at offset 4 (1 for 32-bit, 2 for 64-bit) and the byte order at
    // offset 5, then zeros up to offset 16.
    std::string h = std::string("\177ELF", 4) + elf_class + order + std::string(10, '\0');
    char lo = static_cast<char>(type & 0xff), hi = static_cast<char>(type >> 8);
    // Order 2 is big-endian, so e_type is written high byte first; type 3 gives "\0\3" there.
    h += order == 2 ? std::string{hi, lo} : std::string{lo, hi};
    // The 46 zero bytes bring the header to 64 bytes.
    return h + std::string(46, '\0');
}

} // namespace

// Only e_type 2 (executable) and 3 (shared object) let the class set the width. Relocatable and
// core files, non-ELF, short, absent and FIFO files and the empty path all fall back to this
// build's pointer width. /usr/bin/python3 is expected to be a 64-bit file.
TEST(ExecutableBits, FollowsTheElfClassOfExecutablesAndSharedObjects)
{
    TempDir t("waypost-sysfacts");
    // Pointer size in bits: for example, 8 bytes times 8 gives "64bit".
    const std::string native = std::to_string(sizeof(void *) * 8) + "bit";
    ::mkfifo(t.at("fifo").c_str(), 0644);
    struct Case {
        std::string path;
        std::string bits;
    } cases[] = {
        {"/usr/bin/python3", "64bit"},
        {t.write("exec32", elf_header(1, 1, 2)), "32bit"},
        {t.write("dyn32-big-endian", elf_header(1, 2, 3)), "32bit"},
        {t.write("dyn64", elf_header(2, 1, 3)), "64bit"},
        // Neither executable nor shared object: `file` gives no width, the pointer's counts.
        {t.write("rel32", elf_header(1, 1, 1)), native},
        {t.write("core32", elf_header(1, 1, 4)), native},
        {t.write("script", "#!/bin/sh\n"), native},
        {t.write("short", "\177ELF"), native},
        {t.at("absent"), native},
        {t.at("fifo"), native},
        {"", native},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ps::executable_bits(c.path), c.bits);
    }
}

// A trailing slash on the base is not doubled, and an empty base leaves the name alone. An
// absolute name replaces the base, and ".." is kept as written.
TEST(JoinPath, AsOsPathJoin)
{
    EXPECT_EQ(ps::join_path("/etc/dbus-1", "a.conf"), "/etc/dbus-1/a.conf");
    EXPECT_EQ(ps::join_path("/etc/dbus-1/", "a.conf"), "/etc/dbus-1/a.conf");
    EXPECT_EQ(ps::join_path("rel/../x", "a.conf"), "rel/../x/a.conf");
    EXPECT_EQ(ps::join_path("", "a.conf"), "a.conf");
    EXPECT_EQ(ps::join_path("/x", "/abs"), "/abs");
}

// Links are followed, so a dangling one counts as missing. A directory and a FIFO are unreadable,
// each with a reason naming its kind.
TEST(ReadOsFile, TellsMissingUnreadableAndContent)
{
    TempDir t("waypost-sysfacts");
    t.write("file", "a\r\nb");
    fs::create_directory(t.path / "dir");
    fs::create_symlink(t.path / "nowhere", t.path / "dangling");
    fs::create_symlink(t.path / "file", t.path / "link");
    ::mkfifo(t.at("fifo").c_str(), 0644);

    auto f = ps::read_os_file(t.at("file"));
    EXPECT_EQ(f.kind, ps::OsFile::CONTENT);
    EXPECT_EQ(f.content, "a\r\nb"); // raw: the bindings decode and unify line ends
    EXPECT_EQ(ps::read_os_file(t.at("link")).content, "a\r\nb");
    EXPECT_EQ(ps::read_os_file(t.at("absent")).kind, ps::OsFile::MISSING);
    EXPECT_EQ(ps::read_os_file(t.at("dangling")).kind, ps::OsFile::MISSING);
    f = ps::read_os_file(t.at("dir"));
    EXPECT_EQ(f.kind, ps::OsFile::UNREADABLE);
    EXPECT_EQ(f.reason, "not a regular file (a directory)");
    f = ps::read_os_file(t.at("fifo")); // returns at once: a FIFO is never opened
    EXPECT_EQ(f.kind, ps::OsFile::UNREADABLE);
    EXPECT_EQ(f.reason, "not a regular file (a FIFO)");
}

// Only names ending in ".conf" are taken, so other.txt is neither kept nor skipped. Kept text has
// "\r\n" and "\r" turned into "\n", unlike read_os_file's raw content. Both the path and the
// content must be valid UTF-8.
TEST(WalkConfFiles, SkipsOddEntriesWithAReasonAndKeepsTheRest)
{
    TempDir t("waypost-sysfacts");
    t.write("good.conf", "x\r\ny\rz\n");
    t.write("bad\xff.conf", "named oddly");
    t.write("latin.conf", "caf\xe9");
    t.write("surrogate.conf", "\xed\xa0\x80"); // an encoded surrogate is no UTF-8
    fs::create_symlink(t.path / "nowhere", t.path / "dangling.conf");
    ::mkfifo(t.at("fifo.conf").c_str(), 0644);
    t.write("other.txt", "");

    auto walk = ps::walk_conf_files(t.path.string());
    ASSERT_EQ(walk.files.size(), 1u);
    EXPECT_EQ(walk.files[0].name, "good.conf");
    EXPECT_EQ(walk.files[0].path, t.at("good.conf"));
    EXPECT_EQ(walk.files[0].text, "x\ny\nz\n");

    std::map<std::string, std::string> skipped;
    for (const auto &s : walk.skipped)
        skipped[s.path] = s.reason;
    EXPECT_EQ(skipped, (std::map<std::string, std::string>{
                           {t.at("bad\xff.conf"), "the path is not valid UTF-8"},
                           {t.at("latin.conf"), "the content is not valid UTF-8"},
                           {t.at("surrogate.conf"), "the content is not valid UTF-8"},
                           {t.at("dangling.conf"), "No such file or directory"},
                           {t.at("fifo.conf"), "not a regular file (a FIFO)"},
                       }));
}

// A missing root and a root that is a file both give no files; the file root yields no skipped
// entry either.
TEST(WalkConfFiles, NothingForAMissingRootOrAFile)
{
    TempDir t("waypost-sysfacts");
    t.write("a.conf", "x");
    EXPECT_TRUE(ps::walk_conf_files(t.at("absent")).files.empty());
    auto walk = ps::walk_conf_files(t.at("a.conf"));
    EXPECT_TRUE(walk.files.empty());
    EXPECT_TRUE(walk.skipped.empty());
}
