// The package-file comparers' native work, without Python: reading a file whole, the permission
// change entries, the package folder names the library archive accepts, and copying a library with
// its metadata. The comparer files (conf_file_compare.cpp, ...) take the rows and call these.
#pragma once

#include "waypost/content_scan/file_facts.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace waypost::content_verdict {

// The whole content of a regular file through the tree's one reader, or nothing with `err` set to
// the errno of the failing open or read (ENOENT for a missing file, EISDIR for a directory, EINVAL
// for a FIFO or device, EFBIG above the whole-file limit).
std::optional<std::string> read_file(const std::string &fs_path, int &err);

// The eleven recorded permission texts in table order (owner, group, then the nine "YES"/"NO"
// flags) against the file's current facts: one entry per differing item, in that order.
std::vector<std::string> permission_changes(const std::array<std::string, 11> &recorded,
                                            const file_facts::PermissionFacts &now);

// A package name usable as one folder under the archive folder: not empty, no "/", not "." or "..".
bool is_folder_name(std::string_view name);

// Copies `src` (links followed) to the file `dest`, replacing it, with the source's permission bits
// and access and modification times. The copy is written beside `dest` and renamed over it, so
// `dest` is either the old copy or the whole new one. Throws OsError.
void copy_with_metadata(const std::string &src, const std::string &dest);

// mkdir -p: creates `dir` and its missing parents, readable by all (0755) like the report folder
// they lie in. Throws OsError.
void make_dirs(const std::string &dir);

} // namespace waypost::content_verdict
