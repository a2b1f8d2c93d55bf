// What the process helpers of every extension module share (process.cpp, reaper.cpp,
// contained.cpp). Each module links its own copy of this library; the bindings make every copy use
// the first module's state (use_command_register), so that a command of one module ending never
// takes a running command of another for what it left, the check notes once for the whole
// process that it cannot make PID namespaces, and the last clean-up, whichever module calls it,
// knows that another module's command made this process a subreaper. Whatever decides how a
// command starts or how the last clean-up acts belongs here, never in a static of one copy.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace waypost::process_shared {

// One running command of the pid-based fallback: its process and the clock tick it started at.
struct Live {
    pid_t pid;
    unsigned long long tick;
};

struct State {
    std::mutex mutex;
    std::vector<Live> live; // guarded by mutex
    // Children this process started itself, running or not yet reaped (guarded by mutex): a
    // sweep of the fallback never takes one of them for what a command left.
    std::vector<pid_t> own;
    // Whether commands get a PID namespace of their own: unknown until the first start tries.
    enum Namespaces : int { UNKNOWN, AVAILABLE, UNAVAILABLE };
    std::atomic<int> namespaces{UNKNOWN};
    std::atomic<bool> allowed{true};
    // Why commands ran without a namespace (guarded by mutex): set once, with UNAVAILABLE, or when
    // the kernel refused one command its namespace during the run.
    std::string why_not;
    std::atomic<bool> noted{false}; // the log has been told
    // This process was made the child subreaper of what it starts (set once, with mutex held, by
    // the first command run without a namespace): orphans may have been reparented to it since.
    std::atomic<bool> subreaper{false};
    // The first clock tick (after boot, as process start times count) at which a command could
    // start once this process became the subreaper: set once, before subreaper, and read only after
    // it is seen set. Every child that started before it was this process's before any command.
    unsigned long long commands_since = 0;
};

State &state();
void use_state(State *shared);

} // namespace waypost::process_shared
