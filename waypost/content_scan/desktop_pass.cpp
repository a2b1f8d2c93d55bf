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

std::string output_of(const std::vector<std::string> &argv,
                      std::optional<std::string> input = std::nullopt, int *status = nullptr)
{
    ProcessOptions opts;
    opts.capture_stderr = false;
    opts.input = std::move(input);
    ProcessResult r = run_process(argv, opts);
    if (status)
        *status = r.exited ? r.status : -1;
    return std::move(r.out);
}

std::string without_final_line_feed(std::string s)
{
    if (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

} // namespace

std::string which_path(const std::string &command)
{
    std::vector<std::string> argv = {"which", "--"};
    for (auto &word : split_words(command))
        argv.push_back(std::move(word));
    // No word: `which` alone prints nothing.
    if (argv.size() == 2)
        return "";
    return without_final_line_feed(output_of(argv));
}

std::string package_program(const std::string &command)
{
    std::string listed = output_of({"dpkg", "-L", "--", command});
    if (listed.empty())
        return "";
    std::string ending = output_of({"grep", "-e", command + "$"}, listed);
    // dpkg also lists the package's folders, and /opt/foo (the folder of /opt/foo/foo) ends with
    // the name as well: only a regular file is a program, and the first one found is taken, so the
    // recorded path is always one path the comparer can test.
    for (const auto &line : split(ending, "\n")) {
        if (line.empty() || contains(line, "/usr/share") || contains(line, "/usr/lib"))
            continue;
        if (is_regular_file(line))
            return line;
    }
    return "";
}

std::string icon_listing() { return output_of({"find", ICON_ROOT, "-type", "f"}); }

std::optional<std::vector<std::string>> match_icons(const std::string &listing,
                                                    const std::string &name)
{
    if (name.empty() || listing.empty())
        return std::nullopt;
    int status = 0;
    std::string out = output_of({"grep", "-e", name}, listing, &status);
    if (status != 0)
        return std::nullopt;
    return splitlines(out);
}

} // namespace waypost::desktop_pass
