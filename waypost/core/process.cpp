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


using Clock = std::chrono::steady_clock;

// How a command is started, waited for and ended.
enum class Mode {
    PLAIN,     // waited for until its output closes and it exits
    GROUP,     // bounded: a process group of its own, waited for in slices, ended with its group
    NAMESPACE, // contained: below a first process of ours in a PID namespace of its own
    FALLBACK,  // contained where no namespace can be made: what it left is ended by process
};

Mode mode_for(const ProcessOptions &opts)
{
    // A bounded command can be ended: it runs in a process group of its own (in a PID namespace of
    // its own when contained) and is waited for in slices, with the caller's checkpoint between.
    if (!opts.on_wait && !opts.time_limit && !opts.contained)
        return Mode::PLAIN;
    if (!opts.contained)
        return Mode::GROUP;
    return contained::namespaces_work() ? Mode::NAMESPACE : Mode::FALLBACK;
}

// The command's argument vector and environment as execve takes them: ours, with the caller's
// entries put in place of those of the same name.
class ExecArgs {
public:
    ExecArgs(const std::vector<std::string> &argv, const std::vector<std::string> &env_set)
    {
        for (const auto &a : argv)
            argv_.push_back(const_cast<char *>(a.c_str()));
        argv_.push_back(nullptr);
        if (env_set.empty())
            return;
        for (char **e = environ; e && *e; ++e) {
            std::string entry(*e);
            std::string key = entry.substr(0, entry.find('='));
            bool overridden = false;
            for (const auto &s : env_set)
                if (s.compare(0, key.size() + 1, key + "=") == 0)
                    overridden = true;
            if (!overridden)
                env_store_.push_back(entry);
        }
        env_store_.insert(env_store_.end(), env_set.begin(), env_set.end());
        for (auto &s : env_store_)
            env_.push_back(s.data());
        env_.push_back(nullptr);
    }
    ExecArgs(const ExecArgs &) = delete;
    ExecArgs &operator=(const ExecArgs &) = delete;

    char *const *argv() { return argv_.data(); }
    char *const *envp() { return env_.empty() ? environ : env_.data(); }

private:
    std::vector<char *> argv_;
    std::vector<std::string> env_store_;
    std::vector<char *> env_;
};

// The pipes between the check and the command.
struct Streams {
    Pipe out, err, in;

    explicit Streams(const ProcessOptions &opts) : out(make_pipe())
    {
        if (opts.capture_stderr && !opts.stderr_to_stdout && !opts.inherit_stderr)
            err = make_pipe();
        if (opts.input)
            in = make_pipe();
    }

    // Once the command has its copies: ours of its ends would keep its pipes open after it.
    void started()
    {
        out.write.reset();
        err.write.reset();
        in.read.reset();
    }
};

// Starts a command that is not contained: posix_spawn, in a group of its own when bounded.
pid_t spawn_plain(const std::vector<std::string> &argv, ExecArgs &args, Streams &s,
                  const ProcessOptions &opts, bool own_group)
{
    SpawnActions actions;
    SpawnAttr attr;
    posix_spawn_file_actions_adddup2(actions.get(), s.out.write.get(), 1);
    if (opts.stderr_to_stdout)
        posix_spawn_file_actions_adddup2(actions.get(), s.out.write.get(), 2);
    else if (opts.capture_stderr && !opts.inherit_stderr)
        posix_spawn_file_actions_adddup2(actions.get(), s.err.write.get(), 2);
    else if (!opts.inherit_stderr)
        posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
    // With inherit_stderr descriptor 2 stays ours.
    if (opts.input)
        posix_spawn_file_actions_adddup2(actions.get(), s.in.read.get(), 0);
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
    // A command that can be ended gets a group to kill: a shell and its command, a program and
    // its helpers end together.
    if (own_group) {
        posix_spawnattr_setpgroup(attr.get(), 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(attr.get(), flags);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0].c_str(), actions.get(), attr.get(), args.argv(),
                          args.envp());
    if (rc != 0) {
        errno = rc;
        throw_os_error("cannot start", argv[0]);
    }
    return pid;
}

