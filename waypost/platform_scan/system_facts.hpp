// The system's own facts without Python: the OS build and version files, uname, the bit width of
// an executable, and the walk over the D-Bus configuration tree with the reading of its ".conf"
// files. Decoding in the locale's encoding stays with the bindings (it is the interpreter's codec);
// the D-Bus files are UTF-8 and are decoded here.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace waypost::platform_scan {

inline constexpr const char *TAVRO_BUILD_PATH = "/etc/tavro-build";
inline constexpr const char *TAVRO_VERSION_PATH = "/etc/tavro-version/tavro-system-version.conf";
inline constexpr const char *DBUS_CONF_ROOT = "/etc/dbus-1";

// What reading one OS file found: it is not there (stat fails, a dangling link included), it is
// there but cannot be read (`reason` says why; a FIFO, socket or device is never opened), or its
// raw content.
struct OsFile {
    enum Kind { MISSING, UNREADABLE, CONTENT } kind = MISSING;
    std::string reason;
    std::string content;
};
OsFile read_os_file(const std::string &path);

// Why `path` is not opened for reading: a FIFO, socket, device or directory (links followed).
// Nothing for a regular file or a path that cannot be looked at (opening it reports that).
std::optional<std::string> special_file_reason(const std::string &path);

// uname's release and machine fields.
struct Uname {
    std::string release;
    std::string machine;
};
Uname host_uname();

// The bit width of an executable as the interpreter's platform.architecture reports it: "32bit" or
// "64bit" from the ELF class of an ELF executable or shared object, else the width of a pointer of
// this process.
std::string executable_bits(const std::string &path);

// One ".conf" entry of the D-Bus tree, in walk order.
struct ConfFile {
    std::string name; // the entry's name, ".conf" included
    std::string path; // directory path joined with the name, not resolved
    std::string text; // UTF-8, line ends unified to LF
};
// An entry named like a configuration file that could not be recorded, and why.
struct SkippedFile {
    std::string path;
    std::string reason;
};
struct ConfWalk {
    std::vector<ConfFile> files;
    std::vector<SkippedFile> skipped;
};

// Walks `root` as os.walk does with its defaults (top-down; entries in the order the file system
// lists them; links to directories listed as directories and not entered; directories that cannot
// be listed passed over) and reads every non-directory entry whose name ends with ".conf". An entry
// that cannot be opened, is no regular file, or is not UTF-8 (its name or its text) is skipped
// with a reason; the walk goes on.
ConfWalk walk_conf_files(const std::string &root);

// os.path.join of a directory and a name (the name is never absolute here).
std::string join_path(const std::string &dir, const std::string &name);

} // namespace waypost::platform_scan
