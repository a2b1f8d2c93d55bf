// The lock on a file only the running account can open: how the file is made, what is refused in
// its place, and that a second holder waits or is told who holds it.
#include "waypost/core/errors.hpp"
#include "waypost/core/private_lock.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using waypost::OsError;
using waypost::PrivateLock;

namespace {

// Gives each test a fresh folder made by mkdtemp, with path_ naming a lock file in it that does
// not yet exist; TearDown removes the whole folder, so whatever a case plants goes with it.
class PrivateLockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/private-lock-XXXXXX";
        // mkdtemp fills in the XXXXXX of tmpl in place, so tmpl holds the new folder's name once
        // it returns.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/run.lock";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string dir_, path_;
};

// Runs take and returns the errno of an OsError it throws, or 0 when it returns normally; any
// other exception passes on to the caller.
int error_of(const std::function<void()> &take)
{
    try {
        take();
    } catch (const OsError &e) {
        return e.err();
    }
    return 0;
}

TEST_F(PrivateLockTest, CreatesTheFile0600WhateverTheUmask)
{
    // With the umask at 0 a file created with a wider mode would keep it, so an exact 0600 shows
    // the lock sets the mode itself.
    mode_t old = ::umask(0);
    {
        auto lock = PrivateLock::wait(path_);
        struct stat st {};
        ASSERT_EQ(::stat(path_.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, ::geteuid());
    }
    ::umask(old);
}

TEST_F(PrivateLockTest, RefusesWhatIsNotAPrivateFileOfThisAccount)
{
    // Each case plants something at the lock's name and gives the errno that both wait and
    // try_take must report.
    struct Case {
        const char *name;
        std::function<void(const std::string &, const std::string &)> plant;
        int err;
    } cases[] = {
        {"link to a file elsewhere",
         [](const std::string &dir, const std::string &path) {
             std::string target = dir + "/elsewhere";
             ::close(::open(target.c_str(), O_CREAT | O_WRONLY, 0600));
             // A link is refused with ELOOP whether its target exists or not.
             ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
         },
         ELOOP},
        {"dangling link",
         [](const std::string &dir, const std::string &path) {
             // The loop's last check shows that refusing this link created nothing at its target.
             ASSERT_EQ(::symlink((dir + "/created-through-link").c_str(), path.c_str()), 0);
         },
         ELOOP},
        {"file others can open",
         [](const std::string &, const std::string &path) {
             ::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0600));
             // The chmod follows the open so the mode is 0644 whatever the umask is.
             ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
         },
         EPERM},
        {"fifo",
         [](const std::string &, const std::string &path) {
             ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
         },
         EPERM},
        {"folder",
         [](const std::string &, const std::string &path) {
             ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
         },
         EISDIR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case planted, a folder included; a missing name is no error.
        std::filesystem::remove_all(path_);
        c.plant(dir_, path_);
        EXPECT_EQ(error_of([&] { PrivateLock::wait(path_); }), c.err);
        EXPECT_EQ(error_of([&] { PrivateLock::try_take(path_); }), c.err);
        EXPECT_FALSE(std::filesystem::exists(dir_ + "/created-through-link"));
    }
}

TEST_F(PrivateLockTest, RefusesAnotherAccountsFile)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the file to another account";
    ::close(::open(path_.c_str(), O_CREAT | O_WRONLY, 0600));
    // Gives the file to a user and group other than root's, which only root may do.
    ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
    EXPECT_EQ(error_of([&] { PrivateLock::wait(path_); }), EPERM);
}

TEST_F(PrivateLockTest, ASecondTakerIsToldWhoHoldsIt)
{
    auto held = PrivateLock::wait(path_);
    // The text stored here is what a refused taker reads back through its second argument.
    held.describe("process 42, started at noon");
    std::string holder;
    // The second take comes from the same process and is still refused, so the lock conflicts
    // between takes and not only between processes.
    EXPECT_FALSE(PrivateLock::try_take(path_, &holder).has_value());
    EXPECT_EQ(holder, "process 42, started at noon");
    // release hands the descriptor over; the lock is given up only once it is closed, and try_take
    // then succeeds.
    int fd = held.release();
    ::close(fd);
    auto again = PrivateLock::try_take(path_);
    EXPECT_TRUE(again.has_value());
}

TEST_F(PrivateLockTest, WaitWaitsForTheHolder)
{
    auto held = PrivateLock::wait(path_);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The child writes one byte to the pipe once it holds the lock.
    pid_t child = ::fork();
    if (child == 0) {
        // Taken only once the parent lets go (the copy of its descriptor closed here first, as a
        // lock lasts while any copy is open); the child reports through the pipe and its status.
        ::close(held.release());
        ::close(ready[0]);
        auto mine = PrivateLock::wait(path_);
        char done = 1;
        ::_exit(::write(ready[1], &done, 1) == 1 ? 0 : 1);
    }
    ::close(ready[1]);
    ::fcntl(ready[0], F_SETFL, O_NONBLOCK);
    ::usleep(300000);
    char got = 0;
    EXPECT_EQ(::read(ready[0], &got, 1), -1) << "the child took a held lock";
    ::close(held.release());
    ::fcntl(ready[0], F_SETFL, 0);
    EXPECT_EQ(::read(ready[0], &got, 1), 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(ready[0]);
}

// The iterator's own descriptor is counted too, equally in both counts that are compared.
size_t open_descriptors()
{
    size_t n = 0;
    for ([[maybe_unused]] auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// A wait for a held lock calls its checkpoint in slices, and what the checkpoint throws ends the
// wait at once: how an interrupt ends a wait for a run that holds the lock for minutes.
TEST_F(PrivateLockTest, TheCheckpointEndsAWaitForAHeldLock)
{
    struct Interrupted {};
    int calls = 0;
    auto interrupt_at_third = [&] {
        if (++calls == 3)
            throw Interrupted{};
    };
    {
        auto free = PrivateLock::wait(path_, interrupt_at_third);
        EXPECT_EQ(calls, 0) << "a free lock was waited for";
    }
    // Now held, so the next wait cannot return and has to call its checkpoint.
    auto held = PrivateLock::wait(path_);
    size_t open_before = open_descriptors();
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(PrivateLock::wait(path_, interrupt_at_third), Interrupted);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(calls, 3);
    // Three checkpoint calls within a second show the wait is cut into short slices.
    EXPECT_LT(waited, std::chrono::seconds(1));
    EXPECT_EQ(open_descriptors(), open_before) << "the waiter's descriptor was left open";
}

} // namespace
