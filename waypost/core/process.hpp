// Running child processes without a shell in between unless asked for: argument vectors, both output
// pipes drained together with poll(), optional bytes fed to standard input, an optional time limit.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace waypost {

struct ProcessResult {
    std::string out;     // standard output, raw bytes
    std::string err;     // standard error, raw bytes (empty when not captured)
    int status = 0;      // exit status, or 128 + signal number when killed by a signal
    bool exited = false; // false when a signal ended the child
};

struct ProcessOptions {
    bool capture_stderr = true;        // false: standard error goes to /dev/null
    bool inherit_stderr = false;       // true: the child writes to our own standard error;
                                       // overrides capture_stderr
    bool stderr_to_stdout = false;     // true: standard error shares the standard-output pipe, in
                                       // write order (a shell's `2>&1`); overrides capture_stderr
    std::optional<std::string> input;  // bytes written to standard input, then closed; without it
                                       // the child inherits our standard input
    bool null_input = false;           // true (and no input): standard input is /dev/null, so the
                                       // child can neither read our terminal nor wait on it
    std::optional<std::string> cwd;    // working directory of the child
    std::vector<std::string> env_set;  // extra "NAME=value" entries for the child's environment
    // Called every 50 ms or so while the child runs, and once after it has ended. When it throws,
    // the child is killed and reaped and the exception propagates: how a caller lets an interrupt
    // (a pending signal) end a running command without leaving the child behind. With it the child
    // leads a process group of its own and the kill reaches the whole group, so what the child
    // started (the command of a shell line) ends with it. Such a child is outside the terminal's
    // foreground group: it must not read the terminal (give it input or null_input). With it the
    // command is also done when the child itself exits, not when its output closes: what it wrote
    // is read, and a helper it left holding the output open delays nothing.
    std::function<void()> on_wait;
    // A command run on package files or package code: it runs in a PID namespace of its own, below
    // a first process of ours tied to the life of the thread that started it (contained.hpp), so
    // that whatever it starts (a daemon in a session of its own, a process that joined our group)
    // ends when it ends (its answer, its time limit, an interrupt) or when the check ends, however
    // it ends. Where no namespace can be made, what it left is found and ended by process instead
    // (reaper.hpp). Implies the group and the waits of on_wait.
    bool contained = false;
    // Seconds the child may run; past them it is killed and reaped (as through on_wait) and
    // ProcessTimeout is thrown. The limit is judged on the moment the child's own process ended:
    // an answer given in time stands, whatever its clean-up takes.
    std::optional<double> time_limit;
};

// The time limit of ProcessOptions passed.
struct ProcessTimeout : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "WHAT ran past N seconds and was ended": how a time-out is told (in ProcessTimeout and in logs).
std::string ran_past(const std::string &what, double seconds);

// Seconds a command run on one of a package's files may take: the loader trace (ldd), nm,
// objdump, file. Such a file is outside input, and one that stalls the tool (a FIFO where a
// library should be, a file made to send a parser round in circles) must not hold the run. These
// tools need well under a second for a usual file and a few seconds for the largest libraries of
// a desktop (nm or objdump of a library of hundreds of MiB, a loader trace of a program with
// hundreds of libraries on a machine busy with other work), so only a stalled command meets it.
constexpr double FILE_COMMAND_TIME_LIMIT = 30.0;

// How a command run on one of a package's files is bounded.
struct CommandBounds {
    double time_limit = FILE_COMMAND_TIME_LIMIT;
    // The caller's checkpoint (ProcessOptions::on_wait): how an interrupt ends the command.
    std::function<void()> checkpoint;
};

// `opts` with `bounds` applied: the time limit and the checkpoint, so the command runs contained (in a
// PID namespace of its own) and is ended with all it started on time-out and on whatever the
// checkpoint throws; with
// standard input from /dev/null unless input is given (outside the terminal's foreground group
// it must not read the terminal). A bounded command is never reached by the terminal's Ctrl-C
// itself: without a checkpoint that sees the interrupt it runs on to its limit.
ProcessOptions &bound(ProcessOptions &opts, const CommandBounds &bounds);

// Runs argv[0] (looked up on PATH) with argv. Throws OsError when the program cannot be started
// (exit status 127 from the child is reported as a start failure only for posix_spawn errors).
ProcessResult run_process(const std::vector<std::string> &argv, const ProcessOptions &opts = {});

// run_process for a tool that may be missing: a program that cannot be started gives what a shell
// gives for it (exit status 127 when it is not found, 126 otherwise, no output) instead of OsError.
ProcessResult run_tool(const std::vector<std::string> &argv, const ProcessOptions &opts = {});

// Runs one command line through /bin/sh -c, as a shell would read it.
ProcessResult run_shell(const std::string &command, const ProcessOptions &opts = {});

// Ends and reaps whatever contained commands left below this process where they ran without a
// namespace of their own and no running command can own it: the last step of a run, so that none of
// its processes outlives it (a command's own end sweeps as a rule; this takes what could have been
// another running command's). Does nothing where every command had a namespace of its own.
void end_leftover_processes();

// Why contained commands run without a PID namespace of their own, given once (the first call
// after the first such command; nullopt otherwise): for the log.
std::optional<std::string> take_containment_note();

// What the process helpers share (the register of running commands and children, whether
// namespaces can be made, whether this process became the subreaper of what it starts) is one per
// process. Each extension module links its own copy of this library: the first module hands its
// state to the others (command_register, then use_command_register in each later one), so that a
// command of one module ending never takes a running command of another for what it left, and any
// module's end_leftover_processes ends what another module's commands left.
void *command_register();
void use_command_register(void *shared);

} // namespace waypost
