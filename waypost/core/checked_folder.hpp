// Folders reached by a path that no other account can redirect. A root run that writes where a
// path leads must not let another account choose the place: a link that account made, or a folder
// on the way that it can change (rename the folder below, put a link in its place), would lead the
// writes elsewhere. So the path is walked from "/" one entry at a time, each opened relative to the
// folder before it without following a link, and checked on its descriptor; the folder reached is
// then used through that descriptor, never looked up again by its path.
#pragma once

#include "waypost/core/errors.hpp"
#include "waypost/core/unique_fd.hpp"

#include <sys/types.h>

#include <string>

namespace waypost {

// Opens the folder `path` (relative to the current folder when not absolute) through a walk from
// "/": every folder on the way, the last included, must belong to root or to this account and be
// writable by no one else unless it is sticky (where only an entry's owner may rename it, as in
// /tmp); a link is followed only when it belongs to root or to this account. With `create_mode`,
// missing folders are made on the way with exactly that mode; a missing folder that a ".." later
// on the way would climb out of is never made, but ENOENT, as the kernel has it. Returns a
// descriptor of the folder for the *at calls (O_PATH). Throws PathRefused, or OsError naming the
// entry (ENOENT, ENOTDIR for an entry on the way that is no folder, ELOOP past 40 links).
UniqueFd open_checked_folder(const std::string &path, mode_t create_mode = 0);

// The refusal open_checked_folder would give for `path`, as text, or "" when nothing on the way is
// refused; nothing is made. A missing entry ends the walk quietly (what would be made there is this
// account's) unless a ".." follows it: that is ENOENT, as for open_checked_folder. Throws OsError
// for any other failure of the walk.
std::string path_refusal(const std::string &path);

} // namespace waypost
