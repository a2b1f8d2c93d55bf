#include "waypost/core/contained.hpp"

#include "waypost/core/errors.hpp"
#include "waypost/core/process_shared.hpp"
#include "waypost/core/unique_fd.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace waypost::contained {

namespace {

// The child runs on a stack of its own until it execs (it shares our memory: CLONE_VM, as
// posix_spawn does, so a large process starts commands as cheaply as a small one).
constexpr size_t CHILD_STACK = 256 * 1024;

struct ChildArgs {
    const Plan *plan;
    int parent; // a pidfd of this process, or -1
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

// The child, between the clone and the exec: only async-signal-safe calls, and nothing of the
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
    // A group of its own: the terminal's Ctrl-C is the check's to handle, not the command's.
    if (::setpgid(0, 0) != 0)
        goto failed;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0)
        goto failed;
    // The check may have been killed before the line above: then nothing would end this child.
    if (a->parent >= 0) {
        pollfd gone{a->parent, POLLIN, 0};
        if (::poll(&gone, 1, 0) != 0)
            ::_exit(127);
    }
    if ((p.in >= 0 && !place(p.in, 0)) || (p.in < 0 && p.null_in && !place_null(0, O_RDONLY)) ||
        (p.out >= 0 && !place(p.out, 1)) || (p.err >= 0 && !place(p.err, 2)) ||
        (p.err < 0 && p.null_err && !place_null(2, O_WRONLY)))
        goto failed;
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
    ChildStack()
        : base_(::mmap(nullptr, CHILD_STACK, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0))
    {
        if (base_ == MAP_FAILED)
            throw_os_error("cannot start a command", "");
    }
    ~ChildStack() { ::munmap(base_, CHILD_STACK); }
    ChildStack(const ChildStack &) = delete;
    ChildStack &operator=(const ChildStack &) = delete;
    void *top() const { return static_cast<char *>(base_) + CHILD_STACK; }

private:
    void *base_;
};

// Every signal blocked on this thread while it lives: no handler of ours runs in the child.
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

// Why a failed clone with CLONE_NEWPID says no namespace can be made here (rather than a passing
// shortage that a start without one would meet too).
bool namespace_refused(int err)
{
    return err == EPERM || err == EINVAL || err == ENOSPC || err == EUSERS;
}

void note_unavailable(int err)
{
    auto &s = process_shared::state();
    std::lock_guard<std::mutex> g(s.mutex);
    if (s.namespaces.load() == process_shared::State::UNAVAILABLE)
        return;
    s.why_not = std::string("commands run on package files run without a PID namespace of their "
                            "own (") +
                std::strerror(err) +
                "); what they leave running is found and ended by process, as far as it can be "
                "proven to be theirs";
    s.namespaces.store(process_shared::State::UNAVAILABLE);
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
    ChildStack stack;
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

pid_t start(const Plan &plan, bool in_namespace)
{
    ChildStack stack;
#ifdef SYS_pidfd_open
    UniqueFd parent(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
#else
    UniqueFd parent;
#endif
    ChildArgs args{&plan, parent.get()};
    pid_t pid;
    int err;
    {
        AllSignalsBlocked blocked;
        pid = ::clone(child_main, stack.top(),
                      CLONE_VM | CLONE_VFORK | SIGCHLD | (in_namespace ? CLONE_NEWPID : 0), &args);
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

std::optional<std::string> take_containment_note()
{
    auto &s = process_shared::state();
    if (s.namespaces.load() != process_shared::State::UNAVAILABLE || s.noted.exchange(true))
        return std::nullopt;
    std::lock_guard<std::mutex> g(s.mutex);
    return s.why_not;
}

void allow_namespaces(bool allowed) { process_shared::state().allowed.store(allowed); }

} // namespace waypost::contained
