// Files created new: never through a link or over a file already at the name, with exactly the
// mode asked for whatever the umask; a replacement is whole or not at all.
#include "waypost/core/errors.hpp"
#include "waypost/core/new_file.hpp"

#include "tests/fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using waypost::testing::TempDir;

namespace {

// Sets the umask for one case and puts the old one back.
struct Umask {
    mode_t old;
    explicit Umask(mode_t m) : old(::umask(m)) {}
    ~Umask() { ::umask(old); }
};

mode_t mode_of(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::string content_of(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

size_t entries(const std::filesystem::path &dir)
{
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                             std::filesystem::directory_iterator()));
}

} // namespace

TEST(NewFile, ModesAreExactWhateverTheUmask)
{
    for (mode_t mask : {mode_t(0), mode_t(077)}) {
        Umask umask(mask);
        TempDir dir;
        int fd = waypost::create_new_file(dir.at("private"), 0600);
        ::close(fd);
        EXPECT_EQ(mode_of(dir.at("private")), 0600u);
        waypost::replace_file(dir.at("page"), "<p>", 0644);
        EXPECT_EQ(mode_of(dir.at("page")), 0644u);
        fd = waypost::open_own_for_append(dir.at("log"), 0600);
        ::close(fd);
        EXPECT_EQ(mode_of(dir.at("log")), 0600u);
        waypost::make_folders(dir.at("a/b/c"), 0700);
        for (const char *folder : {"a", "a/b", "a/b/c"})
            EXPECT_EQ(mode_of(dir.at(folder)), 0700u) << folder;
        waypost::make_folders(dir.at("shared/"), 0755);
        EXPECT_EQ(mode_of(dir.at("shared")), 0755u);
    }
}

TEST(NewFile, NothingAtTheNameIsWrittenThrough)
{
    TempDir dir;
    const std::string target = dir.write("target", "keep");
    ASSERT_EQ(::symlink(target.c_str(), dir.at("link").c_str()), 0);
    ASSERT_EQ(::symlink(dir.at("nowhere").c_str(), dir.at("dangling").c_str()), 0);
    dir.write("existing", "old");
    for (const char *name : {"link", "dangling", "existing"}) {
        try {
            waypost::create_new_file(dir.at(name), 0600);
            ADD_FAILURE() << name << " was opened";
        } catch (const waypost::OsError &e) {
            EXPECT_EQ(e.err(), EEXIST) << name;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir.at("nowhere")));
    // Appending takes only a regular file of this account's own with one name.
    EXPECT_THROW(waypost::open_own_for_append(dir.at("link"), 0600), waypost::OsError);
    EXPECT_THROW(waypost::open_own_for_append(dir.at("dangling"), 0600), waypost::OsError);
    ASSERT_EQ(::link(dir.at("existing").c_str(), dir.at("second-name").c_str()), 0);
    EXPECT_THROW(waypost::open_own_for_append(dir.at("existing"), 0600), waypost::OsError);
    ASSERT_EQ(::mkfifo(dir.at("fifo").c_str(), 0600), 0);
    EXPECT_THROW(waypost::open_own_for_append(dir.at("fifo"), 0600), waypost::OsError);
    EXPECT_EQ(content_of(target), "keep");
    EXPECT_EQ(content_of(dir.at("existing")), "old");

    const std::string own = dir.write("own", "one\n");
    ::chmod(own.c_str(), 0600);
    int fd = waypost::open_own_for_append(own, 0600);
    ASSERT_EQ(::write(fd, "two\n", 4), 4);
    ::close(fd);
    EXPECT_EQ(content_of(own), "one\ntwo\n");
}

TEST(NewFile, ReplacementIsWholeOrNothing)
{
    TempDir dir;
    const std::string report = dir.write("report", "old");
    // A link at the name is replaced itself, never written through.
    const std::string target = dir.write("target", "keep");
    ASSERT_EQ(::symlink(target.c_str(), dir.at("linked").c_str()), 0);
    waypost::replace_file(dir.at("linked"), "new", 0600);
    EXPECT_EQ(content_of(target), "keep");
    EXPECT_EQ(content_of(dir.at("linked")), "new");
    {
        waypost::TempFile unfinished(report, 0600);
        unfinished.write("half");
        EXPECT_EQ(entries(dir.path), 4u);
    }
    EXPECT_EQ(entries(dir.path), 3u); // the unfinished temporary file is gone
    EXPECT_EQ(content_of(report), "old");
    waypost::replace_file(report, "new", 0600);
    EXPECT_EQ(content_of(report), "new");
    EXPECT_EQ(entries(dir.path), 3u);
    // A folder that cannot take the temporary file: the error names the target.
    try {
        waypost::replace_file(dir.at("missing/report"), "x", 0600);
        ADD_FAILURE() << "written into a missing folder";
    } catch (const waypost::OsError &e) {
        EXPECT_EQ(e.err(), ENOENT);
        EXPECT_EQ(e.path(), dir.at("missing/report"));
    }
}
