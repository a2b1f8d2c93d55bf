#include "waypost/core/reaper.hpp"

#include "waypost/core/process.hpp"
#include "waypost/core/process_shared.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace waypost {

namespace reaper {

namespace {

// How long what a command left may take to end on SIGTERM before SIGKILL, and how long the sweep
// then waits for it to be gone (a process in uninterruptible sleep ends only when it wakes).
constexpr auto TERM_GRACE = std::chrono::milliseconds(500);
constexpr auto KILL_WAIT = std::chrono::milliseconds(1000);
constexpr auto SWEEP_SLICE = std::chrono::milliseconds(10);

using process_shared::Live;

struct Proc {
    pid_t pid = 0;
    pid_t ppid = 0;
    pid_t pgid = 0;
    char state = '?';
    unsigned long long start = 0;
};

std::optional<Proc> stat_of(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char buf[1024];
    ssize_t n;
    do
        n = ::read(fd, buf, sizeof buf - 1);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0)
        return std::nullopt;
    buf[n] = '\0';
    // "<pid> (<comm>) <state> <ppid> <pgrp> <session> ... <starttime>": the name may hold blanks
    // and parentheses, so the fields are counted from the last ")"; the start time is the 20th
    // after the state.
    char *p = std::strrchr(buf, ')');
    if (!p || p[1] != ' ' || !p[2])
        return std::nullopt;
    Proc proc;
    proc.pid = pid;
    proc.state = p[2];
    p += 3;
    unsigned long long fields[20];
    for (unsigned long long &f : fields) {
        char *end;
        errno = 0;
        f = std::strtoull(p, &end, 10);
        if (end == p || errno != 0)
            return std::nullopt;
        p = end;
    }
    proc.ppid = static_cast<pid_t>(fields[0]);
    proc.pgid = static_cast<pid_t>(fields[1]);
    proc.start = fields[18];
    return proc;
}

std::vector<Proc> all_processes()
{
    std::vector<Proc> found;
    DIR *d = ::opendir("/proc");
    if (!d)
        return found;
    while (dirent *e = ::readdir(d)) {
        char *end;
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end || pid <= 0)
            continue;
        if (auto p = stat_of(static_cast<pid_t>(pid)))
            found.push_back(*p);
    }
    ::closedir(d);
    return found;
}

// The children of process `pid`: those of each of its threads.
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
        std::string path = tasks + "/" + e->d_name + "/children";
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                text.append(buf, static_cast<size_t>(n));
        ::close(fd);
        const char *p = text.c_str();
        while (*p) {
            char *end;
            long child = std::strtol(p, &end, 10);
            if (end == p)
                break;
            if (child > 0)
                found.push_back(static_cast<pid_t>(child));
            p = end;
        }
    }
    ::closedir(d);
    return found;
}

// Clock ticks since boot, as the kernel counts a process's start time.
unsigned long long now_tick()
{
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    static const long hz = ::sysconf(_SC_CLK_TCK);
    return static_cast<unsigned long long>(ts.tv_sec) * static_cast<unsigned long long>(hz) +
           static_cast<unsigned long long>(ts.tv_nsec) * static_cast<unsigned long long>(hz) /
               1000000000ULL;
}

// What a sweep ends: the rest of one command's group, what was noted below it, and the children
// of ours that started since `since` (orphans reparented to us), with everything below those.
struct Scope {
    pid_t group = 0; // none: 0
    unsigned long long since = 0;
    const std::vector<std::pair<pid_t, unsigned long long>> *noted = nullptr;
};

// Sends `sig` to the process `p` found by a scan, through a descriptor of it taken before it was
// found to be that process still (the same start time): never to a number another process may
// have taken since. A zombie gets it too: its threads may run on after its main thread ended.
void signal_proven(const Proc &p, int sig)
{
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, p.pid, 0));
    if (fd < 0)
        return;
    auto now = stat_of(p.pid);
    if (now && now->start == p.start)
        ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
    ::close(fd);
#else
    (void)p;
    (void)sig;
#endif
}

