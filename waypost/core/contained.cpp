#include "waypost/core/contained.hpp"

#include "waypost/core/process.hpp"
#include "waypost/core/process_shared.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace waypost::contained {

namespace {

// A child runs on a stack of its own until it execs (it shares our memory: CLONE_VM, as
// posix_spawn does, so a large process starts commands as cheaply as a small one).
constexpr size_t CHILD_STACK = 256 * 1024;

// The namespace's first process, which shares our memory for its whole life, runs on the upper
// part of its mapping; the command it starts, until it execs, on the lower.
constexpr size_t INIT_STACK = 256 * 1024;
constexpr size_t COMMAND_STACK = 64 * 1024;

struct ChildArgs {
    const Plan *plan;
    int parent;       // a pidfd of the process to be tied to, or -1
    bool alone;       // no first process of ours above it: a group of its own, tied to the check
    int exec_errno = 0;
};

// Puts `fd` at `target` for the program; a descriptor already there loses its close-on-exec flag.
bool place(int fd, int target)
{
    if (fd == target)
        return ::fcntl(fd, F_SETFD, 0) == 0;
    return ::dup2(fd, target) == target;
}

bool place_null(int target, int flags)
{
    int fd = ::open("/dev/null", flags | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = place(fd, target);
    if (fd != target)
        ::close(fd);
    return ok;
}

// Whether the process `pidfd` refers to has ended (or there is none to watch).
bool gone(int pidfd)
{
    if (pidfd < 0)
        return false;
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
}

bool kept(int fd, const int *keep, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (keep[i] == fd)
            return true;
    return false;
}

// Where close_range is missing (ENOSYS, or refused by a filter): every descriptor /proc lists,
// read through raw calls into a buffer on this stack (closing entries does not disturb the listing,
// which the kernel gives in order of number); without /proc, every number below the larger of the
// two limits on open files, up to the kernel's default ceiling on them.
void close_each_but(const int *keep, size_t n)
{
    int dir = static_cast<int>(
        ::syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir >= 0) {
        char buf[1024];
        long got;
        while ((got = ::syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0) {
            for (long at = 0; at < got;) {
                unsigned short size;
                std::memcpy(&size, buf + at + offsetof(dirent64, d_reclen), sizeof size);
                long fd = 0;
                for (const char *c = buf + at + offsetof(dirent64, d_name); *c >= '0' && *c <= '9';
                     ++c)
                    fd = fd * 10 + (*c - '0');
                at += size;
                if (fd > 2 && fd != dir && !kept(static_cast<int>(fd), keep, n))
                    ::syscall(SYS_close, fd);
            }
        }
        ::syscall(SYS_close, dir);
        return;
    }
    constexpr rlim_t CEILING = 1 << 20;
    rlimit lim{};
    rlim_t last = CEILING;
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0)
        last = std::min(std::max(lim.rlim_cur, lim.rlim_max), CEILING);
    for (rlim_t fd = 3; fd < last; ++fd)
        if (!kept(static_cast<int>(fd), keep, n))
            ::syscall(SYS_close, static_cast<int>(fd));
}

// Closes every descriptor above the standard three but those of `keep` (-1 entries ignored): the
// first process outlives the moment of its start, and must not hold another command's pipe or a
// lock's descriptor open meanwhile; a command started without one gets its standard streams only.
// Async-signal-safe: it runs between a clone that shares our memory and the exec.
void close_all_but(int *keep, size_t n)
{
    std::sort(keep, keep + n);
    unsigned int from = 3;
    for (size_t i = 0; i <= n; ++i) {
        if (i < n && keep[i] < static_cast<int>(from))
            continue;
        unsigned int to = i < n ? static_cast<unsigned int>(keep[i]) : ~0U;
        if (to > from && ::syscall(SYS_close_range, from, to - 1, 0) != 0) {
            close_each_but(keep, n);
            return;
        }
        from = to + 1;
    }
}

// The command, between the clone and the exec: only async-signal-safe calls, and nothing of the
// memory it shares with us is written but its own ChildArgs. Every signal is blocked on entry.
int child_main(void *arg)
{
    auto *a = static_cast<ChildArgs *>(arg);
    const Plan &p = *a->plan;
    // No handler of ours may run here (it would act on our memory): each caught signal goes back
    // to its default before any is unblocked. SIGPIPE and SIGXFSZ, which the interpreter ignores,
    // are the program's to have at their defaults too.
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction sa {};
        if (::sigaction(sig, nullptr, &sa) != 0)
            continue;
        if (sa.sa_handler == SIG_DFL ||
            (sa.sa_handler == SIG_IGN && sig != SIGPIPE && sig != SIGXFSZ))
            continue;
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(sig, &dfl, nullptr);
    }
    if (a->alone) {
        // A group of its own: the terminal's Ctrl-C is the check's to handle, not the command's.
        if (::setpgid(0, 0) != 0)
            goto failed;
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0)
            goto failed;
        // The check may have been killed before the line above: then nothing would end this child.
        if (gone(a->parent))
            ::_exit(127);
    }
    if ((p.in >= 0 && !place(p.in, 0)) || (p.in < 0 && p.null_in && !place_null(0, O_RDONLY)) ||
        (p.out >= 0 && !place(p.out, 1)) || (p.err >= 0 && !place(p.err, 2)) ||
        (p.err < 0 && p.null_err && !place_null(2, O_WRONLY)))
        goto failed;
    // Its standard streams only, as a command below a first process gets (that one closed the
    // rest before it started the command): a descriptor the check inherited without close-on-exec
    // (its caller's file, a parent's pipe whose reader would wait on the command) is not the
    // command's to hold.
    if (a->alone)
        close_all_but(nullptr, 0);
    if (p.cwd && ::chdir(p.cwd) != 0)
        goto failed;
    {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
    }
    ::execve(p.path, p.argv, p.envp);
failed:
    a->exec_errno = errno ? errno : ECHILD;
    ::_exit(127);
}

