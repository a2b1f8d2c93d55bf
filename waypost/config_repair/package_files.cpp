/*
 * Answers, from dpkg's list files, which paths a package installs. package_lists reads one
 * package's list file and matches the path against its whole lines; all_listed_paths gathers every
 * line of every list file. The list file's name depends on the native architecture, which dpkg is
 * asked for once and which is then kept for the process. A list file that cannot be read counts as
 * listing nothing.
 */
#include "waypost/config_repair/package_files.hpp"

#include "waypost/config_repair/safe_file.hpp"
#include "waypost/core/errors.hpp"
#include "waypost/core/process.hpp"
#include "waypost/core/regular_file.hpp"
#include "waypost/core/text.hpp"
#include "waypost/host_tools/host_queries.hpp"

#include <dirent.h>

namespace waypost::config_repair {

namespace {

bool read_text(const std::string &path, std::string &out)
{
    try {
        out = regular_file::read_whole(path);
    } catch (const OsError &) {
        return false;
    }
    return true;
}

template <typename F> void each_line(const std::string &text, F &&f)
{
    size_t start = 0;
    // A final "\n" yields no empty last line: "a\n" gives only "a", while "a\n\nb" gives "a", ""
    // and "b".
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        f(std::string_view(text).substr(start, end - start));
        start = end + 1;
    }
}

} // namespace

const std::optional<std::string> &native_architecture()
{
    // Computed at the first call only, a failed query included; dpkg is not asked again.
    static const std::optional<std::string> arch = []() -> std::optional<std::string> {
        try {
            ProcessOptions opts;
            opts.capture_stderr = false;
            ProcessResult r = run_process({"dpkg", "--print-architecture"}, opts);
            std::string out = strip(r.out);
            if (r.status != 0 || out.empty())
                return std::nullopt;
            return out;
        } catch (const OsError &) {
            return std::nullopt;
        }
    }();
    return arch;
}

bool package_lists(const std::string &info_dir, const std::string &package, const std::string &path)
{
    if (!valid_package_name(package))
        return false;
    std::string list = host_tools::list_file_path(info_dir, package, native_architecture());
    std::string text;
    if (!read_text(list, text))
        return false;
    bool found = false;
    // Lines are compared whole and untrimmed, so "/etc/a" matches neither "/etc/a/" nor "/etc/a ".
    each_line(text, [&](std::string_view line) { found = found || line == path; });
    return found;
}

std::unordered_set<std::string> all_listed_paths(const std::string &info_dir)
{
    std::unordered_set<std::string> paths;
    DIR *dir = ::opendir(info_dir.c_str());
    // A missing or unreadable info folder gives an empty set.
    if (!dir)
        return paths;
    while (struct dirent *e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (!ends_with(name, ".list"))
            continue;
        std::string text;
        if (!read_text(info_dir + "/" + name, text))
            continue;
        each_line(text, [&](std::string_view line) { paths.emplace(line); });
    }
    ::closedir(dir);
    return paths;
}

} // namespace waypost::config_repair
