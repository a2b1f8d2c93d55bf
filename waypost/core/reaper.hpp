// Where a command runs without a PID namespace of its own (the account cannot make one; see
// contained.hpp), what it leaves is found and ended by process (used by process.cpp). The check is
// then the child subreaper of what it starts: whatever a command leaves when it ends (the rest of
// its process group, a daemon in a session or group of its own) is reparented to this process, not
// to init, and is ended and reaped here. Nothing is signalled by a number that is not proven to be
// ours at that moment: a command's group only while its own process is unreaped (the zombie holds
// the number), every other process through a descriptor of it (a pidfd) that was taken before the
// process was found still to be the one seen below us. Commands run on several threads at once, so
// every child this process starts is registered: a sweep never takes a running command, anything in
// its group, or a child this process started itself, and never waits for any child but those it
// ends (no waitpid(-1), which would take another thread's child).
//
// Only what the commands left is ours to end. A child this process had before it became the
// subreaper (a wrapper's log writer, left as our child when the wrapper exec'd the interpreter) is
// not: becoming the subreaper notes the first clock tick at which a command can start, and a
// sweep takes only children that started at or after it (after its own command's start, for a
// command's own sweep), as whatever a command left did.
#pragma once

#include <functional>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace waypost::reaper {

// Makes this process the child subreaper of its descendants (once; later calls do nothing), before
// the first command that runs without a namespace starts; the first call may wait up to one clock
// tick (see above).
void become_subreaper();

// A child this process started, registered from its start until it is reaped (or its
// destruction), so that no sweep takes it for what a command left.
class Child {
public:
    // Runs `spawn` (starts the child, returns its process id or throws) with the register held,
    // so that no sweep meets the new child before it is registered.
    explicit Child(const std::function<pid_t()> &spawn) : Child(spawn, false) {}
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return pid_; }
    // The child was reaped: its number is no longer ours.
    void reaped() noexcept;

protected:
    // `running_command`: also listed as a running command (LiveCommand), in the same hold of the
    // register as the spawn.
    Child(const std::function<pid_t()> &spawn, bool running_command);

    pid_t pid_ = -1;
    unsigned long long tick_ = 0; // clock ticks after boot just before the start
    bool registered_ = false;
};

// A running command of the fallback, registered as a running command from its start until end().
class LiveCommand : public Child {
public:
    explicit LiveCommand(const std::function<pid_t()> &spawn);
    ~LiveCommand();

    // Records what runs below the command now (before it is killed): end() ends those too, even
    // where they could be another running command's.
    void note_descendants();
    // After the command's own process has exited, before it is reaped: takes it off the running
    // commands, then ends (SIGTERM, SIGKILL after a short grace) and reaps whatever it left: the
    // rest of its process group, what was noted below it, and the orphans reparented to this
    // process that started while it ran and cannot be another running command's. Never throws.
    void end() noexcept;

private:
    void unlist() noexcept;

    bool listed_ = true;
    // Process ids with their start times (clock ticks after boot, as /proc/<pid>/stat gives them).
    std::vector<std::pair<pid_t, unsigned long long>> noted_;
};

// Ends and reaps every orphan below this process that commands left and no running command can own
// (what LiveCommand::end left because it could have been a running command's; all of it once none
// runs), never a child that started before commands could. Does nothing unless this process became
// a subreaper. Never throws.
void end_leftovers() noexcept;

} // namespace waypost::reaper