// A started command, whatever its mode: how its end is seen, how it is ended, how it is reaped.
class Command {
public:
    Command(const std::vector<std::string> &argv, const ProcessOptions &opts, Mode mode,
            ExecArgs &args, Streams &streams)
        : mode_(mode)
    {
        if (mode_ == Mode::PLAIN || mode_ == Mode::GROUP) {
            child_.emplace([&] { return spawn_plain(argv, args, streams, opts, bounded()); });
            pid_ = child_->pid();
        } else {
            start_contained(argv, opts, args, streams);
        }
        streams.started();
        if (bounded() && !ns_)
            exit_fd_ = exit_descriptor(pid_);
    }
    // Left by an error of ours before it was reaped: ended with all it started.
    ~Command()
    {
        if (!reaped_) {
            kill();
            reap();
        }
    }
    Command(const Command &) = delete;
    Command &operator=(const Command &) = delete;

    // Waited for in slices, with the caller's checkpoint between: it can be ended.
    bool bounded() const { return mode_ != Mode::PLAIN; }

    // A descriptor that becomes readable when the command's own process ends (-1: none, poll
    // exited() instead).
    int exit_fd() const { return ns_ ? ns_->end_fd() : exit_fd_.get(); }

    // Whether the command's own process has ended; `readable`: exit_fd() said so. The first time
    // it has, when it did is noted.
    bool exited(bool readable)
    {
        if (ended_at_)
            return true;
        if (ns_) {
            if (!readable)
                return false;
            if (auto end = ns_->take_end()) {
                wstatus_ = end->wstatus;
                ended_at_ = end->at;
            } else {
                ended_at_ = Clock::now(); // the first process was killed before it could tell
            }
            return true;
        }
        if (exit_fd_.get() >= 0 ? readable : has_exited(pid_))
            ended_at_ = Clock::now();
        return ended_at_.has_value();
    }

    // When the command's own process ended, once exited() has said it has.
    std::optional<Clock::time_point> ended_at() const { return ended_at_; }

    // Ends it now, with all it started: in a namespace its first process takes everything in it
    // along; elsewhere its group goes with it (the number is ours while the child is unreaped).
    void kill() noexcept
    {
        if (live_)
            live_->note_descendants();
        if (ns_)
            ns_->kill();
        else if (::kill(-pid_, SIGKILL) != 0)
            ::kill(pid_, SIGKILL);
    }

    // Reaps it (it has ended or been killed) and returns its own wait status; a fallback
    // command's leftovers are ended first, while its unreaped process still holds its process and
    // group number. A namespace is gone, with everything in it, when this returns.
    int reap() noexcept
    {
        int wstatus = 0;
        if (ns_) {
            wstatus = ns_->reap();
            if (wstatus_)
                wstatus = *wstatus_;
        } else {
            if (live_) {
                siginfo_t info{};
                while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 &&
                       errno == EINTR) {
                }
                live_->end();
            }
            while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
            }
        }
        if (child_)
            child_->reaped();
        else
            live_->reaped();
        reaped_ = true;
        return wstatus;
    }

private:
    void start_contained(const std::vector<std::string> &argv, const ProcessOptions &opts,
                         ExecArgs &args, Streams &s)
    {
        program_ = contained::find_program(argv[0]);
        contained::Plan plan;
        plan.path = program_.c_str();
        plan.argv = args.argv();
        plan.envp = args.envp();
        plan.out = s.out.write.get();
        if (opts.stderr_to_stdout)
            plan.err = s.out.write.get();
        else if (opts.capture_stderr && !opts.inherit_stderr)
            plan.err = s.err.write.get();
        else
            plan.null_err = !opts.inherit_stderr;
        plan.in = opts.input ? s.in.read.get() : -1;
        plan.null_in = !opts.input && opts.null_input;
        plan.cwd = opts.cwd ? opts.cwd->c_str() : nullptr;
        if (mode_ == Mode::NAMESPACE) {
            try {
                child_.emplace([&] {
                    ns_.emplace(plan);
                    return ns_->first();
                });
                pid_ = child_->pid();
                return;
            } catch (const contained::NamespaceRefused &e) {
                // The kernel's limit on namespaces reached meanwhile: this command runs as where
                // none can be made.
                contained::note_refused(e.err());
                mode_ = Mode::FALLBACK;
            }
        }
        // Without a namespace, a contained command's leftovers are found through this process,
        // the child subreaper of what it starts: the command is registered while it runs, and
        // what it left is ended before its own process is reaped.
        reaper::become_subreaper();
        live_.emplace([&] { return contained::start_alone(plan); });
        pid_ = live_->pid();
    }

    Mode mode_;
    pid_t pid_ = -1;
    std::string program_;
    std::optional<reaper::Child> child_;
    std::optional<reaper::LiveCommand> live_;
    std::optional<contained::Namespace> ns_; // destroyed (reaped) before child_ is unregistered
    UniqueFd exit_fd_;
    std::optional<int> wstatus_; // as the namespace's first process told it
    std::optional<Clock::time_point> ended_at_;
    bool reaped_ = false;
};