int probe_main(void *) { ::_exit(0); }

class ChildStack {
public:
    explicit ChildStack(size_t size)
        : size_(size), base_(::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0))
    {
        if (base_ == MAP_FAILED)
            throw_os_error("cannot start a command", "");
    }
    ~ChildStack() { ::munmap(base_, size_); }
    ChildStack(const ChildStack &) = delete;
    ChildStack &operator=(const ChildStack &) = delete;
    // The top of a stack in the mapping: `below` bytes under the mapping's end.
    void *top(size_t below = 0) const { return static_cast<char *>(base_) + size_ - below; }

private:
    size_t size_;
    void *base_;
};

// Every signal blocked on this thread while it lives: no handler of ours runs in a child.
class AllSignalsBlocked {
public:
    AllSignalsBlocked()
    {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &old_);
    }
    ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    AllSignalsBlocked(const AllSignalsBlocked &) = delete;
    AllSignalsBlocked &operator=(const AllSignalsBlocked &) = delete;

private:
    sigset_t old_;
};

// Why a failed clone with CLONE_NEWPID says no namespace can be made (rather than a passing
// shortage that a start without one would meet too).
bool namespace_refused(int err)
{
    return err == EPERM || err == EINVAL || err == ENOSPC || err == EUSERS;
}

std::string fallback_note(const char *when, int err)
{
    return std::string(when) + " (" + std::strerror(err) +
           "); what they leave running is found and ended by process, as far as it can be proven "
           "to be theirs";
}

void note_unavailable(int err)
{
    auto &s = process_shared::state();
    std::lock_guard<std::mutex> g(s.mutex);
    if (s.namespaces.load() == process_shared::State::UNAVAILABLE)
        return;
    s.why_not = fallback_note(
        "commands run on package files run without a PID namespace of their own", err);
    s.namespaces.store(process_shared::State::UNAVAILABLE);
}

// What the first process tells us, each in one write (a pipe keeps it whole).
struct StartReport {
    int err; // 0: the command has exec'd
};
struct EndReport {
    int wstatus;
    long long sec, nsec; // CLOCK_MONOTONIC, the steady clock's
};

