// What `ldd FILE` prints for one ELF file, run in a given working directory. Callers parse the text;
// this layer only has to produce exactly ldd's standard output and exit status.
#pragma once

#include "waypost/core/ld_search.hpp"

#include <string>

namespace waypost {

struct LddOutput {
    int status = 0;   // ldd's exit status
    std::string out;  // ldd's standard output, raw bytes
};

// Runs ldd on `path` (one argument, never through a shell) with `cwd` as working directory (the
// current one when empty). Throws OsError when the process cannot be started or `cwd` is missing.
// Where the in-process search is sure (ld_search.hpp), nothing is started; load addresses then
// read as zeros.
LddOutput run_ldd(const std::string &path, const std::string &cwd);

// What run_ldd does for `path` in `cwd` without running anything: the in-process search's text (its
// answer), or why run_ldd runs a loader (or ldd) for it. Throws as run_ldd does for a missing `cwd`.
LdSearchAnswer ldd_native_answer(const std::string &path, const std::string &cwd);

// run_ldd in the file's own folder (the directory part of `path`, as os.path.dirname gives it), so
// that relative library paths that ldd prints are relative to the file: how the checks run it.
LddOutput run_ldd_in_own_folder(const std::string &path);

} // namespace waypost
