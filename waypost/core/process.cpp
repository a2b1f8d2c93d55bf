#include "waypost/core/process.hpp"

#include "waypost/core/contained.hpp"
#include "waypost/core/errors.hpp"
#include "waypost/core/reaper.hpp"
#include "waypost/core/unique_fd.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>
#include <utility>

extern char **environ;

namespace waypost {

namespace {

// How often a running child's caller gets its checkpoint (ProcessOptions::on_wait).
constexpr int WAIT_SLICE_MS = 50;

// How long the output of a command with on_wait is still read once its own process has exited:
// what it wrote is in the pipe by then; a helper it left writing on is not waited for.
constexpr auto OUTPUT_GRACE = std::chrono::milliseconds(100);

// A descriptor that becomes readable when process `pid` (our unreaped child) exits; none where the
// kernel has no pidfd_open.
UniqueFd exit_descriptor(pid_t pid)
{
#ifdef SYS_pidfd_open
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
    (void)pid;
    return UniqueFd();
#endif
}

// Whether our child `pid` has exited, leaving it unreaped.
bool has_exited(pid_t pid)
{
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

struct Pipe {
    UniqueFd read, write;
};

// Both ends close-on-exec: the child only keeps what the file actions dup2 onto 0/1/2, so no
// descriptor of ours leaks into it (nor into children other threads start meanwhile).
Pipe make_pipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw_os_error("cannot create a pipe", "");
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&a_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&a_); }
    SpawnActions(const SpawnActions &) = delete;
    SpawnActions &operator=(const SpawnActions &) = delete;
    posix_spawn_file_actions_t *get() { return &a_; }

private:
    posix_spawn_file_actions_t a_;
};

class SpawnAttr {
public:
    SpawnAttr() { posix_spawnattr_init(&a_); }
    ~SpawnAttr() { posix_spawnattr_destroy(&a_); }
    SpawnAttr(const SpawnAttr &) = delete;
    SpawnAttr &operator=(const SpawnAttr &) = delete;
    posix_spawnattr_t *get() { return &a_; }

private:
    posix_spawnattr_t a_;
};

} // namespace

void throw_os_error(const std::string &what, const std::string &path)
{
    int err = errno;
    std::string msg = what;
    if (!path.empty())
        msg += ": " + path;
    msg += ": ";
    msg += std::strerror(err);
    throw OsError(err, path, msg);
}

