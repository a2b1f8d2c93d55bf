#include "waypost/core/errors.hpp"
#include "waypost/core/process.hpp"
#include "waypost/core/text.hpp"
#include "tests/fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using waypost::ProcessOptions;
using waypost::run_process;
using waypost::run_shell;

namespace {

std::set<std::string> open_fds()
{
    std::set<std::string> fds;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = readdir(d))
        fds.insert(e->d_name);
    closedir(d);
    return fds;
}

int open_fd_count() { return static_cast<int>(open_fds().size()); }

} // namespace

TEST(RunShell, ReturnsStdoutStderrAndStatus)
{
    auto r = run_shell("printf hi; printf oops >&2; exit 3");
    EXPECT_EQ(r.out, "hi");
    EXPECT_EQ(r.err, "oops");
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(r.exited);
}

TEST(RunShell, DrainsLargeOutputOnBothStreamsWithoutDeadlock)
{
    // 4 MiB on each stream, interleaved: far beyond a pipe's 64 KiB buffer.
    auto r = run_shell("head -c 4194304 /dev/zero; head -c 4194304 /dev/zero >&2; "
                       "head -c 4194304 /dev/zero");
    EXPECT_EQ(r.out.size(), 8u * 1024 * 1024);
    EXPECT_EQ(r.err.size(), 4u * 1024 * 1024);
}

TEST(RunShell, DiscardsStderrWhenNotCaptured)
{
    ProcessOptions o;
    o.capture_stderr = false;
    auto r = run_shell("echo out; echo err >&2", o);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "");
}

TEST(RunShell, LeaksNoDescriptorsAndLeavesNoZombies)
{
    int before = open_fd_count();
    for (int i = 0; i < 300; ++i)
        run_shell("true");
    EXPECT_EQ(open_fd_count(), before);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1); // no child left to reap
}

TEST(RunShell, ChildSeesNoDescriptorOfOurs)
{
    // What the child holds beyond what we held before the call: only the descriptor ls uses for
    // the listing itself, none of our pipes.
    auto before = open_fds();
    auto r = run_shell("ls -a /proc/self/fd");
    int extra = 0;
    for (const auto &fd : waypost::splitlines(r.out))
        extra += before.count(fd) ? 0 : 1;
    EXPECT_LE(extra, 1) << r.out;
}

TEST(RunProcess, PassesArgumentsVerbatim)
{
    auto r = run_process({"printf", "%s|", "a b", "$(touch /tmp/waypost-pwned)", "'q'"});
    EXPECT_EQ(r.out, "a b|$(touch /tmp/waypost-pwned)|'q'|");
}

TEST(RunProcess, FeedsStandardInput)
{
    ProcessOptions o;
    o.input = std::string(1 << 20, 'x') + "\n";
    auto r = run_process({"wc", "-c"}, o);
    EXPECT_EQ(r.out, std::to_string((1 << 20) + 1) + "\n");
}

TEST(RunProcess, NullInputIsDevNullAndEndsAtOnce)
{
    // Our own standard input stays open and empty: a child that inherited it would wait on it.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int saved = dup(0);
    dup2(fds[0], 0);
    ProcessOptions o;
    o.null_input = true;
    o.time_limit = 10.0;
    auto r = run_shell("readlink /proc/self/fd/0; cat; echo end", o);
    dup2(saved, 0);
    for (int fd : {saved, fds[0], fds[1]})
        close(fd);
    EXPECT_EQ(r.out, "/dev/null\nend\n");
}

TEST(RunProcess, InputToChildThatNeverReadsDoesNotHang)
{
    signal(SIGPIPE, SIG_IGN); // as in the interpreter
    ProcessOptions o;
    o.input = std::string(1 << 20, 'x');
    auto r = run_process({"true"}, o);
    EXPECT_EQ(r.status, 0);
}

TEST(RunProcess, WorkingDirectoryAndEnvironment)
{
    ProcessOptions o;
    o.cwd = "/usr";
    o.env_set = {"WAYPOST_PROBE=yes"};
    auto r = run_shell("pwd; echo $WAYPOST_PROBE", o);
    EXPECT_EQ(r.out, "/usr\nyes\n");
}

TEST(RunProcess, MissingProgramIsAnOsError)
{
    try {
        run_process({"/nonexistent/program"});
        FAIL() << "no error";
    } catch (const waypost::OsError &e) {
        EXPECT_EQ(e.err(), ENOENT);
        EXPECT_EQ(e.path(), "/nonexistent/program");
    }
}

TEST(RunProcess, SignalEndsChild)
{
    auto r = run_shell("kill -TERM $$");
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.status, 128 + SIGTERM);
}

// A checkpoint that throws (as an interrupt does) ends the command at once: the child is killed
// and reaped, the exception reaches the caller, and nothing is returned.
TEST(RunProcessCheckpoint, ThrowingCheckpointKillsAndReapsTheChild)
{
    struct Interrupted {};
    int calls = 0;
    ProcessOptions o;
    o.on_wait = [&] {
        if (++calls == 4)
            throw Interrupted{};
    };
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(run_process({"sleep", "30"}, o), Interrupted);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1); // no child left to reap
}