// Whether a zombie still has threads running (its main thread ended with pthread_exit).
bool threads_left(pid_t pid)
{
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = ::opendir(tasks.c_str());
    if (!d)
        return false;
    int n = 0;
    while (dirent *e = ::readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    ::closedir(d);
    return n > 1;
}

class Sweep {
public:
    Sweep(const Scope &scope, const process_shared::State &state)
        : scope_(scope), state_(state), self_(::getpid())
    {
    }

    // A running command, anything in its group, or a child this process started itself: never
    // ended or reaped by a sweep.
    bool guarded(const Proc &p) const
    {
        if (p.pid == self_)
            return true;
        for (const Live &l : state_.live)
            if (p.pid == l.pid || p.pgid == l.pid)
                return true;
        for (pid_t own : state_.own)
            if (p.pid == own)
                return true;
        return false;
    }

    // A child of ours that a finished command left: reparented to us, in whatever group (one
    // that joined our own included), started while that command ran (or, for the last clean-up,
    // since commands could start).
    bool left_child(const Proc &p) const
    {
        return p.ppid == self_ && !guarded(p) && p.start >= scope_.since;
    }

    // A left child that a running command may have started (a daemon whose parent has gone):
    // left for that command's own sweep.
    bool maybe_running_commands(const Proc &p) const
    {
        for (const Live &l : state_.live)
            if (l.tick <= p.start)
                return true;
        return false;
    }

    bool noted(const Proc &p) const
    {
        if (!scope_.noted)
            return false;
        for (const auto &[pid, start] : *scope_.noted)
            if (p.pid == pid && p.start == start)
                return true;
        return false;
    }

    bool seed(const Proc &p) const
    {
        if (guarded(p))
            return false;
        // The command's own process, unreaped, holds its group's number: what is in that group
        // is the command's.
        if (scope_.group > 0 && p.pgid == scope_.group)
            return true;
        if (noted(p))
            return true;
        return left_child(p) && !maybe_running_commands(p);
    }

    // One pass over every process: reaps what is dead among ours, sends `sig` (none: 0) to what
    // still runs, and says how many are left.
    size_t round(int sig) const
    {
        std::vector<Proc> procs = all_processes();
        std::unordered_map<pid_t, std::vector<size_t>> below;
        for (size_t i = 0; i < procs.size(); ++i)
            below[procs[i].ppid].push_back(i);
        std::vector<size_t> ended;
        std::unordered_set<pid_t> taken;
        for (size_t i = 0; i < procs.size(); ++i)
            if (seed(procs[i]) && taken.insert(procs[i].pid).second)
                ended.push_back(i);
        for (size_t k = 0; k < ended.size(); ++k) {
            auto it = below.find(procs[ended[k]].pid);
            if (it == below.end())
                continue;
            for (size_t c : it->second)
                if (!guarded(procs[c]) && taken.insert(procs[c].pid).second)
                    ended.push_back(c);
        }
        size_t left = 0;
        for (size_t i : ended) {
            const Proc &p = procs[i];
            // A dead child of ours (its number ours until reaped) is reaped; one whose threads
            // run on cannot be yet, and is ended like a live one.
            if (p.state == 'Z' && p.ppid == self_ && ::waitpid(p.pid, nullptr, WNOHANG) == p.pid)
                continue;
            if (p.state == 'Z' && !threads_left(p.pid)) {
                ++left; // its parent's to reap, or ours once that parent has gone too
                continue;
            }
            if (sig)
                signal_proven(p, sig);
            ++left;
        }
        // Dead children that finished commands left and that no seed led to.
        for (const Proc &p : procs)
            if (p.state == 'Z' && left_child(p) && !taken.count(p.pid))
                ::waitpid(p.pid, nullptr, WNOHANG);
        return left;
    }

private:
    const Scope &scope_;
    const process_shared::State &state_;
    const pid_t self_;
};

// A step of a sweep with the register held, so that no command starts (or is unregistered) while
// the step decides what to end.
template <typename F> auto with_register(const Scope &scope, F &&step)
{
    auto &state = process_shared::state();
    std::lock_guard<std::mutex> g(state.mutex);
    Sweep sweep(scope, state);
    return step(sweep);
}

void sweep(const Scope &scope)
{
    using clock = std::chrono::steady_clock;
    size_t left = with_register(scope, [](const Sweep &s) { return s.round(SIGTERM); });
    for (auto until = clock::now() + TERM_GRACE; left > 0 && clock::now() < until;) {
        std::this_thread::sleep_for(SWEEP_SLICE);
        left = with_register(scope, [](const Sweep &s) { return s.round(0); });
    }
    for (auto until = clock::now() + KILL_WAIT; left > 0 && clock::now() < until;) {
        // Again each time: a process may have started another before it was killed.
        left = with_register(scope, [](const Sweep &s) { return s.round(SIGKILL); });
        if (left > 0)
            std::this_thread::sleep_for(SWEEP_SLICE);
    }
}

} // namespace