// Raw system calls where the first process shares this thread's memory while it runs (it also
// shares its thread-local errno and cancellation state): none of these is a cancellation point,
// and each touches errno only when it fails.
ssize_t raw_write(int fd, const void *data, size_t size)
{
    return ::syscall(SYS_write, fd, data, size);
}

ssize_t raw_read(int fd, void *data, size_t size)
{
    return ::syscall(SYS_read, fd, data, size);
}

pid_t raw_wait(pid_t pid, int *wstatus)
{
    return static_cast<pid_t>(::syscall(SYS_wait4, pid, wstatus, __WALL, nullptr));
}

} // namespace

// What the first process reads of our memory: kept until it has been reaped.
struct Namespace::Shared {
    const Plan *plan = nullptr; // read only until the command has exec'd
    int parent = -1;            // a pidfd of this process, or -1
    int report = -1;            // the write end of what the first process tells
    ChildStack stack{INIT_STACK + COMMAND_STACK};
};

namespace {

// The namespace's first process. It shares our memory and runs with every signal blocked (none
// of our handlers may run here; signals from inside the namespace are nothing to it, and SIGKILL
// from us or from its parent-death signal ends it). Until it has told how the start went, the
// thread that started it waits in a raw read; after that it makes only raw system calls.
int init_main(void *arg)
{
    auto *s = static_cast<Namespace::Shared *>(arg);
    const Plan &p = *s->plan;
    const int report = s->report;
    StartReport start{0};
    pid_t command = -1;
    // A group of its own: the terminal's Ctrl-C is the check's to handle, not the command's.
    if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) {
        start.err = errno ? errno : ECHILD;
    } else if (gone(s->parent)) {
        ::_exit(127); // the check was killed before the line above: nobody waits for this
    } else {
        int keep[] = {report, p.in, p.out, p.err};
        close_all_but(keep, sizeof keep / sizeof keep[0]);
        ChildArgs c{&p, -1, false};
        command = ::clone(child_main, s->stack.top(INIT_STACK), CLONE_VM | CLONE_VFORK | SIGCHLD,
                          &c);
        start.err = command < 0 ? (errno ? errno : ECHILD) : c.exec_errno;
        // The command has its copies: ours would keep its pipes open after it.
        for (int fd : {p.in, p.out, p.err})
            if (fd >= 0)
                ::syscall(SYS_close, fd);
    }
    raw_write(report, &start, sizeof start);
    if (start.err != 0) {
        if (command > 0)
            raw_wait(command, nullptr);
        ::_exit(127);
    }
    // Whatever else ends in the namespace meanwhile is this process's to reap.
    int wstatus = 0;
    for (;;) {
        int st = 0;
        pid_t ended = raw_wait(-1, &st);
        if (ended == command) {
            wstatus = st;
            break;
        }
        if (ended < 0 && errno != EINTR)
            ::_exit(127);
    }
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    EndReport end{wstatus, now.tv_sec, now.tv_nsec};
    raw_write(report, &end, sizeof end);
    ::_exit(0);
}

UniqueFd pidfd_of_self()
{
#ifdef SYS_pidfd_open
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
#else
    return UniqueFd();
#endif
}

} // namespace

std::string find_program(const std::string &name)
{
    if (name.empty()) {
        errno = ENOENT;
        throw_os_error("cannot start", name);
    }
    if (name.find('/') != std::string::npos)
        return name;
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/bin:/usr/bin";
    int err = ENOENT;
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0)
                return candidate;
            err = EACCES;
        }
        start = end + 1;
    }
    errno = err;
    throw_os_error("cannot start", name);
}

bool namespaces_work()
{
    auto &s = process_shared::state();
    if (!s.allowed.load())
        return false;
    int known = s.namespaces.load();
    if (known != process_shared::State::UNKNOWN)
        return known == process_shared::State::AVAILABLE;
    // Asked once, with a child that ends at once, before the first command: the fallback needs to
    // be ready (this process the subreaper of what it starts) before that command starts.
    ChildStack stack(CHILD_STACK);
    pid_t pid;
    int err;
    {
        AllSignalsBlocked blocked;
        pid = ::clone(probe_main, stack.top(), CLONE_VM | CLONE_VFORK | CLONE_NEWPID | SIGCHLD,
                      nullptr);
        err = errno;
    }
    if (pid > 0) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        s.namespaces.store(process_shared::State::AVAILABLE);
        return true;
    }
    if (namespace_refused(err))
        note_unavailable(err);
    return false;
}

