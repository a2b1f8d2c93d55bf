// Nothing a command on package files starts outlives it: each case runs with a PID namespace per
// command (the kernel ends what the command left) and without one (the fallback that finds what it
// left by process), and checks by process id, as the machine numbers them, that nothing is left.
#include "waypost/core/contained.hpp"
#include "waypost/core/process.hpp"
#include "tests/fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <spawn.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

using waypost::ProcessOptions;
using waypost::run_shell;
using namespace std::chrono_literals;

namespace {

const std::string HELPER = WAYPOST_PROCESS_HELPER;

// Ended and reaped: no process holds the number any more (a zombie still does).
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

bool gone_soon(pid_t pid)
{
    for (int i = 0; i < 100 && !gone(pid); ++i)
        std::this_thread::sleep_for(20ms);
    return gone(pid);
}

std::vector<pid_t> pids_in(const std::string &path)
{
    std::ifstream in(path);
    std::vector<pid_t> pids;
    for (pid_t pid; in >> pid;)
        pids.push_back(pid);
    return pids;
}

// Ends what a failed case left.
void kill_left(const std::vector<pid_t> &pids)
{
    for (pid_t pid : pids)
        if (!gone(pid))
            ::kill(pid, SIGKILL);
}

// A folder with PIDS (the file the processes a command leaves write their ids to) and REPORT, a
// script that writes its own id there, as the machine numbers it, and becomes the rest of its
// arguments: `REPORT sleep 987613`.
struct Scene {
    waypost::testing::TempDir dir;
    std::string pids = dir.at("pids");
    std::string report = dir.write("report", "#!/bin/sh\n"
                                             "read -r pid _ </proc/self/stat\n"
                                             "echo \"$pid\" >>'" +
                                                 pids +
                                                 "'\n"
                                                 "exec \"$@\"\n");

    Scene() { ::chmod(report.c_str(), 0755); }

    // `line` with PIDS, REPORT, HELPER and GROUP (this process's group) put in.
    std::string shell(std::string line) const
    {
        auto put = [&line](const std::string &name, const std::string &value) {
            for (size_t at; (at = line.find(name)) != std::string::npos;)
                line.replace(at, name.size(), value);
        };
        put("PIDS", pids);
        put("REPORT", report);
        put("HELPER", HELPER);
        put("GROUP", std::to_string(::getpgrp()));
        return line;
    }
};

// Runs each case with namespaces (skipped where none can be made) and without.
class Containment : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        waypost::contained::allow_namespaces(GetParam());
        if (GetParam() && !waypost::contained::namespaces_work())
            GTEST_SKIP() << "this account cannot make PID namespaces";
    }
    void TearDown() override { waypost::contained::allow_namespaces(true); }
};

// How the forked body of a test ended, once it has: its exit status, or 128 plus the signal that
// ended it. A body that could not set up its scene (no namespace or filter of its own) ends 77.
int child_status(pid_t child)
{
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string mode_name(const ::testing::TestParamInfo<bool> &info)
{
    return info.param ? "PidNamespace" : "Fallback";
}

struct LeftBehind {
    const char *what;
    const char *line;
};

const LeftBehind LEFT_BEHIND[] = {
    {"a daemon in a session of its own",
     "setsid REPORT sleep 987613 >/dev/null 2>&1 </dev/null & echo answer"},
    {"a daemon whose parent left at once (a double fork)",
     "setsid sh -c 'REPORT sleep 987613 >/dev/null 2>&1 </dev/null &'; echo answer"},
    {"a helper holding the output open", "REPORT sleep 987613 & echo answer"},
    {"a daemon in a session of its own holding the output open",
     "setsid REPORT sleep 987613 & echo answer"},
    {"a process that joined the check's own group",
     "HELPER join-group GROUP PIDS >/dev/null 2>&1 </dev/null & echo answer"},
    {"a process whose main thread ended, its other thread running on",
     "setsid HELPER main-thread-exits PIDS >/dev/null 2>&1 </dev/null & echo answer"},
};

} // namespace

// A bounded command is done when its own process exits: its answer is kept at once, and what it
// left running, in its group, in a session of its own, in the check's own group or as a zombie
// with a live thread, is ended and reaped.
TEST_P(Containment, AnswerIsKeptAndNothingTheCommandLeftRuns)
{
    for (const LeftBehind &c : LEFT_BEHIND) {
        SCOPED_TRACE(c.what);
        Scene scene;
        ProcessOptions o;
        waypost::bound(o, {5.0, [] {}});
        auto start = std::chrono::steady_clock::now();
        waypost::ProcessResult r;
        // The process it leaves has written its id before the command's answer is complete.
        EXPECT_NO_THROW(r = run_shell(scene.shell(std::string(c.line) +
                                                  "; while [ ! -s PIDS ]; do sleep 0.01; done"),
                                      o));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        EXPECT_EQ(r.out, "answer\n");
        EXPECT_EQ(r.status, 0);
        std::vector<pid_t> left = pids_in(scene.pids);
        ASSERT_EQ(left.size(), 1u);
        EXPECT_TRUE(gone_soon(left[0])) << left[0];
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1); // nothing of ours left to reap
        kill_left(left);
    }
}

