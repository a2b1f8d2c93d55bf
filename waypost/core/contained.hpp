// Starting a command contained by the kernel (used by process.cpp for the commands run on package
// files and package code). The command is the first process of a PID namespace of its own, so when
// it ends (its answer, a kill at the time limit or on an interrupt) the kernel ends everything it
// left in the namespace before its exit is reported; and it is killed (PR_SET_PDEATHSIG) when the
// thread that started it ends, so nothing it started outlives the check, however the check ends
// (kill -9 included). Nothing is ever signalled by a process or group number.
//
// Where the account cannot make a PID namespace (no CAP_SYS_ADMIN, a container that forbids it),
// the command starts without one, once noted (take_containment_note), and the caller falls back on
// the pid-based sweep (reaper.hpp).
#pragma once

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

// Starts `plan` in a process group of its own, as the first process of a new PID namespace when
// `in_namespace` (namespaces_work() said so), with SIGKILL as its parent-death signal, signals at
// their defaults and none blocked; returns its process id. Throws OsError when it cannot start
// (the program's exec failing included: the child is reaped then).
pid_t start(const Plan &plan, bool in_namespace);

// Why commands run without a namespace of their own, once the first one did; given once (nullopt
// after that, and while every command got one), for the log.
std::optional<std::string> take_containment_note();

// For tests of the fallback: whether start() tries to make a namespace at all.
void allow_namespaces(bool allowed);

} // namespace waypost::contained
