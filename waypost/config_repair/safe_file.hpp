// The checked file writes of the configuration repairers. The paths, contents and modes come from a
// result database that lies in a home folder, and the repairers run as root, so a write never goes
// through a symbolic link that someone else could have planted: the path is walked from "/" with
// openat and O_NOFOLLOW, a link on the way is followed only when root owns it in a folder only root
// can write, the last name must be a regular file (or nothing), and a new content replaces the old
// file atomically (temporary file in the same folder, then rename).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace waypost::config_repair {

// A path the repairers will not touch, with the reason.
class Refused : public std::runtime_error {
public:
    Refused(const std::string &path, const std::string &reason)
        : std::runtime_error(path + ": " + reason), reason_(reason) {}
    const std::string &reason() const noexcept { return reason_; }

private:
    std::string reason_;
};

// A recorded mode: one or more octal digits ("644", "0644", "4755") worth at most 07777. Anything
// else (blanks, "0o644", "6_44", "8") gives nothing.
std::optional<unsigned> parse_mode(std::string_view text);

// A package name as dpkg has it, optionally qualified with ":ARCH".
bool valid_package_name(std::string_view name);

// An absolute path without empty, "." or ".." parts and without a final "/".
bool normalised_absolute(std::string_view path);

// The digest part of a checksum field as md5sum prints it (a leading "\" marks an escaped file
// name, not the digest).
std::string recorded_digest(std::string_view check_sum);

// One file to restore, its folder held open. Opening walks the path and throws Refused for a
// path that must not be written (a link at the path, an untrusted link on the way, a path that is
// not normalised, something other than a regular file). A missing folder is not refused: the
// target is then missing and writing it fails with ENOENT, as a plain open would.
class Target {
public:
    explicit Target(const std::string &path);
    ~Target();
    Target(const Target &) = delete;
    Target &operator=(const Target &) = delete;

    bool exists() const { return exists_; }

    // Writes `bytes` to a temporary file beside the target (same owner and group as the file it
    // replaces, mode `mode`) and renames it over the target. On failure the old file stays whole
    // and the temporary file is removed. Throws OsError or Refused.
    void replace(const std::string &bytes, unsigned mode);

    // Keeps the present file's bytes, owner and permission bits (set-id and sticky bits dropped)
    // under the folder `root`, in the sub-folders `under` and then the file's own path (so
    // ROOT/UNDER.../etc/app/app.conf), folders below `root` created 0700 and never entered through a
    // link; a name already taken there gets ".1", ".2", ... Returns the copy's path and fills
    // `owner_mode` with "owner UID:GID, mode MODE" of the file as it was. Throws OsError or Refused;
    // the file itself is only read.
    std::string keep_copy(const std::string &root, const std::vector<std::string> &under,
                          std::string &owner_mode) const;

    // Sets the mode of the regular file at the path through a descriptor of that very file.
    void set_mode(unsigned mode);

private:
    std::string path_;
    std::string name_; // last part of the path
    int dir_ = -1;     // the folder, O_PATH; -1 when the folder does not exist
    int dir_errno_ = 0;
    bool exists_ = false;
};

} // namespace waypost::config_repair