// However a bounded command is ended (its time limit, an interrupt at its checkpoint), what it
// started in a session of its own, which a kill of its group cannot reach, goes with it.
TEST_P(Containment, EndedCommandLeavesNothing)
{
    struct Interrupted {};
    struct Ending {
        const char *what;
        double limit;
        bool interrupt;
    };
    for (const Ending &c : {Ending{"time limit", 2.0, false}, Ending{"interrupt", 30.0, true}}) {
        SCOPED_TRACE(c.what);
        Scene scene;
        ProcessOptions o;
        waypost::bound(o, {c.limit, [&] {
                               if (c.interrupt && pids_in(scene.pids).size() == 2)
                                   throw Interrupted{};
                           }});
        auto start = std::chrono::steady_clock::now();
        try {
            run_shell(scene.shell("setsid REPORT sleep 987614 >/dev/null 2>&1 </dev/null & "
                                  "REPORT sleep 987615"),
                      o);
            ADD_FAILURE() << "the command ran to its end";
        } catch (const waypost::ProcessTimeout &) {
            EXPECT_FALSE(c.interrupt);
        } catch (const Interrupted &) {
            EXPECT_TRUE(c.interrupt);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
        std::vector<pid_t> left = pids_in(scene.pids);
        ASSERT_EQ(left.size(), 2u);
        for (pid_t pid : left)
            EXPECT_TRUE(gone_soon(pid)) << pid;
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
        kill_left(left);
    }
}

// Whether a process whose command line holds `marker` (its words joined by blanks) runs anywhere
// on the machine, within two seconds from now.
bool still_runs(const std::string &marker)
{
    for (int i = 0; i < 100; ++i) {
        bool found = false;
        DIR *d = ::opendir("/proc");
        if (!d)
            return false;
        while (dirent *e = ::readdir(d)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9')
                continue;
            // Read raw: a process that ends meanwhile fails the read (ESRCH).
            std::string path = std::string("/proc/") + e->d_name + "/cmdline";
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                continue;
            char buf[4096];
            ssize_t n = ::read(fd, buf, sizeof buf);
            ::close(fd);
            if (n <= 0)
                continue;
            std::string line(buf, static_cast<size_t>(n));
            std::replace(line.begin(), line.end(), '\0', ' ');
            found = found || line.find(marker) != std::string::npos;
        }
        ::closedir(d);
        if (!found)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The time limit is judged when the command exits: an answer given in time stands, however long
// ending what it left takes (here a daemon that ignores SIGTERM, which without a namespace is
// given half a second before it is killed, longer than the limit). Were the clean-up counted, no
// try could stand; the command's own start, which does count, can run late on a busy machine, so
// a try whose command was late is made again. Each try, however it ends, leaves nothing running.
TEST_P(Containment, AnswerInTimeStandsWhateverTheCleanUpTakes)
{
    bool stood = false;
    for (int attempt = 1; attempt <= 5 && !stood; ++attempt) {
        SCOPED_TRACE(attempt);
        ProcessOptions o;
        waypost::bound(o, {0.3, [] {}});
        try {
            auto r = run_shell(
                "trap '' TERM; setsid sleep 987616 >/dev/null 2>&1 </dev/null & echo answer", o);
            EXPECT_EQ(r.out, "answer\n");
            stood = true;
        } catch (const waypost::ProcessTimeout &) {
        }
        EXPECT_FALSE(still_runs("sleep 987616")) << "the daemon was left running";
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    }
    EXPECT_TRUE(stood) << "an answer given in time was taken for late in every try";
}

// Commands run on several threads at once: one that ends leaves alone a daemon that a command
// still running on another thread has started; that command's own end takes it.
TEST_P(Containment, EndingCommandSparesWhatARunningCommandStarted)
{
    Scene scene;
    ProcessOptions first;
    waypost::bound(first, {10.0, [] {}});
    std::thread other;
    // This thread's command starts first, so that the daemon starts while it runs.
    first.on_wait = [&] {
        if (!other.joinable())
            other = std::thread([&scene] {
                ProcessOptions o;
                waypost::bound(o, {10.0, [] {}});
                auto r = run_shell(scene.shell("setsid sh -c 'REPORT sleep 987617 >/dev/null 2>&1 "
                                               "</dev/null &'; sleep 1.5; echo done"),
                                   o);
                EXPECT_EQ(r.out, "done\n");
            });
    };
    run_shell("sleep 0.7", first);
    std::vector<pid_t> left = pids_in(scene.pids);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_FALSE(gone(left[0])) << "a running command's daemon was ended";
    other.join();
    EXPECT_TRUE(gone_soon(left[0])) << left[0];
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    kill_left(left);
}

// The check killed outright (kill -9) while a command stalls: the command and what it started end
// with it, also where the command changed its credentials (which clears the parent-death signal
// of the process that did) before it stalled.
TEST_P(Containment, CheckKilledOutrightLeavesNothing)
{
    if (!GetParam())
        GTEST_SKIP() << "without a namespace only the command's own process ends with the check";
    struct Stall {
        const char *what;
        const char *line;
        bool as_root;
    };
    const Stall stalls[] = {
        {"a stalled command",
         "setsid REPORT sleep 987618 >/dev/null 2>&1 </dev/null & REPORT sleep 987619", false},
        {"a command that changed its effective group and back, then stalled",
         "setsid REPORT sleep 987622 >/dev/null 2>&1 </dev/null & exec HELPER change-gid PIDS",
         true},
    };
    for (const Stall &c : stalls) {
        SCOPED_TRACE(c.what);
        if (c.as_root && ::geteuid() != 0) {
            std::cout << "[ SKIPPED  ] " << c.what << ": only root can change its group and back\n";
            continue;
        }
        Scene scene;
        std::string line = scene.shell(c.line);
        pid_t check = ::fork();
        ASSERT_GE(check, 0);
        if (check == 0) {
            ProcessOptions o;
            waypost::bound(o, {60.0, [] {}});
            try {
                run_shell(line, o);
            } catch (...) {
            }
            ::_exit(0);
        }
        for (int i = 0; i < 500 && pids_in(scene.pids).size() < 2; ++i)
            std::this_thread::sleep_for(10ms);
        ::kill(check, SIGKILL);
        ::waitpid(check, nullptr, 0);
        std::vector<pid_t> left = pids_in(scene.pids);
        ASSERT_EQ(left.size(), 2u);
        for (pid_t pid : left)
            EXPECT_TRUE(gone_soon(pid)) << pid;
        kill_left(left);
    }
}

// A command killed by a signal is told as killed (128 plus the signal), never as a success: also
// one that raises on itself the signal that ended its child, as sudo does.
TEST_P(Containment, CommandKilledByASignalIsToldSo)
{
    struct Killed {
        const char *what;
        std::vector<std::string> argv;
        int status;
        bool sudo;
    };
    const Killed cases[] = {
        {"SIGKILL", {"sh", "-c", "kill -KILL $$"}, 128 + SIGKILL, false},
        {"SIGSEGV", {"sh", "-c", "kill -SEGV $$"}, 128 + SIGSEGV, false},
        {"sudo, whose child was killed", {"sudo", "-n", "sh", "-c", "kill -KILL $$"}, 128 + SIGKILL,
         true},
    };
    const bool sudo_works = waypost::run_tool({"sudo", "-n", "true"}).status == 0;
    for (const Killed &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.sudo && !sudo_works) {
            std::cout << "[ SKIPPED  ] " << c.what << ": sudo does not run here\n";
            continue;
        }
        ProcessOptions o;
        waypost::bound(o, {10.0, [] {}});
        waypost::ProcessResult r = waypost::run_process(c.argv, o);
        EXPECT_FALSE(r.exited);
        EXPECT_EQ(r.status, c.status);
    }
}

// The time limit is judged when the command's own process ends, not once its namespace is gone:
// here a process of this test's, started in the namespace from outside and reaped late, holds the
// namespace well past the limit, and the answer, given in time, stands.
TEST_P(Containment, AnswerInTimeStandsBesideASlowTeardown)
{
    if (!GetParam())
        GTEST_SKIP() << "only a namespace is torn down";
    Scene scene;
    std::string held = scene.dir.at("held");
    pid_t holder = -1;
    ProcessOptions o;
    waypost::bound(o, {3.0, [&] {
                           std::vector<pid_t> pids = pids_in(scene.pids);
                           if (holder > 0 || pids.empty())
                               return;
                           std::string pid = std::to_string(pids[0]);
                           const char *argv[] = {HELPER.c_str(), "hold-namespace", pid.c_str(),
                                                 held.c_str(), "6", nullptr};
                           ASSERT_EQ(::posix_spawn(&holder, argv[0], nullptr, nullptr,
                                                   const_cast<char **>(argv), environ),
                                     0);
                       }});
    waypost::ProcessResult r;
    EXPECT_NO_THROW(r = run_shell(scene.shell("REPORT sh -c 'while [ ! -e " + held +
                                              " ]; do sleep 0.01; done; echo answer'"),
                                  o));
    EXPECT_EQ(r.out, "answer\n");
    EXPECT_EQ(r.status, 0);
    ASSERT_GT(holder, 0);
    EXPECT_EQ(child_status(holder), 0) << "the namespace was not held";
}

// While a command runs, neither its containment nor the command holds a descriptor of ours open:
// here the write end of a pipe, closed while the command runs, ends the pipe at once. Made
// close-on-exec, it stands for another thread's command's pipe or a lock's file; without, for what
// the check inherited from its caller (a parent's pipe, a file), which only the command's own
// standard streams may reach, as in a namespace.
TEST_P(Containment, RunningCommandHoldsNoDescriptorOfOurs)
{
    const struct {
        const char *what;
        int flags;
    } pipes[] = {{"close-on-exec", O_CLOEXEC}, {"inherited without close-on-exec", 0}};
    for (const auto &kind : pipes) {
        SCOPED_TRACE(kind.what);
        int fds[2];
        ASSERT_EQ(::pipe2(fds, kind.flags), 0);
        std::thread running([] {
            ProcessOptions o;
            waypost::bound(o, {10.0, [] {}});
            run_shell("sleep 1.5", o);
        });
        std::this_thread::sleep_for(300ms);
        ::close(fds[1]);
        auto start = std::chrono::steady_clock::now();
        char c;
        EXPECT_EQ(::read(fds[0], &c, 1), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "the pipe stayed open";
        ::close(fds[0]);
        running.join();
    }
}

// Where close_range is missing (here refused as ENOSYS by a seccomp filter, in a child of the
// test), a descriptor above the limit on open files, opened before the limit was lowered, is closed
// too: the command holds its standard streams only (3 is the listing `ls` opens itself).
TEST_P(Containment, CommandHoldsNoDescriptorAboveTheLimitWhereCloseRangeIsMissing)
{
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit lim{};
        if (::dup2(2, 200) != 200 || ::dup2(2, 20) != 20 || ::getrlimit(RLIMIT_NOFILE, &lim) != 0)
            ::_exit(77);
        lim.rlim_cur = 64;
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{sizeof filter / sizeof filter[0], filter};
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0 ||
            ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            ::_exit(77);
        waypost::contained::allow_namespaces(GetParam());
        ProcessOptions o;
        waypost::bound(o, {10.0, [] {}});
        waypost::ProcessResult r;
        try {
            r = waypost::run_process({"ls", "/proc/self/fd"}, o);
        } catch (const std::exception &e) {
            std::cerr << e.what() << "\n";
            ::_exit(2);
        }
        if (r.out == "0\n1\n2\n3\n")
            ::_exit(0);
        std::cerr << "the command's descriptors:\n" << r.out;
        ::_exit(1);
    }
    const int status = child_status(child);
    if (status == 77)
        GTEST_SKIP() << "no seccomp filter the test can install";
    EXPECT_EQ(status, 0) << "the command held a descriptor of ours, or failed";
}

namespace {

// The children of `pid` as /proc lists them.
std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> found;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = ::opendir(tasks.c_str());
    if (!d)
        return found;
    while (dirent *e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(tasks + "/" + e->d_name + "/children");
        for (pid_t child; in >> child;)
            found.push_back(child);
    }
    ::closedir(d);
    return found;
}

// Inside a PID namespace of its own (this process its first), with its own /proc: the check runs
// a command that leaves a daemon ignoring SIGTERM; the moment the command's own process is reaped,
// an unrelated process (the check's sibling) is given its number and leads a session of its own.
// Exit status: 0 when that process survived the check's command, 1 when it was signalled, 77 when
// the scene could not be set up.
int freed_number_scene(bool namespaces, const std::string &line)
{
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        return 77;
    pid_t check = ::fork();
    if (check < 0)
        return 77;
    if (check == 0) {
        // The subreaper of what it starts, as the check is once a command ran without a namespace
        // of its own (a fork does not inherit it from this test's process).
        ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
        waypost::contained::allow_namespaces(namespaces);
        ProcessOptions o;
        waypost::bound(o, {10.0, [] {}});
        try {
            run_shell(line, o);
        } catch (...) {
        }
        ::_exit(0);
    }
    pid_t command = 0;
    for (int i = 0; i < 5000 && command == 0; ++i) {
        auto children = children_of(check);
        if (!children.empty())
            command = children.front();
        else
            std::this_thread::sleep_for(1ms);
    }
    if (command == 0)
        return 77;
    // Its number is free again once it has been reaped.
    while (!gone(command))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    pid_t unrelated = -1;
    int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        std::string last = std::to_string(command - 1);
        if (::write(fd, last.data(), last.size()) == static_cast<ssize_t>(last.size()))
            unrelated = ::fork();
        ::close(fd);
    }
    if (unrelated == 0) {
        ::setsid();
        for (;;)
            ::pause();
    }
    ::waitpid(check, nullptr, 0);
    if (unrelated != command) {
        if (unrelated > 0)
            ::kill(unrelated, SIGKILL);
        return 77;
    }
    int status = 0;
    bool survived = ::waitpid(unrelated, &status, WNOHANG) == 0;
    ::kill(unrelated, SIGKILL);
    return survived ? 0 : 1;
}

} // namespace

