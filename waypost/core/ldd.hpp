// What `ldd FILE` prints for one ELF file, run in a given working directory. Callers parse the text;
// this layer only has to produce exactly ldd's standard output and exit status.
#pragma once

#include <string>

namespace waypost {

struct LddOutput {
    int status = 0;   // ldd's exit status
    std::string out;  // ldd's standard output, raw bytes
};

// Runs ldd on `path` (one argument, never through a shell) with `cwd` as working directory (the
// current one when empty). Throws OsError when the process cannot be started or `cwd` is missing.
LddOutput run_ldd(const std::string &path, const std::string &cwd);

// run_ldd in the file's own folder (the directory part of `path`, as os.path.dirname gives it), so
// that relative library paths that ldd prints are relative to the file: how the checks run it.
LddOutput run_ldd_in_own_folder(const std::string &path);

} // namespace waypost