ProcessResult run_process(const std::vector<std::string> &argv, const ProcessOptions &opts)
{
    if (argv.empty())
        throw std::invalid_argument("empty command");
    using clock = std::chrono::steady_clock;
    std::optional<clock::time_point> deadline;
    if (opts.time_limit)
        deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                      std::chrono::duration<double>(*opts.time_limit));
    // A bounded command can be ended: it runs in a process group of its own (in a PID namespace of
    // its own when contained) and is waited for in slices, with the caller's checkpoint between.
    const bool bounded = opts.on_wait || deadline || opts.contained;
    enum class Mode { PLAIN, GROUP, NAMESPACE, FALLBACK };
    Mode mode = !bounded                       ? Mode::PLAIN
                : !opts.contained              ? Mode::GROUP
                : contained::namespaces_work() ? Mode::NAMESPACE
                                               : Mode::FALLBACK;

    Pipe out = make_pipe();
    Pipe err;
    Pipe in;
    if (opts.capture_stderr && !opts.stderr_to_stdout && !opts.inherit_stderr)
        err = make_pipe();
    if (opts.input)
        in = make_pipe();

    std::vector<char *> cargv;
    for (const auto &a : argv)
        cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);

    std::vector<std::string> env_store;
    std::vector<char *> cenv;
    char **envp = environ;
    if (!opts.env_set.empty()) {
        for (char **e = environ; e && *e; ++e) {
            std::string entry(*e);
            std::string key = entry.substr(0, entry.find('='));
            bool overridden = false;
            for (const auto &s : opts.env_set)
                if (s.compare(0, key.size() + 1, key + "=") == 0)
                    overridden = true;
            if (!overridden)
                env_store.push_back(entry);
        }
        env_store.insert(env_store.end(), opts.env_set.begin(), opts.env_set.end());
        for (auto &s : env_store)
            cenv.push_back(s.data());
        cenv.push_back(nullptr);
        envp = cenv.data();
    }

    std::function<pid_t()> spawn;
    SpawnActions actions;
    SpawnAttr attr;
    contained::Plan plan;
    std::string program;
    if (opts.contained) {
        program = contained::find_program(argv[0]);
        plan.path = program.c_str();
        plan.argv = cargv.data();
        plan.envp = envp;
        plan.out = out.write.get();
        if (opts.stderr_to_stdout)
            plan.err = out.write.get();
        else if (opts.capture_stderr && !opts.inherit_stderr)
            plan.err = err.write.get();
        else
            plan.null_err = !opts.inherit_stderr;
        plan.in = opts.input ? in.read.get() : -1;
        plan.null_in = !opts.input && opts.null_input;
        plan.cwd = opts.cwd ? opts.cwd->c_str() : nullptr;
        spawn = [&, in_namespace = mode == Mode::NAMESPACE] {
            return contained::start(plan, in_namespace);
        };
    } else {
        posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), 1);
        if (opts.stderr_to_stdout)
            posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), 2);
        else if (opts.capture_stderr && !opts.inherit_stderr)
            posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), 2);
        else if (!opts.inherit_stderr)
            posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
        // With inherit_stderr descriptor 2 stays ours.
        if (opts.input)
            posix_spawn_file_actions_adddup2(actions.get(), in.read.get(), 0);
        else if (opts.null_input)
            posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
        if (opts.cwd)
            posix_spawn_file_actions_addchdir_np(actions.get(), opts.cwd->c_str());

        // The interpreter ignores SIGPIPE; the child must get default dispositions back.
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGXFSZ);
        posix_spawnattr_setsigdefault(attr.get(), &defaults);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(attr.get(), &none);
        short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
        // A command that can be ended gets a group to kill: a shell and its command, a program
        // and its helpers end together.
        if (bounded) {
            posix_spawnattr_setpgroup(attr.get(), 0);
            flags |= POSIX_SPAWN_SETPGROUP;
        }
        posix_spawnattr_setflags(attr.get(), flags);
        spawn = [&] {
            pid_t pid = -1;
            int rc = posix_spawnp(&pid, cargv[0], actions.get(), attr.get(), cargv.data(), envp);
            if (rc != 0) {
                errno = rc;
                throw_os_error("cannot start", argv[0]);
            }
            return pid;
        };
    }
    // Without a namespace, a contained command's leftovers are found through this process, the
    // child subreaper of what it starts: the command is registered while it runs, and what it
    // left is ended before its own process is reaped.
    std::optional<reaper::Child> child;
    std::optional<reaper::LiveCommand> live;
    if (mode == Mode::FALLBACK) {
        reaper::become_subreaper();
        live.emplace(spawn);
    } else {
        child.emplace(spawn);
    }
    const pid_t pid = live ? live->pid() : child->pid();
    out.write.reset();
    err.write.reset();
    in.read.reset();

    // Reaps the child, which has exited or been killed; a fallback command's leftovers are ended
    // first, while the unreaped child still holds its process and group number.
    auto reap = [&](int *wstatus) {
        if (live) {
            siginfo_t info{};
            while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
                   errno == EINTR) {
            }
            live->end();
        }
        while (::waitpid(pid, wstatus, 0) < 0 && errno == EINTR) {
        }
        if (child)
            child->reaped();
        else
            live->reaped();
    };

    ProcessResult result;
    const std::string input = opts.input.value_or("");
    size_t written = 0;
    if (opts.input && input.empty())
        in.write.reset();
    // Never block on a child that reads slowly: poll tells when it can take more.
    if (in.write.get() >= 0)
        ::fcntl(in.write.get(), F_SETFL, ::fcntl(in.write.get(), F_GETFL) | O_NONBLOCK);

    // A bounded command is done when its own process exits: its output is read on for a moment
    // (OUTPUT_GRACE), never until a helper it left closes it.
    UniqueFd exit_fd = bounded ? exit_descriptor(pid) : UniqueFd();
    bool exited = false;
    auto read_until = clock::time_point::max();
    auto note_exit = [&](bool now) {
        if (!exited && now) {
            exited = true;
            read_until = clock::now() + OUTPUT_GRACE;
            in.write.reset(); // nobody reads the rest of the input
        }
    };

    // The caller's checkpoint and the time limit, at every slice: whatever they throw ends the
    // command at once (killed and reaped with what it left) and goes on. The limit is judged
    // before any clean-up, and never once the command has exited: an answer given in time stands.
    auto checkpoint = [&] {
        if (!bounded)
            return;
        try {
            if (opts.on_wait)
                opts.on_wait();
            if (deadline && !exited && clock::now() >= *deadline)
                throw ProcessTimeout(ran_past(argv[0], *opts.time_limit));
        } catch (...) {
            if (live)
                live->note_descendants();
            // The number is ours while the child is unreaped; in a namespace its first process
            // takes everything in it along, elsewhere the group goes with it.
            if (mode == Mode::NAMESPACE || ::kill(-pid, SIGKILL) != 0)
                ::kill(pid, SIGKILL);
            reap(nullptr);
            throw;
        }
    };

    char buf[65536];
    while (out.read.get() >= 0 || err.read.get() >= 0 || in.write.get() >= 0) {
        int timeout = bounded ? WAIT_SLICE_MS : -1;
        if (exited) {
            if (clock::now() >= read_until)
                break;
            // What is in the pipe now, and no more.
            timeout = 0;
        }
        pollfd fds[4];
        int n = 0;
        UniqueFd *owners[4];
        std::string *sinks[4];
        if (out.read.get() >= 0) {
            fds[n] = {out.read.get(), POLLIN, 0};
            owners[n] = &out.read;
            sinks[n++] = &result.out;
        }
        if (err.read.get() >= 0) {
            fds[n] = {err.read.get(), POLLIN, 0};
            owners[n] = &err.read;
            sinks[n++] = &result.err;
        }
        if (in.write.get() >= 0) {
            fds[n] = {in.write.get(), POLLOUT, 0};
            owners[n] = &in.write;
            sinks[n++] = nullptr;
        }
        const int streams = n;
        if (bounded && !exited && exit_fd.get() >= 0)
            fds[n++] = {exit_fd.get(), POLLIN, 0};
        int ready = ::poll(fds, static_cast<nfds_t>(n), timeout);
        int poll_errno = errno; // the checkpoint may change errno
        if (bounded && !exited)
            note_exit(exit_fd.get() >= 0 ? ready > 0 && n > streams && fds[streams].revents != 0
                                         : has_exited(pid));
        checkpoint();
        if (ready < 0) {
            if (poll_errno == EINTR)
                continue;
            break;
        }
        if (exited && ready == 0)
            break; // the pipe is empty
        for (int i = 0; i < streams; ++i) {
            if (!fds[i].revents)
                continue;
            if (!sinks[i]) {
                ssize_t w = ::write(fds[i].fd, input.data() + written, input.size() - written);
                if (w > 0)
                    written += static_cast<size_t>(w);
                if ((w < 0 && errno != EINTR && errno != EAGAIN) || written >= input.size())
                    owners[i]->reset();
                continue;
            }
            ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            if (r > 0)
                sinks[i]->append(buf, static_cast<size_t>(r));
            else if (r == 0 || (errno != EINTR && errno != EAGAIN))
                owners[i]->reset();
        }
    }

    // Still running after closing its output (or handing it to a helper): waited for in slices.
    while (bounded && !exited) {
        if (exit_fd.get() >= 0) {
            pollfd exit_wait{exit_fd.get(), POLLIN, 0};
            note_exit(::poll(&exit_wait, 1, WAIT_SLICE_MS) > 0);
        } else {
            ::poll(nullptr, 0, WAIT_SLICE_MS);
            note_exit(has_exited(pid));
        }
        checkpoint();
    }
    int wstatus = 0;
    reap(&wstatus);
    if (opts.on_wait)
        opts.on_wait(); // the child is reaped and what it left ended: nothing left to kill
    if (WIFEXITED(wstatus)) {
        result.exited = true;
        result.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        result.status = 128 + WTERMSIG(wstatus);
    }
    return result;
}

std::string ran_past(const std::string &what, double seconds)
{
    std::ostringstream text;
    text << what << " ran past " << seconds << (seconds == 1 ? " second" : " seconds")
         << " and was ended";
    return text.str();
}

ProcessOptions &bound(ProcessOptions &opts, const CommandBounds &bounds)
{
    opts.contained = true;
    opts.time_limit = bounds.time_limit;
    opts.on_wait = bounds.checkpoint;
    if (!opts.input)
        opts.null_input = true;
    return opts;
}

std::optional<std::string> take_containment_note() { return contained::take_containment_note(); }

ProcessResult run_tool(const std::vector<std::string> &argv, const ProcessOptions &opts)
{
    try {
        return run_process(argv, opts);
    } catch (const OsError &e) {
        ProcessResult r;
        r.status = e.err() == ENOENT ? 127 : 126;
        r.exited = true;
        return r;
    }
}

ProcessResult run_shell(const std::string &command, const ProcessOptions &opts)
{
    return run_process({"/bin/sh", "-c", command}, opts);
}

} // namespace waypost
