#include "kinfold/runtime_needs/open_files.hpp"

#include "waypost/core/errors.hpp"
#include "waypost/core/process.hpp"
#include "waypost/core/text.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sys/utsname.h>

namespace kinfold::runtime_needs {

namespace {

constexpr int WAIT_SLICE_MS = 50;

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string> fields(std::string_view s)
{
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_blank(s[i]))
            ++i;
        std::size_t start = i;
        while (i < s.size() && !is_blank(s[i]))
            ++i;
        if (i > start)
            out.emplace_back(s.substr(start, i - start));
    }
    return out;
}

std::string last_field(std::string_view line)
{
    auto f = fields(line);
    return f.empty() ? std::string() : f.back();
}

bool is_heading(std::string_view line)
{
    auto f = fields(line);
    return f.size() >= 2 && f.front() == "COMMAND" && f.back() == "NAME";
}

// The column where lsof's heading puts "NAME", the last column: names start there in every line
// of the same run, since lsof pads the columns before it to their widest entry.
std::optional<std::size_t> name_column(const std::vector<std::string> &lines)
{
    for (const auto &line : lines)
        if (is_heading(line))
            return line.rfind("NAME");
    return std::nullopt;
}

std::string name_of(const std::string &line, std::optional<std::size_t> column)
{
    if (column && *column > 0 && line.size() > *column && line[*column - 1] == ' ' &&
        !is_blank(line[*column]))
        return line.substr(*column);
    return last_field(line);
}

bool all_digits(std::string_view s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

} // namespace

std::optional<FoundProcess> parse_listing(std::string_view out)
{
    FoundProcess found;
    found.listing = waypost::strip(out);
    auto first_line = found.listing.substr(0, found.listing.find('\n'));
    auto f = fields(first_line);
    if (f.size() < 2)
        return std::nullopt;
    found.pid = f[0];
    found.program = f[1];
    return found;
}

std::optional<FoundProcess> find_process(const std::string &start_command,
                                         const Checkpoint &checkpoint)
{
    // The entry is one pattern, never shell text: "--" keeps an entry that starts with "-" from
    // being read as an option. An exit status other than 0 (no match, 1; a pattern pgrep refuses,
    // 2) means not found.
    if (start_command.find('\0') != std::string::npos)
        return std::nullopt; // no command line holds a NUL, and no argument can carry one
    waypost::ProcessOptions opts;
    opts.on_wait = checkpoint;
    opts.null_input = true; // its own process group: never the terminal
    waypost::ProcessResult r;
    try {
        r = waypost::run_process({"pgrep", "-a", "-x", "-f", "--", start_command}, opts);
    } catch (const waypost::OsError &) {
        // pgrep missing or not startable: not found, as any failure of the search is.
        return std::nullopt;
    }
    if (!r.exited || r.status != 0)
        return std::nullopt;
    return parse_listing(r.out);
}

std::optional<unsigned long long> process_start_time(const std::string &pid)
{
    if (!all_digits(pid))
        return std::nullopt;
    std::ifstream in("/proc/" + pid + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "<pid> (<comm>) <state> ...": comm may hold blanks and parentheses, so the fields are
    // counted from the last ")"; the start time is field 22, the 20th after comm.
    auto close = stat.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    auto f = fields(std::string_view(stat).substr(close + 1));
    if (f.size() < 20 || !all_digits(f[19]))
        return std::nullopt;
    return std::stoull(f[19]);
}

void OpenFileLines::add_sample(std::string_view lsof_out)
{
    auto lines = waypost::splitlines(lsof_out);
    auto column = name_column(lines);
    for (auto &line : lines) {
        // lsof's heading line, first of its output, names no open file.
        if (&line == &lines.front() && is_heading(line))
            continue;
        if (lines_.count(line))
            continue;
        paths_.push_back(name_of(line, column));
        lines_.insert(std::move(line));
    }
}

Sampler::Sampler(std::string pid) : pid_(std::move(pid)), start_time_(process_start_time(pid_)) {}

Sampler::Sampler(std::string pid, std::optional<unsigned long long> start_time)
    : pid_(std::move(pid)), start_time_(start_time)
{
}

bool Sampler::still_the_process_found() const
{
    return start_time_ && process_start_time(pid_) == start_time_;
}

void Sampler::sample(OpenFileLines &lines, const Checkpoint &checkpoint) const
{
    if (!still_the_process_found())
        return;
    waypost::ProcessOptions opts;
    opts.on_wait = checkpoint;
    opts.null_input = true; // its own process group: never the terminal
    waypost::ProcessResult r;
    try {
        r = waypost::run_process({"lsof", "-n", "-P", "-p", pid_}, opts);
    } catch (const waypost::OsError &) {
        // lsof missing: its failures are never looked at, a sample without output adds nothing.
        return;
    }
    // lsof ran while the id still named the process found only if it still does now: an id is
    // not handed out again while its process lives.
    if (still_the_process_found())
        lines.add_sample(r.out);
}

void wait_with_checkpoints(int milliseconds, const Checkpoint &checkpoint)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        checkpoint();
        auto left =
            std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                .count();
        if (left <= 0)
            return;
        ::poll(nullptr, 0, static_cast<int>(std::min<long long>(left, WAIT_SLICE_MS)));
    }
}

bool is_library_named(std::string_view path)
{
    return waypost::ends_with(path, "so") || waypost::contains(path, ".so.");
}

std::size_t classify(std::string_view path, std::string_view machine)
{
    enum : std::size_t { SYSTEM_LIB, BUNDLED_LIB, PACKAGE_FILE, TRANSLATION, CACHE, FONT, OTHER };
    const std::string machine_text(machine);
    // The rules are tried in this order, which is not the file's order.
    if (waypost::starts_with(path, "/lib/" + machine_text + "-linux-gnu/"))
        return SYSTEM_LIB;
    if (waypost::starts_with(path, "/usr/lib/" + machine_text + "-linux-gnu/") &&
        is_library_named(path))
        return SYSTEM_LIB;
    if (waypost::starts_with(path, "/opt"))
        return is_library_named(path) ? BUNDLED_LIB : PACKAGE_FILE;
    if (waypost::starts_with(path, "/usr/share/fonts"))
        return FONT;
    if (waypost::starts_with(path, "/usr/share/locale"))
        return TRANSLATION;
    if (waypost::starts_with(path, "/var/cache") || waypost::ends_with(path, ".cache"))
        return CACHE;
    return OTHER;
}

std::string machine_name()
{
    utsname u{};
    if (::uname(&u) != 0)
        waypost::throw_os_error("cannot read the machine name", "");
    return u.machine;
}

std::string result_file_name(std::string_view program)
{
    auto slash = program.rfind('/');
    auto last = slash == std::string_view::npos ? program : program.substr(slash + 1);
    return std::string(last) + "_open_file";
}

std::string render_result(const std::array<std::string, CATEGORY_COUNT> &headings,
                          const std::vector<std::string> &paths, std::string_view machine)
{
    std::array<std::vector<const std::string *>, CATEGORY_COUNT> sorted;
    for (const auto &path : paths)
        sorted[classify(path, machine)].push_back(&path);
    std::string text;
    for (std::size_t i = 0; i < CATEGORY_COUNT; ++i) {
        text += headings[i] + ": \n";
        for (const auto *path : sorted[i])
            text += "    " + *path + "\n";
        text += "\n";
    }
    return text;
}

} // namespace kinfold::runtime_needs
