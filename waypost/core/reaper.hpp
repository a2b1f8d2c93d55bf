// What the process helper does so that nothing a bounded command starts outlives it (used by
// process.cpp; the public calls are in process.hpp). The check is the child subreaper of what it
// starts: whatever a command leaves below it when it ends (the rest of its process group, a daemon
// in a session of its own) is reparented to this process, not to init, and is ended and reaped
// here. Commands run on several threads at once, so every running bounded command is registered:
// a sweep never kills a running command, anything in its process group, or an orphan that may be
// one of its own, and never waits for any child but those it ends (no waitpid(-1), which would take
// another thread's child).
#pragma once

#include <functional>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace waypost::reaper {

// Makes this process the child subreaper of its descendants (once; later calls do nothing).
void become_subreaper();

// One running bounded command, registered from its start until end() (or its destruction).
class LiveCommand {
public:
    // Runs `spawn` (starts the command in a process group of its own, returns its process id or
    // throws) with the register held, so that no sweep meets the new child before it is
    // registered.
    explicit LiveCommand(const std::function<pid_t()> &spawn);
    ~LiveCommand();
    LiveCommand(const LiveCommand &) = delete;
    LiveCommand &operator=(const LiveCommand &) = delete;

    pid_t pid() const { return pid_; }
    // Records what runs below the command now (before it is killed): end() ends those too, even
    // where they could be another running command's.
    void note_descendants();
    // After the command's own process was reaped: unregisters it, then ends (SIGTERM, SIGKILL
    // after a short grace) and reaps whatever it left: the rest of its process group, what was
    // noted below it, and the orphans reparented to this process that started while it ran and
    // cannot be another running command's. Never throws.
    void end() noexcept;

private:
    // Takes the command out of the register of running commands.
    void unregister() noexcept;

    pid_t pid_ = -1;
    unsigned long long tick_ = 0; // clock ticks after boot just before the start
    bool registered_ = false;
    // Process ids with their start times (clock ticks after boot, as /proc/<pid>/stat gives them).
    std::vector<std::pair<pid_t, unsigned long long>> noted_;
};

// Ends and reaps every orphan below this process that no running command can own (what
// LiveCommand::end left because it could have been a running command's; all of it once none
// runs). Never throws.
void end_leftovers() noexcept;

} // namespace waypost::reaper
