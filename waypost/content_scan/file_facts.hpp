// The package-file collectors' native work, without Python: the read test, the configuration
// suffixes, md5sum's checksum field, the image-type test, the strong dependencies of a unit file,
// the owner and mode facts of a file and the D-Bus names among a file's printable strings. The
// glue of each collector (service_info.cpp, conf_info.cpp, ...) walks the packages and calls these.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace waypost::file_facts {

// The access test for read permission of the running account (real user and group; links
// followed). A path that does not exist fails it.
bool readable(const std::string &fs_path);

// The nine configuration suffixes, in their order.
extern const std::array<const char *, 9> CONF_SUFFIXES;
// True when `name` ends with one of them (exact, case-sensitive).
bool is_conf_file(std::string_view name);

// The image format the interpreter's image-type test names for a file's first 32 bytes ("png",
// "jpeg", ...), or nothing.
std::optional<std::string> image_type_of_header(std::string_view head);
// The same for a file; throws OsError when it is not a regular file or cannot be read (never
// blocks on a FIFO).
std::optional<std::string> image_type(const std::string &fs_path);

// The names of a unit file's strong-dependency lines (keys beginning with "Requires",
// "Requisite" or "BindsTo"), each once, in the order first met. `text` is the decoded file; a
// line without "=" names nothing (systemd passes over it too).
std::vector<std::string> strong_dependency_names(std::string_view text);

// Owner and mode facts of a file, links followed; nothing when it cannot be looked at.
struct PermissionFacts {
    std::string owner; // user name, "unknown" when the id has none
    std::string group; // group name, "unknown" when the id has none
    std::array<bool, 9> bits{}; // owner r w x, group r w x, others r w x
};
std::optional<PermissionFacts> permission_facts(const std::string &fs_path);

// True when the whole of `s` is a D-Bus name of the collector's shape:
// ^(org|com)\.([a-zA-Z]+\.)+[a-zA-Z]+$
bool is_dbus_name(std::string_view s);
// `sort -V` order for such names (letters and dots only): byte order with "." after every letter.
bool version_less(std::string_view a, std::string_view b);
// The names among `strings`, version-sorted, each once: what
// `strings FILE | grep -E PATTERN | sort -V | uniq` prints.
std::vector<std::string> dbus_names(const std::vector<std::string> &strings);

} // namespace waypost::file_facts
