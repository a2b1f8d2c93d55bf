// The native work of the open-file recorder (Kinfold.runtime_needs): finding a running program by
// its start command with pgrep, sampling its open files with lsof, sorting the paths into the
// result file's categories and writing that file. No Python here: the dialogue, the printing and
// the interrupt belong to the module's glue, which hands in a checkpoint that throws to stop.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kinfold::runtime_needs {

// Called between slices of every wait (a command, the pause between samples); it throws to end
// the wait, and whatever was running is abandoned.
using Checkpoint = std::function<void()>;

// The process pgrep found: its listing ("<id> <command line>" per matching process, trimmed), and
// from the listing's first line the id text and the program text (the command line's first word).
struct FoundProcess {
    std::string listing;
    std::string pid;
    std::string program;
};

// Reads pgrep -a's listing; nothing when it names no id and program.
std::optional<FoundProcess> parse_listing(std::string_view out);

// Runs pgrep for the processes whose whole command line matches the start command, given to it as
// one pattern. Nothing when pgrep finds none, refuses the pattern or cannot be started.
std::optional<FoundProcess> find_process(const std::string &start_command,
                                         const Checkpoint &checkpoint);

// The start time (in clock ticks since boot) of process `pid` from /proc/<id>/stat; nothing when
// the process is gone or `pid` is not a process id. An id and its start time name one process:
// an id handed out again comes with a later start time.
std::optional<unsigned long long> process_start_time(const std::string &pid);

// The distinct lines of every sample of lsof's output, each with the file name it carries. A line
// seen in several samples is held once; the same file on different lines (mapped and open as a
// descriptor) is held once per line.
class OpenFileLines {
public:
    // Adds the lines of one run of lsof. Names are cut at the column where the heading's "NAME"
    // starts, which lsof aligns in every line of one run, so names with blanks and lsof's
    // suffixes such as " (deleted)" stay whole; a line that does not fit that column gives its
    // last blank-separated field. The heading line itself adds nothing.
    void add_sample(std::string_view lsof_out);

    // One path per distinct line, in the order the lines were first seen.
    const std::vector<std::string> &paths() const { return paths_; }

private:
    std::unordered_set<std::string> lines_;
    std::vector<std::string> paths_;
};

// Samples the open files of the process found, with lsof, for as long as its id names that
// process: once the id is gone or names another process, samples add nothing.
class Sampler {
public:
    // The process that `pid` names now.
    explicit Sampler(std::string pid);
    // The process that `pid` named when it had `start_time` (nothing: no process).
    Sampler(std::string pid, std::optional<unsigned long long> start_time);

    // One run of lsof. Its lines are added only when the run was not cut off by the checkpoint
    // and the process is still the one found.
    void sample(OpenFileLines &lines, const Checkpoint &checkpoint) const;

private:
    bool still_the_process_found() const;

    std::string pid_;
    std::optional<unsigned long long> start_time_;
};

// Waits `milliseconds`, in slices with the checkpoint between them.
void wait_with_checkpoints(int milliseconds, const Checkpoint &checkpoint);

// The categories of the result file, in file order.
constexpr std::size_t CATEGORY_COUNT = 7;
constexpr std::array<const char *, CATEGORY_COUNT> CATEGORY_NAMES = {
    "系统内动态库", "自包含系统库", "软件包内文件", "翻译文件", "缓存文件", "字体文件", "其他文件"};

// A path whose name ends in "so" (the two letters: "also" counts) or contains ".so." anywhere.
bool is_library_named(std::string_view path);

// The index in CATEGORY_NAMES of the category a path belongs to, on a host of the given machine
// name (uname's machine field). Plain text tests: "/opt" also starts "/optional/x".
std::size_t classify(std::string_view path, std::string_view machine);

// uname's machine field (x86_64, aarch64, ...).
std::string machine_name();

// "<last component of the program text>_open_file": never more than one path component.
std::string result_file_name(std::string_view program);

// The result file's text: for each category in file order its heading ("<name>: "), its paths
// indented by four blanks in the order given, and an empty line. `headings` are the category
// names as the file spells them (encoded for the environment).
std::string render_result(const std::array<std::string, CATEGORY_COUNT> &headings,
                          const std::vector<std::string> &paths, std::string_view machine);

} // namespace kinfold::runtime_needs
