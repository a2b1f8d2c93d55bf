// Starting a command contained by the kernel (used by process.cpp for the commands run on package
// files and package code).
//
// The command runs below a first process of ours in a PID namespace of its own. That process
// (the namespace's init) shares our memory, never execs and never changes its credentials, so
// nothing the command does can take away what ties it to us: it carries SIGKILL as its
// parent-death signal, tied to the thread that started it (the kernel clears that signal on any
// credential change: a setuid or setgid exec, sudo, an interpreter's setegid, which is why the
// command itself must not be the first process), and it ignores no signal the command sends
// itself (a namespace's first process would: a sudo that re-raises the signal that killed its
// child would exit 0). It waits for the command, hands back the command's own wait status and the
// moment it ended, and exits; the kernel then ends everything left in the namespace. So nothing a
// command starts outlives it or the check, however the check ends (kill -9 included), and nothing
// is ever signalled by a process or group number.
//
// Where the account cannot make a PID namespace (no CAP_SYS_ADMIN, a container that forbids it,
// the kernel's limit on namespaces reached), the command itself starts without one, noted once
// (take_containment_note), and the caller falls back on the pid-based sweep (reaper.hpp).
#pragma once

#include "waypost/core/errors.hpp"
#include "waypost/core/unique_fd.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace waypost::contained {

// What the child's standard descriptors become; -1 where it keeps ours.
struct Plan {
    const char *path = nullptr; // the program, already looked up on PATH (find_program)
    char *const *argv = nullptr;
    char *const *envp = nullptr;
    int in = -1, out = -1, err = -1; // dup2'd onto 0, 1, 2
    bool null_in = false;            // standard input from /dev/null (when `in` is -1)
    bool null_err = false;           // standard error to /dev/null (when `err` is -1)
    const char *cwd = nullptr;
};

// The program `name` as execvp would run it: a name with a slash as it is, else the first
// executable regular file of that name on PATH. Throws OsError (ENOENT, EACCES) as the start
// would fail.
std::string find_program(const std::string &name);

// Whether commands can be started in PID namespaces of their own here (asked once, by starting a
// child that ends at once; false for good once it could not, and while tests disallow it).
bool namespaces_work();

// The kernel refused a PID namespace for one command although namespaces_work() said yes (its
// limit on namespaces reached meanwhile): that command runs as where none can be made.
struct NamespaceRefused : OsError {
    using OsError::OsError;
};

// How a contained command ended: its own wait status, and when its own process ended.
struct Ended {
    int wstatus = 0;
    std::chrono::steady_clock::time_point at;
};

// A command running below a first process of ours in a PID namespace of its own.
class Namespace {
public:
    // Starts `plan`; returns once the command has exec'd. The first process leads a process group
    // of its own (the terminal's Ctrl-C is the check's to handle), the command in it. Throws
    // NamespaceRefused where the kernel makes no namespace now, OsError where the command cannot
    // start (the program's exec failing included: everything is reaped then).
    explicit Namespace(const Plan &plan);
    // Kills and reaps the first process (and with it the namespace) if that was not done.
    ~Namespace();
    Namespace(const Namespace &) = delete;
    Namespace &operator=(const Namespace &) = delete;

    // The namespace's first process: our unreaped child until reap().
    pid_t first() const { return first_; }
    // Readable once the command's own process has ended (before the namespace is torn down), or
    // once the first process has gone without telling.
    int end_fd() const { return report_.get(); }
    // Once end_fd() is readable: how the command ended; nullopt where the first process was
    // killed before it could tell (then the command was killed with it).
    std::optional<Ended> take_end();
    // Kills the first process; the kernel ends everything in the namespace with it.
    void kill() noexcept;
    // Waits until the first process, and so everything in the namespace, is gone; returns the
    // first process's own wait status.
    int reap() noexcept;

    // What the first process reads of our memory, and its stack (contained.cpp).
    struct Shared;

private:
    std::unique_ptr<Shared> shared_; // what the first process reads of our memory, and its stack
    UniqueFd report_;                // the read end of what the first process tells
    pid_t first_ = -1;
};

// Starts `plan` without a namespace, for the fallback: in a process group of its own, with SIGKILL
// as its parent-death signal, signals at their defaults and none blocked, and no descriptor but its
// standard three (as a command in a namespace gets); returns its process id.
// Throws OsError when it cannot start (the program's exec failing included: the child is reaped
// then).
pid_t start_alone(const Plan &plan);

// Why commands ran without a namespace of their own, once the first one did (where none can be
// made here, or where the kernel refused one during the run); given once (nullopt after that, and
// while every command got one), for the log.
std::optional<std::string> take_containment_note();

// Notes that one command ran without a namespace of its own although namespaces work here.
void note_refused(int err);

// For tests of the fallback: whether commands are given namespaces at all.
void allow_namespaces(bool allowed);

} // namespace waypost::contained
