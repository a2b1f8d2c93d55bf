/*
 * Turns qt.conf lines and objdump output into the values the Qt collector and comparer act on, and
 * answers the file-system questions of the plug-in search. read_values() feeds resolve(), and
 * status_member() maps the resulting Answer onto the QtStatusEnum names listed by
 * status_members(). A Path answer goes on to plugin_libs(), which normalises the directory with
 * pathlib_text(), walks it with search_libs() and leaves out symbolic links. place() and
 * is_plugin_path() pick files out of a package's list, while read_needs() and last_version() read
 * objdump lines.
 */
#include "waypost/content_scan/qt_conf.hpp"

#include "waypost/core/text.hpp"

#include <dirent.h>
#include <sys/stat.h>

namespace waypost::qtconf {

namespace {

std::string strip_char(std::string s, char c)
{
    // Only leading and trailing runs of c go: "''a''" with c='\'' gives "a", and a value made only
    // of c gives "".
    size_t b = s.find_first_not_of(c);
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(c);
    return s.substr(b, e - b + 1);
}

bool worked_out(const std::string &line, std::string &value)
{
    auto pieces = split(line, "=");
    if (pieces.size() < 2)
        return false; // no "=": ignored
    // Each quote kind is stripped once, in this order, so "'x'" (double quotes outside) gives x,
    // but '"x"' leaves the inner double quotes.
    value = strip_char(strip_char(strip(pieces[1]), '"'), '\'');
    return true;
}

} // namespace

Values read_values(const std::vector<std::string> &lines)
{
    Values v;
    for (const auto &line : lines) {
        std::string value;
        if (starts_with(line, "Prefix") && worked_out(line, value))
            v.prefix = value;
        if (starts_with(line, "Plugins") && worked_out(line, value))
            v.plugins = value;
    }
    return v;
}

Answer resolve(const std::string &qt_conf_path, const Values &v,
               const std::function<bool(const std::string &)> &exists)
{
    if (v.plugins.empty())
        return {Status::Nothing, ""};
    std::string dir = py_dirname(qt_conf_path);
    if (starts_with(v.plugins, "/usr/lib"))
        return {Status::SysQtPlugins, ""};
    std::string formed;
    if (!v.prefix.empty()) {
        // A Prefix is joined even when it or Plugins is absolute: "/opt/a/qt.conf", Prefix "..",
        // Plugins "plugins" gives "/opt/a/../plugins".
        formed = dir + "/" + v.prefix + "/" + v.plugins;
    } else {
        // Without a Prefix, an absolute value is returned without asking `exists`.
        if (starts_with(v.plugins, "/"))
            return {Status::Path, v.plugins};
        formed = dir + "/" + v.plugins;
    }
    if (exists(formed))
        return {Status::Path, formed};
    return {Status::NoQtPlugins, ""};
}

const std::vector<std::pair<std::string, std::string>> &status_members()
{
    static const std::vector<std::pair<std::string, std::string>> members = {
        {"SYS_QT_PLUGINS", "plugins目录为系统目录"},
        {"NO_QT_PLUGINS",
         "发现QT配置文件，但不存在plugins目录，可能会使用系统不同版本的插件导致运行失败"},
        {"NOTHING", "暂不处理"},
    };
    return members;
}

const char *status_member(Status status)
{
    switch (status) {
    case Status::Path:
        return nullptr;
    case Status::SysQtPlugins:
        return "SYS_QT_PLUGINS";
    case Status::NoQtPlugins:
        return "NO_QT_PLUGINS";
    case Status::Nothing:
        break;
    }
    // Status::Nothing and any value outside the enum both end here.
    return "NOTHING";
}

bool exists(const std::string &path)
{
    struct stat st;
    // stat follows links, so a dangling link counts as missing.
    return ::stat(path.c_str(), &st) == 0;
}

bool is_symlink(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string basename_of(const std::string &path)
{
    size_t i = path.rfind('/');
    return i == std::string::npos ? path : path.substr(i + 1);
}

size_t code_points(const std::string &s)
{
    size_t n = 0;
    // Only bytes that are not 10xxxxxx continuation bytes start a code point: "é" (0xC3 0xA9)
    // counts 1.
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80)
            ++n;
    return n;
}

std::string pathlib_text(const std::string &path)
{
    // Exactly two leading slashes stay "//", three or more collapse to "/": "a//./b/" gives "a/b",
    // and "" gives ".".
    std::string out = path.rfind("//", 0) == 0 && path.rfind("///", 0) != 0 ? "//"
                      : (!path.empty() && path[0] == '/')                   ? "/"
                                                                            : "";
    bool first = true;
    for (const auto &part : split(path, "/")) {
        if (part.empty() || part == ".")
            continue;
        if (!first)
            out += "/";
        out += part;
        first = false;
    }
    return out.empty() ? "." : out;
}

void search_libs(const std::string &dir, std::vector<std::string> &found)
{
    DIR *d = ::opendir(dir.c_str());
    if (!d)
        return;
    std::vector<std::string> names;
    while (dirent *e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(d);
    // The names are read and the directory closed before recursing, so only one DIR handle is open
    // at any depth of the walk.
    std::string prefix = dir == "/" ? "/" : dir + "/";
    for (const auto &name : names)
        if (starts_with(name, "lib") && ends_with(name, ".so") && name.size() >= 6)
            found.push_back(prefix + name);
    for (const auto &name : names) {
        std::string child = prefix + name;
        struct stat st;
        // lstat, not stat: a symbolically linked folder is not a directory here, which keeps the
        // walk out of link loops.
        if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            search_libs(child, found);
    }
}

std::vector<std::string> plugin_libs(const std::string &dir)
{
    std::vector<std::string> found, libs;
    search_libs(pathlib_text(dir), found);
    for (const auto &lib : found)
        if (!is_symlink(lib))
            libs.push_back(lib);
    return libs;
}

Placement place(const std::vector<std::string> &paths)
{
    Placement where;
    for (size_t i = 0; i < paths.size(); ++i) {
        std::string base = basename_of(paths[i]);
        if (base == "qt.conf" && !where.qt_conf)
            where.qt_conf = i;
        else if (base == "libQt5Core.so.5" && !where.qt_core)
            where.qt_core = i;
    }
    return where;
}

bool is_plugin_path(const std::string &path)
{
    return contains(path, "/plugins/") && contains(path, ".so");
}

QtNeeds read_needs(const std::vector<std::string> &lines, bool skip_private_api)
{
    QtNeeds needs;
    std::string current;
    for (const auto &line : lines) {
        if (starts_with(strip(line), "required from")) {
            // `current` names the library whose version lines follow, until the next "required
            // from" line.
            current = strip_char(split_words(line).back(), ':');
            if (starts_with(current, "libQt5"))
                needs.require_from.push_back(current);
        } else if (current == "libQt5Core.so.5" && !line.empty()) {
            // objdump prints no blank line inside a reference list; one would name nothing.
            auto words = split_words(line);
            // A strict > keeps the first of equal length: "Qt_5" then "Qt_5.15" keeps "Qt_5.15",
            // and a later "Qt_5.12" is ignored.
            if (!words.empty() && code_points(words.back()) > code_points(needs.qt5core) &&
                !(skip_private_api && words.back() == "Qt_5_PRIVATE_API"))
                needs.qt5core = words.back();
        }
    }
    return needs;
}

std::optional<std::string> last_version(const std::vector<std::string> &lines)
{
    if (lines.empty())
        return std::nullopt;
    // Only the last line counts; earlier lines are never looked at.
    auto words = split_words(lines.back());
    if (words.empty())
        return std::nullopt;
    return words.back();
}

} // namespace waypost::qtconf