namespace {

// Takes the first entry of `list` that `match` picks out, if any.
template <typename T, typename Match> void erase_first(std::vector<T> &list, Match match)
{
    auto it = std::find_if(list.begin(), list.end(), match);
    if (it != list.end())
        list.erase(it);
}

} // namespace

void become_subreaper()
{
    // In the shared state, not this copy of the library: the module whose end_leftovers is the
    // last step of a run may never have run a command without a namespace itself.
    auto &state = process_shared::state();
    if (state.subreaper.load())
        return;
    std::lock_guard<std::mutex> g(state.mutex);
    if (!state.subreaper.load()) {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
        // Every child this process has now started at or before this tick. The kernel counts start
        // times in whole ticks, so no command starts until the next tick has begun (a wait of at
        // most one tick, once per run): then a start time alone tells what a command may have left
        // from what was ours before.
        const unsigned long long now = now_tick();
        while (now_tick() == now)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state.commands_since = now + 1;
        state.subreaper.store(true);
    }
}

Child::Child(const std::function<pid_t()> &spawn, bool running_command)
{
    auto &state = process_shared::state();
    std::lock_guard<std::mutex> g(state.mutex);
    tick_ = now_tick();
    pid_ = spawn();
    state.own.push_back(pid_);
    if (running_command)
        state.live.push_back({pid_, tick_});
    registered_ = true;
}

Child::~Child() { reaped(); }

void Child::reaped() noexcept
{
    if (!registered_)
        return;
    auto &state = process_shared::state();
    std::lock_guard<std::mutex> g(state.mutex);
    erase_first(state.own, [this](pid_t own) { return own == pid_; });
    registered_ = false;
}

// Registered as a running command with the spawn, under the same hold of the register: no sweep
// meets the new command unlisted.
LiveCommand::LiveCommand(const std::function<pid_t()> &spawn) : Child(spawn, true) {}

LiveCommand::~LiveCommand() { unlist(); }

void LiveCommand::unlist() noexcept
{
    if (!listed_)
        return;
    auto &state = process_shared::state();
    std::lock_guard<std::mutex> g(state.mutex);
    erase_first(state.live, [this](const Live &l) { return l.pid == pid_; });
    listed_ = false;
}

void LiveCommand::note_descendants()
{
    std::vector<pid_t> todo = children_of(pid_);
    std::unordered_set<pid_t> seen;
    while (!todo.empty()) {
        pid_t pid = todo.back();
        todo.pop_back();
        if (!seen.insert(pid).second)
            continue;
        if (auto p = stat_of(pid))
            noted_.emplace_back(pid, p->start);
        for (pid_t child : children_of(pid))
            todo.push_back(child);
    }
}

void LiveCommand::end() noexcept
{
    unlist();
    Scope scope;
    scope.group = pid_;
    scope.since = tick_;
    scope.noted = &noted_;
    sweep(scope);
}

void end_leftovers() noexcept
{
    auto &state = process_shared::state();
    if (!state.subreaper.load())
        return; // nothing was reparented to this process
    Scope scope;
    scope.since = state.commands_since;
    sweep(scope);
}

} // namespace reaper

namespace process_shared {

namespace {
State own_state;
std::atomic<State *> shared_state{&own_state};
} // namespace

State &state() { return *shared_state.load(); }

void use_state(State *shared) { shared_state.store(shared); }

} // namespace process_shared

void end_leftover_processes() { reaper::end_leftovers(); }

void *command_register() { return &process_shared::state(); }

void use_command_register(void *shared)
{
    if (shared)
        process_shared::use_state(static_cast<process_shared::State *>(shared));
}

} // namespace waypost