// Feeds the command its input and collects its output until both are done; a bounded command is
// done when its own process exits (its output read on for OUTPUT_GRACE, never until a helper it
// left closes it). `checkpoint` runs at every slice of a bounded command and may throw.
void exchange(Command &command, Streams &s, const std::optional<std::string> &input,
              ProcessResult &result, const std::function<void()> &checkpoint)
{
    const std::string data = input.value_or("");
    size_t written = 0;
    if (input && data.empty())
        s.in.write.reset();
    // Never block on a child that reads slowly: poll tells when it can take more.
    if (s.in.write.get() >= 0)
        ::fcntl(s.in.write.get(), F_SETFL, ::fcntl(s.in.write.get(), F_GETFL) | O_NONBLOCK);

    const bool bounded = command.bounded();
    bool exited = false;
    auto read_until = Clock::time_point::max();
    auto note_exit = [&](bool readable) {
        if (!exited && command.exited(readable)) {
            exited = true;
            read_until = Clock::now() + OUTPUT_GRACE;
            s.in.write.reset(); // nobody reads the rest of the input
        }
    };

    char buf[65536];
    while (s.out.read.get() >= 0 || s.err.read.get() >= 0 || s.in.write.get() >= 0) {
        int timeout = bounded ? WAIT_SLICE_MS : -1;
        if (exited) {
            if (Clock::now() >= read_until)
                break;
            // What is in the pipe now, and no more.
            timeout = 0;
        }
        pollfd fds[4];
        int n = 0;
        UniqueFd *owners[4];
        std::string *sinks[4];
        if (s.out.read.get() >= 0) {
            fds[n] = {s.out.read.get(), POLLIN, 0};
            owners[n] = &s.out.read;
            sinks[n++] = &result.out;
        }
        if (s.err.read.get() >= 0) {
            fds[n] = {s.err.read.get(), POLLIN, 0};
            owners[n] = &s.err.read;
            sinks[n++] = &result.err;
        }
        if (s.in.write.get() >= 0) {
            fds[n] = {s.in.write.get(), POLLOUT, 0};
            owners[n] = &s.in.write;
            sinks[n++] = nullptr;
        }
        const int streams = n;
        const bool watch_exit = bounded && !exited && command.exit_fd() >= 0;
        if (watch_exit)
            fds[n++] = {command.exit_fd(), POLLIN, 0};
        int ready = ::poll(fds, static_cast<nfds_t>(n), timeout);
        int poll_errno = errno; // the checkpoint may change errno
        if (bounded && !exited)
            note_exit(watch_exit && ready > 0 && fds[streams].revents != 0);
        if (bounded)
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
                ssize_t w = ::write(fds[i].fd, data.data() + written, data.size() - written);
                if (w > 0)
                    written += static_cast<size_t>(w);
                if ((w < 0 && errno != EINTR && errno != EAGAIN) || written >= data.size())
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
        pollfd exit_wait{command.exit_fd(), POLLIN, 0};
        if (exit_wait.fd >= 0)
            note_exit(::poll(&exit_wait, 1, WAIT_SLICE_MS) > 0);
        else {
            ::poll(nullptr, 0, WAIT_SLICE_MS);
            note_exit(false);
        }
        checkpoint();
    }
}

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
    std::optional<Clock::time_point> deadline;
    if (opts.time_limit)
        deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(*opts.time_limit));
    Streams streams(opts);
    ExecArgs args(argv, opts.env_set);
    Command command(argv, opts, mode_for(opts), args, streams);

    // The caller's checkpoint and the time limit, at every slice: whatever they throw ends the
    // command at once (killed and reaped with what it left) and goes on. The limit is judged on
    // the moment the command's own process ended, before any clean-up: an answer given in time
    // stands.
    auto checkpoint = [&] {
        try {
            if (opts.on_wait)
                opts.on_wait();
            auto ended = command.ended_at();
            if (deadline && (ended ? *ended > *deadline : Clock::now() >= *deadline))
                throw ProcessTimeout(ran_past(argv[0], *opts.time_limit));
        } catch (...) {
            command.kill();
            command.reap();
            throw;
        }
    };

    ProcessResult result;
    exchange(command, streams, opts.input, result, checkpoint);
    int wstatus = command.reap();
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
