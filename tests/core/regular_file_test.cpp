// The one regular-file reader: what it refuses (kernel files that pass for regular, FIFOs,
// devices, folders, files above the whole-file limit), its streamed checksums, and md5sum's
// own field for odd names, against md5sum itself.
#include "waypost/core/regular_file.hpp"

#include "tests/fixtures/temp_dir.hpp"
#include "waypost/core/errors.hpp"
#include "waypost/core/text.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace waypost;
namespace rf = waypost::regular_file;

namespace {

// Returns the errno of a thrown OsError, or 0 when f returns normally.
int error_of(const std::function<void()> &f)
{
    try {
        f();
    } catch (const OsError &e) {
        return e.err();
    }
    return 0;
}

// The path is shell-quoted so an odd name reaches md5sum as one argument; the text before the
// first space is the field md5sum_field has to reproduce.
std::string md5sum_first_field(const std::string &path)
{
    std::string cmd = "md5sum " + shell_quote(path);
    FILE *p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    ::pclose(p);
    return out.substr(0, out.find(' '));
}

} // namespace

TEST(RegularFile, RefusesWhatIsNoOrdinaryFileAtOnce)
{
    waypost::testing::TempDir dir;
    const std::string fifo = dir.at("fifo.conf");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A kernel file that stat calls regular and empty, yet yields gigabytes.
    for (const std::string &p : {std::string("/proc/self/pagemap"), fifo, std::string("/dev/zero")}) {
        SCOPED_TRACE(p);
        // Each source is refused with EINVAL before reading, so neither the endless /dev/zero nor
        // the writer-less fifo holds the test up.
        EXPECT_EQ(error_of([&] { rf::md5_hex(p); }), EINVAL);
        EXPECT_EQ(error_of([&] { rf::read_whole(p); }), EINVAL);
    }
    EXPECT_EQ(error_of([&] { rf::read_whole(dir.path.string()); }), EISDIR);
    EXPECT_EQ(error_of([&] { rf::md5_hex(dir.at("missing")); }), ENOENT);
}

TEST(RegularFile, WholeReadsStopAtTheLimitChecksumsDoNot)
{
    waypost::testing::TempDir dir;
    const std::string big = dir.at("big");
    FILE *f = std::fopen(big.c_str(), "wb");
    // ftruncate makes a sparse file one byte over the limit without writing any data.
    ASSERT_EQ(::ftruncate(::fileno(f), static_cast<off_t>(rf::WHOLE_FILE_LIMIT + 1)), 0);
    std::fclose(f);
    EXPECT_EQ(error_of([&] { rf::read_whole(big); }), EFBIG);
    EXPECT_EQ(rf::md5_hex(big), md5sum_first_field(big));
    // Past the limit read_with_md5 leaves bytes empty but still fills in size and md5.
    auto c = rf::read_with_md5(big);
    EXPECT_FALSE(c.bytes);
    EXPECT_EQ(c.size, rf::WHOLE_FILE_LIMIT + 1);
    EXPECT_EQ(c.md5, rf::md5_hex(big));

    const std::string small = dir.write("small", "abc\n");
    EXPECT_EQ(rf::read_whole(small), "abc\n");
    EXPECT_EQ(rf::read_head(small, 2), "ab");
    auto s = rf::read_with_md5(small);
    ASSERT_TRUE(s.bytes);
    EXPECT_EQ(*s.bytes, "abc\n");
    EXPECT_EQ(s.md5, rf::md5_of("abc\n"));
    EXPECT_EQ(s.md5, md5sum_first_field(small));
}

TEST(RegularFile, Md5sumFieldEscapesAsMd5sumDoes)
{
    waypost::testing::TempDir dir;
    for (const char *name : {"plain.conf", "back\\slash.conf", "line\nfeed.conf",
                             "carriage\rreturn.conf", "blank name.conf"}) {
        SCOPED_TRACE(name);
        // Each name is written, hashed and escaped by md5sum_field, then compared with md5sum's
        // own first field.
        const std::string p = dir.write(name, "x\n");
        EXPECT_EQ(rf::md5sum_field(p, rf::md5_hex(p)), md5sum_first_field(p));
    }
}