// A number freed by a finished command and given to an unrelated process at once is never
// signalled by the check.
TEST_P(Containment, NumberFreedByACommandIsNeverSignalled)
{
    Scene scene;
    std::string line = scene.shell("setsid sh -c 'trap \"\" TERM; REPORT sleep 987620' "
                                   ">/dev/null 2>&1 </dev/null & "
                                   "while [ ! -s PIDS ]; do sleep 0.01; done");
    pid_t outer = ::fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
        if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(77);
        pid_t first = ::fork();
        if (first == 0)
            ::_exit(freed_number_scene(GetParam(), line));
        int status = 0;
        ::waitpid(first, &status, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    const int status = child_status(outer);
    if (status == 77)
        GTEST_SKIP() << "no PID namespace of the test's own with a number to give";
    EXPECT_EQ(status, 0) << "the unrelated process was signalled";
    std::vector<pid_t> left = pids_in(scene.pids);
    kill_left(left);
}

INSTANTIATE_TEST_SUITE_P(Modes, Containment, ::testing::Bool(), mode_name);

// The last step of a run ends whatever is left below this process that no command takes: here a
// daemon of a command without bounds, reparented to this process, the subreaper of its commands
// once a command ran without a namespace of its own.
TEST(EndLeftoverProcesses, EndsOrphansBelowThisProcessWithoutNamespaces)
{
    Scene scene;
    waypost::contained::allow_namespaces(false);
    ProcessOptions bounded;
    waypost::bound(bounded, {10.0, [] {}});
    waypost::run_process({"true"}, bounded);
    waypost::contained::allow_namespaces(true);
    run_shell(scene.shell("setsid sh -c 'REPORT sleep 987621 >/dev/null 2>&1 </dev/null &'; "
                          "while [ ! -s PIDS ]; do sleep 0.01; done"));
    std::vector<pid_t> left = pids_in(scene.pids);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_FALSE(gone(left[0]));
    waypost::end_leftover_processes();
    EXPECT_TRUE(gone(left[0]));
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    kill_left(left);
}

// The kernel's limit on PID namespaces reached during a run (here none allowed, in a user namespace
// of the test's own): the command runs without a namespace of its own, as where none can be made,
// and the log is told once.
TEST(NamespaceRefused, CommandRunsAsWhereNoneCanBeMade)
{
    waypost::contained::allow_namespaces(true);
    if (!waypost::contained::namespaces_work())
        GTEST_SKIP() << "this account cannot make PID namespaces";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWUSER) != 0)
            ::_exit(77);
        int fd = ::open("/proc/sys/user/max_pid_namespaces", O_WRONLY | O_CLOEXEC);
        if (fd < 0 || ::write(fd, "0", 1) != 1)
            ::_exit(77);
        ::close(fd);
        ProcessOptions o;
        waypost::bound(o, {10.0, [] {}});
        waypost::ProcessResult r;
        try {
            r = run_shell("echo answer", o);
        } catch (const std::exception &e) {
            std::cerr << e.what() << "\n";
            ::_exit(1);
        }
        auto note = waypost::take_containment_note();
        bool told_once = note && note->find(std::strerror(ENOSPC)) != std::string::npos &&
                         !waypost::take_containment_note();
        ::_exit(r.out == "answer\n" && r.status == 0 && told_once ? 0 : 2);
    }
    const int status = child_status(child);
    if (status == 77)
        GTEST_SKIP() << "no user namespace whose limit the test can set";
    EXPECT_EQ(status, 0) << (status == 1 ? "the command failed" : "no answer, or no note");
}