Namespace::Namespace(const Plan &plan) : shared_(std::make_unique<Shared>())
{
    UniqueFd parent = pidfd_of_self();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw_os_error("cannot create a pipe", "");
    report_ = UniqueFd(fds[0]);
    UniqueFd report_write(fds[1]);
    shared_->plan = &plan;
    shared_->parent = parent.get();
    shared_->report = report_write.get();
    StartReport start{ECHILD};
    int err;
    {
        // Blocked from the clone until the command has exec'd: the first process keeps them all
        // blocked, and this thread, whose errno the first process shares, makes no call meanwhile
        // but the raw read.
        AllSignalsBlocked blocked;
        first_ = ::clone(init_main, shared_->stack.top(), CLONE_VM | CLONE_NEWPID | SIGCHLD,
                         shared_.get());
        err = errno;
        if (first_ > 0) {
            report_write.reset();
            ssize_t n;
            while ((n = raw_read(report_.get(), &start, sizeof start)) < 0 && errno == EINTR) {
            }
            if (n != sizeof start)
                start.err = ECHILD;
        }
    }
    shared_->plan = nullptr;
    if (first_ < 0) {
        errno = err;
        if (namespace_refused(err))
            throw NamespaceRefused(err, plan.argv[0],
                                   std::string("cannot start: ") + plan.argv[0] + ": " +
                                       std::strerror(err));
        throw_os_error("cannot start", plan.argv[0]);
    }
    if (start.err != 0) {
        reap();
        errno = start.err;
        throw_os_error("cannot start", plan.argv[0]);
    }
}

Namespace::~Namespace()
{
    if (first_ > 0) {
        kill();
        reap();
    }
}

std::optional<Ended> Namespace::take_end()
{
    EndReport end{};
    ssize_t n;
    while ((n = ::read(report_.get(), &end, sizeof end)) < 0 && errno == EINTR) {
    }
    if (n != sizeof end)
        return std::nullopt;
    auto since_epoch = std::chrono::seconds(end.sec) + std::chrono::nanoseconds(end.nsec);
    return Ended{end.wstatus, std::chrono::steady_clock::time_point(
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      since_epoch))};
}

void Namespace::kill() noexcept
{
    // Our unreaped child: the number is ours.
    if (first_ > 0)
        ::kill(first_, SIGKILL);
}

int Namespace::reap() noexcept
{
    int wstatus = 0;
    if (first_ > 0) {
        while (::waitpid(first_, &wstatus, 0) < 0 && errno == EINTR) {
        }
        first_ = -1;
    }
    return wstatus;
}

pid_t start_alone(const Plan &plan)
{
    ChildStack stack(CHILD_STACK);
    UniqueFd parent = pidfd_of_self();
    ChildArgs args{&plan, parent.get(), true};
    pid_t pid;
    int err;
    {
        AllSignalsBlocked blocked;
        pid = ::clone(child_main, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
        err = errno;
    }
    if (pid < 0) {
        errno = err;
        throw_os_error("cannot start", plan.argv[0]);
    }
    if (args.exec_errno != 0) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        errno = args.exec_errno;
        throw_os_error("cannot start", plan.argv[0]);
    }
    return pid;
}

void note_refused(int err)
{
    auto &s = process_shared::state();
    std::lock_guard<std::mutex> g(s.mutex);
    if (!s.why_not.empty())
        return;
    s.why_not = fallback_note("a command run on package files ran without a PID namespace of its "
                              "own, as the kernel made none",
                              err);
}

std::optional<std::string> take_containment_note()
{
    auto &s = process_shared::state();
    if (s.noted.load())
        return std::nullopt;
    std::lock_guard<std::mutex> g(s.mutex);
    if (s.why_not.empty() || s.noted.exchange(true))
        return std::nullopt;
    return s.why_not;
}

void allow_namespaces(bool allowed) { process_shared::state().allowed.store(allowed); }

} // namespace waypost::contained
