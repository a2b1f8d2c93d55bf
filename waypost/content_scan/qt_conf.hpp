// The Qt steps shared by the Qt collector (QtInfo) and the Qt comparer (QtInDebCompare): the
// Prefix and Plugins values of a decoded qt.conf and the plug-in directory (or the reason why
// there is none worth searching) that they give, where a package keeps its qt.conf and its own Qt
// core, which of its files are plug-ins, what objdump says a library needs of Qt, and the walk of
// a plug-in directory. Plain C++; the Python side of these steps is in qt_glue.hpp.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace waypost::qtconf {

struct Values {
    std::string prefix;  // the last Prefix value, worked out; empty when none
    std::string plugins; // the last Plugins value, worked out; empty when none
};

// Reads the lines of a qt.conf (UTF-8 text): a line beginning with "Prefix" sets the prefix, one
// beginning with "Plugins" (tested independently) the plug-in value: the text after the first "="
// and before a second, stripped of white space, then of double quotes, then of single quotes. A
// matching line without "=" is ignored. The last matching line of each kind wins.
Values read_values(const std::vector<std::string> &lines);

enum class Status { Path, SysQtPlugins, NoQtPlugins, Nothing };

struct Answer {
    Status status = Status::Nothing;
    std::string path; // with Status::Path
};

// The plug-in directory for the qt.conf at `qt_conf_path` (its folder as os.path.dirname gives
// it): Nothing without a Plugins value; SysQtPlugins when it begins with "/usr/lib"; with a Prefix
// "dir/prefix/plugins" when `exists` says so, else NoQtPlugins; without one an absolute value
// unchanged, else "dir/plugins" when it exists, else NoQtPlugins.
Answer resolve(const std::string &qt_conf_path, const Values &values,
               const std::function<bool(const std::string &)> &exists);

// The members of QtStatusEnum, (name, value) in order: the Qt collector and the Qt comparer each
// declare the enum, with the same members.
const std::vector<std::pair<std::string, std::string>> &status_members();
// The message of a package whose Qt plug-ins need a Qt core other than the system's and that has
// no qt.conf to lead Qt to its own: the collector's kind "1" row and the comparer's finding.
inline constexpr const char *PLUGINS_WITHOUT_CONF =
    "存在QT插件文件，未发现对应配置文件，可能会存在使用系统不同版本QT插件影响运行";
// The QtStatusEnum member an answer stands for; null for Status::Path, whose answer is the path.
const char *status_member(Status status);

// Shared by the Qt collector and the Qt comparer: the file questions of the plug-in search.
bool exists(const std::string &path);     // os.path.exists (links followed)
bool is_symlink(const std::string &path); // os.path.islink
std::string basename_of(const std::string &path);
// Code points of UTF-8 text (len() of the Python string).
size_t code_points(const std::string &s);

// pathlib's text of a path: repeated slashes and "." components dropped, ".." kept.
std::string pathlib_text(const std::string &path);

// Entries named lib*.so at any depth below `dir`, as pathlib's glob("**/lib*.so") yields them:
// each folder's matches in directory order, then its sub-folders in pre-order (symbolically
// linked folders not entered). Appends to `found`.
void search_libs(const std::string &dir, std::vector<std::string> &found);

// The libraries to probe below a qt.conf plug-in directory: search_libs() from the pathlib text
// of `dir` (file-system bytes), symbolic links left out.
std::vector<std::string> plugin_libs(const std::string &dir);

// Where a package's files (paths, in its order) hold its qt.conf and its own Qt core library: the
// index of the first file whose base name is "qt.conf" and of the first "libQt5Core.so.5".
struct Placement {
    std::optional<size_t> qt_conf;
    std::optional<size_t> qt_core;
};
Placement place(const std::vector<std::string> &paths);

// A packaged file worth probing as a Qt plug-in: "/plugins/" and ".so" in its path.
bool is_plugin_path(const std::string &path);

// What `objdump -p` (its output lines) says a library needs of Qt: the libQt5 libraries named in
// its "required from" lines, in order, and the longest version (in code points; the first of equal
// length) required from libQt5Core.so.5, empty when none. With `skip_private_api` the version
// "Qt_5_PRIVATE_API" is never taken.
struct QtNeeds {
    std::vector<std::string> require_from;
    std::string qt5core;
};
QtNeeds read_needs(const std::vector<std::string> &lines, bool skip_private_api);

// The last word of the last line: the last version a libQt5Core defines, from the lines of
// `objdump -p | grep "^\w" | grep " 0x00 "`; none without lines or with a blank last line.
std::optional<std::string> last_version(const std::vector<std::string> &lines);

} // namespace waypost::qtconf
