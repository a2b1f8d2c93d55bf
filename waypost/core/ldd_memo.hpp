// The loader's answers for one run. A file that the in-process search leaves to the loader is
// traced once per version of the file, whichever caller asks (the ELF pass and its workers, the
// bases' direct-library lookups, the comparers), a trace its time limit ended included: the same
// file would only stall the loader again. A run is one process; the extension modules of a process
// share one memo (pyglue's register_error_mapping hands it round). No Python here.
#pragma once

#include "waypost/core/ldd.hpp"
#include "waypost/core/process.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

namespace waypost {

class LddMemo {
public:
    // The answer kept for the file `where` names (its path and the folder it is traced in) in the
    // version `st` describes (device, inode, size, modification and change times: a file
    // replaced, rewritten or touched since is traced anew), else what `trace()` gives, kept. While
    // another thread traces the same version, this one waits for its answer, calling
    // `checkpoint` about every 50 ms. Whatever `trace` or `checkpoint` throws propagates, and
    // nothing is kept of it (a waiting thread then traces the file itself). An answer handed out
    // again has no time_out text: the caller that met the limit has told it.
    LddOutput ask(const std::string &where, const struct stat &st,
                  const std::function<void()> &checkpoint, const std::function<LddOutput()> &trace);

private:
    using Key = std::tuple<std::string, dev_t, ino_t, off_t, long long, long long, long long,
                           long long>;
    struct Entry {
        bool done = false;
        LddOutput answer;
    };

    std::mutex mutex_;
    std::condition_variable answered_;
    std::map<Key, std::shared_ptr<Entry>> entries_;
};

// The memo this module's traces go through: one of its own, until use_ldd_memo hands it the
// process's (pyglue's register_error_mapping does, at each module's import).
std::shared_ptr<LddMemo> ldd_memo();
void use_ldd_memo(std::shared_ptr<LddMemo> memo);

// run_ldd_in_own_folder, with what the loader (or ldd) answers kept in ldd_memo() for the run. An
// in-process answer is worked out anew each time (it starts nothing, and follows the libraries as
// they are).
LddOutput run_ldd_once(const std::string &path, const CommandBounds &bounds = {});

} // namespace waypost
