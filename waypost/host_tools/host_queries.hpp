// Host and package queries without Python: home and result paths, the processor-information scan,
// the shell runner, the virtualised-application classifier, and the desktop-file and dpkg list-file
// text tests that host_tools and package_roster share. Decoding text in a named encoding is left to
// the bindings (it is the interpreter's codec behaviour); everything here works on raw or UTF-8
// bytes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace waypost::host_tools {

inline constexpr const char *OPT_PATH = "/opt/zarn/Waypost";
inline constexpr const char *STATUS_FILE_PATH = "/var/lib/dpkg/status";
inline constexpr const char *CPU_INFO_PATH = "/proc/cpuinfo";
inline constexpr const char *APPLICATIONS_DIR = "/usr/share/applications";
inline constexpr const char *DPKG_INFO_DIR = "/var/lib/dpkg/info";

// Desktop files of the applications that come with the operating system (136 names, 5 of them
// twice), and the sonames of the base run-time libraries the linkage checks leave out (9, one
// twice).
const std::vector<std::string> &desktop_whitelist();
const std::vector<std::string> &ignore_lib();

struct VirtualAppType {
    const char *key;
    const char *label;
};
// Type key -> display label, in table order.
const std::vector<VirtualAppType> &virtual_app_types();

// The home directory as "~" expands: HOME when set (even empty), else the user database's home of
// the real user, else "~" itself; trailing "/" removed, and "/" when nothing is left.
std::string expand_home(const std::optional<std::string> &home_env,
                        const std::optional<std::string> &passwd_home);
// expand_home() with this process's environment and user database.
std::string current_home();

// POSIX path join of two parts (an absolute second part replaces the first).
std::string path_join(std::string_view a, std::string_view b);
// <home>/.zarn/Waypost
std::string result_path_for(std::string_view home);

// The value of the first line of a processor-information text that begins with `field`: the part
// after the line's last ":", stripped; "" when no line begins with it. Lines end at "\n" only.
std::string cpu_info_field(std::string_view text, std::string_view field);

// Runs one command line through /bin/sh -c and returns its raw standard output; standard error goes
// to /dev/null and the exit status is ignored. Its commands name packages' files (`file` on a
// desktop file), so it runs bounded (process.hpp's bound, with `checkpoint`): ProcessTimeout when
// the time limit ends it.
std::string run_command_bytes(const std::string &command,
                              const std::function<void()> &checkpoint = {});

// The command lines of the queries, with the variable part quoted as one shell word.
std::string package_version_command(std::string_view package);
std::string encoding_query_command(std::string_view path);
std::string owner_query_command(std::string_view path);

// Runs the owner query (`dpkg -S PATH`) through the shell; standard error goes to /dev/null.
// Returns the raw standard output when the query succeeded, nothing when dpkg knows no owner.
std::optional<std::string> query_owner(std::string_view path);

// Lower-casing as Python's str.lower() does it, as far as it matters for finding ASCII words: ASCII
// letters, KELVIN SIGN -> "k" and LATIN CAPITAL I WITH DOT ABOVE -> "i" U+0307.
std::string fold_for_match(std::string_view s);

// The virtualised-application classifier: the type key of the first test that hits, or nothing.
// An empty `desktop_exec` switches the Exec tests off.
std::optional<std::string> classify_virtual_app(std::string_view pkg_name,
                                                const std::vector<std::string> &pkg_files,
                                                std::string_view desktop_exec);

using NameSet = std::unordered_set<std::string>;

// An entry of the application directory that discovery looks at: its name ends with "desktop" and
// it is not whitelisted.
bool is_desktop_candidate(std::string_view name, const NameSet &whitelist);

// A desktop file's whole text holds "NoDisplay=true" anywhere.
bool is_hidden(std::string_view text);

// Some line after the first (Python's splitlines boundaries) mentions "xdg-open".
bool opens_with_xdg_open(std::string_view text);

// The text's lines as a text file's readlines() gives them (split after each "\n", ends kept).
std::vector<std::string> read_lines(std::string_view text);

// The display name that one desktop file's lines yield: the first "Name[zh_CN]" value of the
// leading part, else the last "Name..." value in it; the leading part ends at a "[Desktop" group
// other than "[Desktop Entry]". Nothing when no line begins with "Name" there.
std::optional<std::string> scan_display_name(const std::vector<std::string> &lines);

// The owner that `dpkg -S` prints: the bytes before the first ": ", or all of them.
std::string owner_prefix(std::string_view out);

// A package file whose display name is looked for: under "/usr/share/applications" (no "/"
// needed after it) and ending with ".desktop".
bool is_app_desktop_path(std::string_view path);

// Names of a directory's entries in listing order, without "." and "..". Throws OsError.
std::vector<std::string> list_dir(const std::string &dir);

// Why a file cannot be read as a desktop file (not there, a dangling link, a directory, a FIFO
// ...), or nothing when it is a regular file (links followed).
std::optional<std::string> unreadable_reason(const std::string &path);

// The whole content of a regular file, through the tree's one reader (regular_file.hpp): never
// blocks on a FIFO, stops at the whole-file limit. Throws OsError.
std::string read_file(const std::string &path);

// The lines of a dpkg list file's text that name regular files (links followed), in order: the
// whole text stripped, split at Python's line boundaries, each line tested as it stands.
std::vector<std::string> regular_file_lines(std::string_view text);

// The list file of an installed package, found as dpkg names it: "<info>/NAME.list", else for a
// name without architecture "<info>/NAME:ARCH.list" with the installed architecture, else for
// "NAME:ARCH" the file of the bare name. Falls back to "<info>/NAME.list" when none exists.
std::string list_file_path(const std::string &info_dir, const std::string &name,
                           const std::optional<std::string> &installed_arch);

} // namespace waypost::host_tools
