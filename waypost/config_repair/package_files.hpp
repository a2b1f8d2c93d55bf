// What dpkg's database says a package installs, read from its list files: the repairers restore or
// mark only paths that an installed package owns, matched exactly.
#pragma once

#include <optional>
#include <string>
#include <unordered_set>

namespace waypost::config_repair {

// The architecture dpkg installs for (`dpkg --print-architecture`), asked once; nothing when dpkg
// cannot say.
const std::optional<std::string> &native_architecture();

// True when `path` is a line of the list file of the installed package `package` (NAME or
// NAME:ARCH) in `info_dir`. An invalid package name is never looked up.
bool package_lists(const std::string &info_dir, const std::string &package, const std::string &path);

// Every path that some package's list file in `info_dir` names.
std::unordered_set<std::string> all_listed_paths(const std::string &info_dir);

} // namespace waypost::config_repair