namespace {

// Ended: gone, or a zombie left for whoever adopted it to reap.
bool ended(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    size_t close = line.rfind(')');
    return close != std::string::npos && line.compare(close, 4, ") Z ") == 0;
}

} // namespace

TEST(RunProcessCheckpoint, ThrowingCheckpointEndsWhatTheChildStarted)
{
    // The shell's command and a job it put in the background both go with it.
    struct Interrupted {};
    waypost::testing::TempDir dir;
    const std::string pids = dir.at("pids");
    ProcessOptions o;
    o.on_wait = [&] {
        std::ifstream in(pids);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (std::count(text.begin(), text.end(), '\n') == 2)
            throw Interrupted{};
    };
    EXPECT_THROW(run_shell("sleep 30 & echo $! >> " + pids + "; sh -c 'echo $$ >> " + pids +
                               "; exec sleep 30'",
                           o),
                 Interrupted);
    std::ifstream in(pids);
    std::vector<pid_t> started;
    for (pid_t pid; in >> pid;)
        started.push_back(pid);
    ASSERT_EQ(started.size(), 2u);
    for (pid_t pid : started) {
        // SIGKILL lands at once, but the adopting process may take a moment to see to it.
        for (int i = 0; i < 100 && !ended(pid); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(ended(pid)) << pid;
        if (!ended(pid))
            ::kill(pid, SIGKILL);
    }
}

// The bounds of a command on a package's file: its time limit ends the command's whole group (a
// shell and what it started) and says so; it never reads our standard input. The limit leaves the
// background job time to start and write its id on a busy machine.
TEST(RunProcessBounds, TimeLimitEndsTheWholeGroupAndSaysSo)
{
    waypost::testing::TempDir dir;
    const std::string pids = dir.at("pids");
    ProcessOptions o;
    waypost::bound(o, {2.0, {}});
    EXPECT_TRUE(o.null_input);
    auto start = std::chrono::steady_clock::now();
    try {
        // The background job writes its id as the machine numbers it (the command runs in a PID
        // namespace of its own).
        run_shell("sh -c 'read -r pid _ </proc/self/stat; echo $pid >" + pids +
                      "; exec sleep 30' & sleep 30",
                  o);
        ADD_FAILURE() << "the command ran past its time limit";
    } catch (const waypost::ProcessTimeout &e) {
        EXPECT_STREQ(e.what(), "/bin/sh ran past 2 seconds and was ended");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    std::ifstream in(pids);
    pid_t background = 0;
    ASSERT_TRUE(in >> background);
    for (int i = 0; i < 100 && !ended(background); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(ended(background));
    if (!ended(background))
        ::kill(background, SIGKILL);
}

TEST(RunProcessCheckpoint, ChildThatClosesItsOutputIsStillWaitedForInSlices)
{
    struct Interrupted {};
    int calls = 0;
    ProcessOptions o;
    o.on_wait = [&] {
        if (++calls == 6)
            throw Interrupted{};
    };
    EXPECT_THROW(run_shell("exec >&- 2>&-; sleep 30", o), Interrupted);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(RunProcessCheckpoint, QuietCheckpointLeavesTheResultAlone)
{
    int calls = 0;
    ProcessOptions o;
    o.on_wait = [&] { ++calls; };
    auto r = run_shell("sleep 0.2; echo done; exit 4", o);
    EXPECT_EQ(r.out, "done\n");
    EXPECT_EQ(r.status, 4);
    EXPECT_GE(calls, 3); // sliced while the child slept, and once after it ended
}

TEST(RunProcessCheckpoint, CheckpointThrowingAtAnyPointLeavesNoChild)
{
    // Whether the throw comes while the child runs or after it has ended, nothing is returned.
    struct Interrupted {};
    ProcessOptions o;
    o.on_wait = [] { throw Interrupted{}; };
    EXPECT_THROW(run_process({"true"}, o), Interrupted);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(RunProcess, InheritedStandardErrorReachesOurOwn)
{
    char path[] = "/tmp/waypost-stderr-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    int saved = dup(2);
    dup2(fd, 2);
    ProcessOptions o;
    o.inherit_stderr = true;
    auto r = run_shell("echo out; echo err >&2", o);
    dup2(saved, 2);
    close(saved);
    close(fd);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "");
    std::ifstream written(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "err\n");
    unlink(path);
}

TEST(RunTool, AProgramThatCannotStartFailsAsInTheShell)
{
    auto missing = waypost::run_tool({"/nonexistent/program", "x"});
    EXPECT_EQ(missing.status, 127);
    EXPECT_TRUE(missing.exited);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(waypost::run_tool({"/etc"}).status, 126);
    EXPECT_EQ(waypost::run_tool({"sh", "-c", "echo hi; exit 3"}).out, "hi\n");
    EXPECT_EQ(waypost::run_tool({"sh", "-c", "exit 3"}).status, 3);
}
