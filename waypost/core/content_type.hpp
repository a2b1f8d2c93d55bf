// Content types of files as GIO decides them, read in process: the same answer `gio info`
// prints, without a child process per file. Kept apart from waypost_core so that only the
// modules that ask for content types link GIO.
#pragma once

#include <string>

namespace waypost {

struct ContentTypes {
    bool ok = false;     // false when GIO cannot query the path (`gio info` then exits non-zero)
    std::string content; // standard::content-type, "" when GIO gives none
    std::string fast;    // standard::fast-content-type, "" when GIO gives none
};

// Follows symbolic links as `gio info` does without --nofollow-symlinks; a link whose target is
// gone is still answered (inode/symlink). Special files (FIFOs, devices) are typed from their
// mode and never opened, so a FIFO without a writer does not block. Thread-safe; takes no
// interpreter lock.
ContentTypes query_content_types(const std::string &path);

} // namespace waypost
