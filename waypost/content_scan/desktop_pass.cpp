#include "waypost/content_scan/desktop_pass.hpp"

#include "waypost/core/process.hpp"
#include "waypost/core/text.hpp"
#include "waypost/host_tools/host_queries.hpp"

#include <sys/stat.h>

namespace waypost::desktop_pass {

DesktopKeys desktop_keys(std::string_view text)
{
    DesktopKeys keys;
    for (const auto &line : host_tools::read_lines(text)) {
        std::string key = strip(line);
        std::string *slot = starts_with(key, "Icon")   ? &keys.icon
                            : starts_with(key, "Exec") ? &keys.exe
                                                       : nullptr;
        if (!slot)
            continue;
        // The value is cut at the line's second "=" too: "Exec=env A=1 foo" names "env A".
        auto pieces = split(line, "=");
        if (pieces.size() < 2) {
            keys.lines_without_value.push_back(key);
            continue;
        }
        *slot = pieces[1];
    }
    keys.icon = strip(keys.icon);
    keys.exe = strip(keys.exe);
    return keys;
}

std::optional<std::string> quoted_program(std::string_view exe_str)
{
    size_t first = exe_str.find('"');
    if (first == std::string_view::npos)
        return std::nullopt;
    size_t last = exe_str.rfind('"');
    if (last == first)
        return std::string();
    return std::string(exe_str.substr(first + 1, last - first - 1));
}

std::string command_text(std::string_view exe_str)
{
    auto words = split_words(exe_str);
    if (words.size() == 2)
        return words[0];
    if (words.size() == 3) {
        for (const char *shell : {"/usr/bin/sh", "sh", "/usr/bin/bash", "bash"})
            if (words[0] == shell)
                return words[1];
        return words[0];
    }
    return std::string(exe_str);
}

bool is_regular_file(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

// Standard output of one command. Its standard input is /dev/null: it runs in a process group of
// its own (so the checkpoint's kill reaches all of it) and must not read the terminal.
std::string output_of(const std::vector<std::string> &argv, const Checkpoint &checkpoint)
{
    ProcessOptions opts;
    opts.capture_stderr = false;
    opts.null_input = true;
    opts.on_wait = checkpoint;
    return run_process(argv, opts).out;
}

std::string without_final_line_feed(std::string s)
{
    if (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

// A command's output in lines as grep reads them: split at each "\n", a final line break ending
// the last line rather than starting an empty one.
std::vector<std::string_view> grep_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

} // namespace

std::string which_path(const std::string &command, const Checkpoint &checkpoint)
{
    std::vector<std::string> argv = {"which", "--"};
    for (auto &word : split_words(command))
        argv.push_back(std::move(word));
    // No word: `which` alone prints nothing.
    if (argv.size() == 2)
        return "";
    return without_final_line_feed(output_of(argv, checkpoint));
}

std::string package_program(const std::string &command, const Checkpoint &checkpoint)
{
    std::string listed = output_of({"dpkg", "-L", "--", command}, checkpoint);
    // The command is text of a desktop file, never a pattern: the paths are tested for ending with
    // it here, not handed to grep as an expression. dpkg also lists the package's folders, and
    // /opt/foo (the folder of /opt/foo/foo) ends with the name as well: only a regular file is a
    // program, and the first one found is taken, so the recorded path is always one path the
    // comparer can test.
    for (std::string_view line : grep_lines(listed)) {
        if (line.empty() || !ends_with(line, command) || contains(line, "/usr/share") ||
            contains(line, "/usr/lib"))
            continue;
        std::string path(line);
        if (is_regular_file(path))
            return path;
    }
    return "";
}

std::string icon_listing(const Checkpoint &checkpoint)
{
    return output_of({"find", ICON_ROOT, "-type", "f"}, checkpoint);
}

std::optional<std::vector<std::string>> match_icons(const std::string &listing,
                                                    const std::string &name)
{
    if (name.empty() || listing.empty())
        return std::nullopt;
    // The name is text, never a pattern (as an expression, a hostile Icon value keeps a matcher
    // busy for minutes): a substring test per line. The kept lines are then split as a text's
    // splitlines() splits them, as grep's output always was.
    std::string kept;
    for (std::string_view line : grep_lines(listing))
        if (line.find(name) != std::string_view::npos) {
            kept += line;
            kept += '\n';
        }
    if (kept.empty())
        return std::nullopt;
    return splitlines(kept);
}

} // namespace waypost::desktop_pass
