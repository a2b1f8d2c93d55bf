// What `ldd FILE` prints for one ELF file, run in a given working directory. Callers parse the text;
// this layer only has to produce exactly ldd's standard output and exit status.
#pragma once

#include "waypost/core/ld_search.hpp"
#include "waypost/core/process.hpp"

#include <string>

namespace waypost {

class LddMemo;

struct LddOutput {
    int status = 0;   // ldd's exit status
    std::string out;  // ldd's standard output, raw bytes
    // Not empty: the time limit ended the loader (or ldd) before it answered, and this says so,
    // for a log line after the file's name. The file then counts as one whose trace failed
    // (status 1, no output). Said once: an answer that a memo hands out again leaves it empty.
    std::string time_out;
};

// Runs ldd on `path` (one argument, never through a shell) with `cwd` as working directory (the
// current one when empty). Throws OsError when the process cannot be started or `cwd` is missing.
// Where the in-process search is sure (ld_search.hpp), nothing is started; load addresses then
// read as zeros. The processes run for the file (the loaders' verify steps and the trace) share
// the time limit of `bounds` and each runs in a process group of its own, ended on time-out and on
// whatever the checkpoint throws (which then goes on to the caller). With `memo`, what the loaders
// (or ldd) answer is kept there and asked of it first (ldd_memo.hpp).
LddOutput run_ldd(const std::string &path, const std::string &cwd,
                  const CommandBounds &bounds = {}, LddMemo *memo = nullptr);

// What run_ldd does for `path` in `cwd` without running anything: the in-process search's text (its
// answer), or why run_ldd runs a loader (or ldd) for it. Throws as run_ldd does for a missing `cwd`.
LdSearchAnswer ldd_native_answer(const std::string &path, const std::string &cwd);

// run_ldd in the file's own folder (the directory part of `path`, as os.path.dirname gives it), so
// that relative library paths that ldd prints are relative to the file: how the checks run it.
LddOutput run_ldd_in_own_folder(const std::string &path, const CommandBounds &bounds = {},
                                LddMemo *memo = nullptr);

} // namespace waypost
