// Folders opened by a walk from "/" that no other account can redirect: missing ones made with the
// exact mode, links of this account's (or root's) followed, anything another account could change
// on the way refused, and the descriptor still naming the folder after its path changed.
#include "waypost/core/checked_folder.hpp"
#include "waypost/core/errors.hpp"
#include "waypost/core/new_file.hpp"
#include "waypost/core/private_lock.hpp"

#include "tests/fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

using waypost::testing::TempDir;

namespace {

// Ties a descriptor to a path by inode. A failed fstat records a test failure and returns 0 from
// the zeroed struct.
ino_t inode_of_fd(const waypost::UniqueFd &fd)
{
    struct stat st {};
    EXPECT_EQ(::fstat(fd.get(), &st), 0);
    return st.st_ino;
}

ino_t inode_of(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

// Uses lstat, so a link gives its own mode. Masking with 07777 keeps the permission, setuid,
// setgid and sticky bits and drops the type bits, so a folder made 0755 compares equal to 0755u.
mode_t mode_of(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The error a call throws: its errno, the path it names and its text.
struct Thrown {
    // Stays 0, with an empty path and text and refused false, when the call threw nothing.
    int err = 0;
    std::string path;
    std::string what;
    bool refused = false;
};

// PathRefused is caught first, so the OsError handler never takes it. Any other exception passes
// through and fails the test.
Thrown thrown_by(const std::function<void()> &call)
{
    try {
        call();
    } catch (const waypost::PathRefused &e) {
        return {e.err(), e.path(), e.what(), true};
    } catch (const waypost::OsError &e) {
        return {e.err(), e.path(), e.what(), false};
    }
    return {};
}

// Runs a case from another current folder and goes back.
struct InFolder {
    int old;
    // "." is opened before the chdir, so the destructor can return by fchdir even if the old
    // folder's path changes meanwhile. If the open fails, old is -1 and the fchdir in the
    // destructor records the failure.
    explicit InFolder(const std::string &path) : old(::open(".", O_RDONLY | O_DIRECTORY))
    {
        EXPECT_EQ(::chdir(path.c_str()), 0);
    }
    ~InFolder()
    {
        EXPECT_EQ(::fchdir(old), 0);
        ::close(old);
    }
};

} // namespace

TEST(CheckedFolder, MakesWhatIsMissingWithTheExactModeWhateverTheUmask)
{
    TempDir dir;
    // Under umask 077 a plain mkdir with 0755 would give 0755 & ~077 = 0700, so finding 0755 on
    // every level shows the mode is set exactly.
    mode_t old = ::umask(077);
    auto fd = waypost::open_checked_folder(dir.at("var/opt/zarn/Waypost"), 0755);
    ::umask(old);
    for (const char *folder : {"var", "var/opt", "var/opt/zarn", "var/opt/zarn/Waypost"})
        EXPECT_EQ(mode_of(dir.at(folder)), 0755u) << folder;
    EXPECT_EQ(inode_of_fd(fd), inode_of(dir.at("var/opt/zarn/Waypost")));
    // A folder there is taken as it is.
    EXPECT_EQ(inode_of_fd(waypost::open_checked_folder(dir.at("var/opt"), 0700)),
              inode_of(dir.at("var/opt")));
    // The mode applies only to folders the call makes; an existing folder asked for with 0700
    // keeps 0755.
    EXPECT_EQ(mode_of(dir.at("var/opt")), 0755u);
}

TEST(CheckedFolder, FollowsOwnLinksDotDotAndRelativePaths)
{
    TempDir dir;
    std::filesystem::create_directories(dir.at("x/y/z"));
    // A relative target resolves from the link's own folder, giving x/y; the next link holds an
    // absolute target.
    ASSERT_EQ(::symlink("x/y", dir.at("rel").c_str()), 0);
    ASSERT_EQ(::symlink(dir.at("x").c_str(), dir.at("abs").c_str()), 0);
    struct Case {
        std::string path;
        std::string is;
    } cases[] = {
        {dir.at("rel/z"), dir.at("x/y/z")},
        {dir.at("rel/.."), dir.at("x")}, // the parent of the link's target, as the kernel has it
        {dir.at("abs/./y//z/"), dir.at("x/y/z")},
        {dir.at("x/y/../../rel"), dir.at("x/y")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(inode_of_fd(waypost::open_checked_folder(c.path)), inode_of(c.is));
        // An empty string from path_refusal means nothing on the way was refused.
        EXPECT_EQ(waypost::path_refusal(c.path), "");
    }
    // From x, "../rel/z" climbs to the temporary folder and then goes through the relative link.
    InFolder here(dir.at("x"));
    EXPECT_EQ(inode_of_fd(waypost::open_checked_folder("../rel/z")), inode_of(dir.at("x/y/z")));
    // Missing folders of a relative path are made below the current folder.
    auto made = waypost::open_checked_folder("new/sub", 0755);
    EXPECT_EQ(inode_of_fd(made), inode_of(dir.at("x/new/sub")));
}

TEST(CheckedFolder, RefusesAFolderOthersCanWriteUnlessItIsSticky)
{
    TempDir dir;
    std::filesystem::create_directories(dir.at("open"));
    std::filesystem::create_directories(dir.at("group"));
    std::filesystem::create_directories(dir.at("sticky"));
    // 0777 lets others write and 0775 lets the group write; both are refused. 01777 is accepted
    // because its sticky bit is set.
    ASSERT_EQ(::chmod(dir.at("open").c_str(), 0777), 0);
    ASSERT_EQ(::chmod(dir.at("group").c_str(), 0775), 0);
    ASSERT_EQ(::chmod(dir.at("sticky").c_str(), 01777), 0);
    for (const char *name : {"open", "group"}) {
        SCOPED_TRACE(name);
        const std::string folder = dir.at(name), target = folder + "/report";
        char mode[8];
        // The mode appears as four octal digits, such as "0775", matching the refusal text.
        std::snprintf(mode, sizeof mode, "%04o", name == std::string("open") ? 0777 : 0775);
        // The text names the refused folder first and the target after it.
        const std::string says = "refused: " + folder + ", on the way to " + target +
                                 ", is a folder others can write (mode " + mode + ")";
        Thrown e = thrown_by([&] { waypost::open_checked_folder(target, 0755); });
        EXPECT_TRUE(e.refused);
        EXPECT_EQ(e.err, EPERM);
        EXPECT_EQ(e.path, folder);
        EXPECT_EQ(e.what, says);
        // The refusal comes before anything is made below the refused folder.
        EXPECT_FALSE(std::filesystem::exists(target));
        EXPECT_EQ(waypost::path_refusal(target), says);
        // The folder itself, as the last one.
        EXPECT_EQ(thrown_by([&] { waypost::open_checked_folder(folder); }).what,
                  "refused: " + folder + " is a folder others can write (mode " + mode + ")");
    }
    auto fd = waypost::open_checked_folder(dir.at("sticky/report"), 0755);
    EXPECT_EQ(inode_of_fd(fd), inode_of(dir.at("sticky/report")));
    EXPECT_EQ(waypost::path_refusal(dir.at("sticky/report")), "");
}

TEST(CheckedFolder, RefusesWhatAnotherAccountOwns)
{
    // Giving folders and links to another uid with chown and lchown needs root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "gives folders and links to another account (needs root)";
    TempDir dir;
    std::filesystem::create_directories(dir.at("theirs"));
    std::filesystem::create_directories(dir.at("secret"));
    ASSERT_EQ(::chown(dir.at("theirs").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::symlink(dir.at("secret").c_str(), dir.at("link").c_str()), 0);
    // lchown changes the owner of the link itself and leaves its target as it was.
    ASSERT_EQ(::lchown(dir.at("link").c_str(), 65534, 65534), 0);
    struct Case {
        std::string path, entry, says;
    } cases[] = {
        {dir.at("theirs/report"), dir.at("theirs"), "a folder of another account's (uid 65534)"},
        {dir.at("link/report"), dir.at("link"), "a link of another account's (uid 65534)"},
        {dir.at("link"), dir.at("link"), "a link of another account's (uid 65534)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        Thrown e = thrown_by([&] { waypost::open_checked_folder(c.path, 0755); });
        EXPECT_TRUE(e.refused);
        EXPECT_EQ(e.path, c.entry);
        EXPECT_NE(e.what.find(" is " + c.says), std::string::npos) << e.what;
        EXPECT_NE(waypost::path_refusal(c.path), "");
    }
    // An empty secret shows the walk did not follow the refused link to make report there; an
    // empty theirs shows nothing was made in the refused folder.
    EXPECT_TRUE(std::filesystem::is_empty(dir.at("secret")));
    EXPECT_TRUE(std::filesystem::is_empty(dir.at("theirs")));
}

TEST(CheckedFolder, MissingEntriesAndEntriesThatAreNoFolder)
{
    TempDir dir;
    dir.write("file", "x");
    // The link points at itself, so resolving it fails with ELOOP.
    ASSERT_EQ(::symlink("loop", dir.at("loop").c_str()), 0);
    struct Case {
        std::string path;
        int err;
        std::string names;
    } cases[] = {
        {dir.at("missing/sub"), ENOENT, dir.at("missing")},
        {dir.at("file/sub"), ENOTDIR, dir.at("file")},
        {dir.at("file"), ENOTDIR, dir.at("file")},
        {dir.at("loop/sub"), ELOOP, dir.at("loop")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        Thrown e = thrown_by([&] { waypost::open_checked_folder(c.path); });
        EXPECT_FALSE(e.refused);
        EXPECT_EQ(e.err, c.err);
        // The error names the first entry that is missing or is not a folder, not the whole path.
        EXPECT_EQ(e.path, c.names);
    }
    // A check makes nothing, and what is missing is nothing another account could change.
    EXPECT_EQ(waypost::path_refusal(dir.at("missing/sub")), "");
    EXPECT_FALSE(std::filesystem::exists(dir.at("missing")));
    // For an entry that is not a folder, path_refusal throws instead of returning a text.
    EXPECT_EQ(thrown_by([&] { waypost::path_refusal(dir.at("file/sub")); }).err, ENOTDIR);
}

TEST(CheckedFolder, AMissingFolderThatDotDotClimbsOutOfIsNoSuchFolderAndNeverMade)
{
    TempDir dir;
    std::filesystem::create_directories(dir.at("x"));
    // The link's target climbs out of a folder that is missing.
    ASSERT_EQ(::symlink("gone/..", dir.at("up").c_str()), 0);
    struct Case {
        std::string path, names;
    } cases[] = {
        {dir.at("new/../x"), dir.at("new")},
        {dir.at("x/nothere/../rep2"), dir.at("x/nothere")},
        {dir.at("new/a/../b"), dir.at("new")},
        {dir.at("x/new/.."), dir.at("x/new")},
        {dir.at("up/x"), dir.at("gone")}, // the ".." a link brings
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        std::function<void()> make = [&] { waypost::open_checked_folder(c.path, 0755); };
        std::function<void()> check = [&] { waypost::path_refusal(c.path); };
        // Making and checking must fail alike, with ENOENT naming the first missing folder, so
        // that neither makes it.
        for (const auto &call : {make, check}) {
            Thrown e = thrown_by(call);
            EXPECT_FALSE(e.refused);
            EXPECT_EQ(e.err, ENOENT);
            EXPECT_EQ(e.path, c.names);
        }
    }
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir.path))
        names.push_back(entry.path().lexically_relative(dir.path).string());
    std::sort(names.begin(), names.end());
    // Only up and x are present, so no case made a folder, not even new from "new/../x".
    EXPECT_EQ(names, (std::vector<std::string>{"up", "x"}));
    // A ".." out of a folder that is there, or before the missing ones, is taken.
    auto fd = waypost::open_checked_folder(dir.at("x/../new/sub"), 0755);
    EXPECT_EQ(inode_of_fd(fd), inode_of(dir.at("new/sub")));
    EXPECT_EQ(waypost::path_refusal(dir.at("x/../other/sub")), "");
}

TEST(CheckedFolder, FilesGoWhereTheDescriptorLeadsAfterThePathChanged)
{
    TempDir dir;
    // The descriptor is taken first; the folder is then moved, and a link to elsewhere is planted
    // under its old name.
    auto fd = waypost::open_checked_folder(dir.at("report"), 0755);
    std::filesystem::create_directories(dir.at("elsewhere"));
    std::filesystem::rename(dir.at("report"), dir.at("moved"));
    ASSERT_EQ(::symlink(dir.at("elsewhere").c_str(), dir.at("report").c_str()), 0);
    {
        // The lock, the replaced file and the temporary file are all opened relative to fd. The
        // path arguments give only the names used in errors.
        auto lock = waypost::PrivateLock::wait(fd.get(), ".lock", dir.at("report/.lock"));
        waypost::replace_file_at(fd.get(), "page", "<p>", 0644, dir.at("report/page"));
        waypost::TempFile unfinished(fd.get(), "rows", 0644, dir.at("report/rows"));
        // The temporary file is left unfinished and is destroyed at the end of the block.
        unfinished.write("half");
    }
    // An empty elsewhere shows nothing went through the planted link.
    EXPECT_TRUE(std::filesystem::is_empty(dir.at("elsewhere")));
    std::ifstream in(dir.at("moved/page"));
    std::ostringstream page;
    page << in.rdbuf();
    EXPECT_EQ(page.str(), "<p>");
    EXPECT_EQ(mode_of(dir.at("moved/page")), 0644u);
    EXPECT_EQ(mode_of(dir.at("moved/.lock")), 0600u);
    // The unfinished temporary file was removed from the same folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.at("moved")),
                            std::filesystem::directory_iterator()),
              2);
    // An error names the target by the path given for it.
    std::filesystem::remove_all(dir.at("moved"));
    // With moved removed, fd names a deleted folder, so creating in it fails with ENOENT, reported
    // under the given path "shown".
    Thrown e = thrown_by([&] { waypost::replace_file_at(fd.get(), "page", "x", 0644, "shown"); });
    EXPECT_EQ(e.err, ENOENT);
    EXPECT_EQ(e.path, "shown");
}
