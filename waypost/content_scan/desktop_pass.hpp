// The desktop collector's native work, without Python: the Icon and Exec values of a desktop file's
// text, the command text an Exec value starts, the program searches (`which`, the package's own
// files) and the icon search under /usr/share/icons. Every command gets package text as one
// argument of an argument vector, never through a shell. desktop_info.cpp walks the packages.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace waypost::desktop_pass {

inline constexpr const char *ICON_ROOT = "/usr/share/icons";

// Called every 50 ms or so while a command of the pass runs; when it throws (an interrupt),
// the command is ended with everything it started, reaped, and the exception goes on.
using Checkpoint = std::function<void()>;

// The last Icon and Exec values of a desktop file's text (UTF-8, line ends "\n"), each the text
// between the line's first "=" and its next "=" (or its end), stripped. A line whose stripped text
// begins with "Icon" counts as an Icon line (localised keys too), else one beginning with "Exec" as
// an Exec line; such a line without "=" names nothing and is listed in `lines_without_value`.
struct DesktopKeys {
    std::string icon;
    std::string exe;
    std::vector<std::string> lines_without_value;
};
DesktopKeys desktop_keys(std::string_view text);

// The program path of an Exec value that holds a double quote: the text between its first and its
// last double quote ("" for a single one). Nothing when the value holds no double quote.
std::optional<std::string> quoted_program(std::string_view exe_str);

// The command text of an Exec value without double quotes: the first word of two; of three, the
// second when the first is a shell ("/usr/bin/sh", "sh", "/usr/bin/bash", "bash"), else the first;
// otherwise the whole value.
std::string command_text(std::string_view exe_str);

// True for an existing regular file (links followed; a relative name from the working directory).
bool is_regular_file(const std::string &path);

// What `which COMMAND` prints, without its final line break ("" when nothing is found): every
// blank-separated word of the command text is its own argument, as the shell would split it (but
// nothing is expanded). A text of several words gives one line per word found, taken whole.
std::string which_path(const std::string &command, const Checkpoint &checkpoint);

// The installed package named like the command: the first of its listed paths that ends with the
// command text (as text, not as a pattern), contains neither "/usr/share" nor "/usr/lib" and names
// a regular file. "" when there is none or no such package.
std::string package_program(const std::string &command, const Checkpoint &checkpoint);

// Every regular file under /usr/share/icons, as `find` lists them (one path per line).
std::string icon_listing(const Checkpoint &checkpoint);

// The lines of `listing` ("\n"-separated) that contain NAME as text, in order, as `grep -F -e NAME`
// keeps them, split once more where Python's splitlines() would split them; nothing when none is
// kept or the name is empty (it would keep every line).
std::optional<std::vector<std::string>> match_icons(const std::string &listing,
                                                    const std::string &name);

} // namespace waypost::desktop_pass
