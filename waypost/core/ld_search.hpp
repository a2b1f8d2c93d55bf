// The x86-64 dynamic loader's library search, done in-process: what its trace mode (the list that
// ldd prints) shows for one program or library, without starting the loader. It answers only where
// it can be sure to give the loader's own text; anything it does not model makes it say why, and
// the caller asks the loader (ldd.cpp). Safe to call from several threads at once.
#pragma once

#include <string>

namespace waypost {

struct LdSearchAnswer {
    bool answered = false; // true: `out` is the trace text; false: `why` says what it cannot model
    std::string out;       // the loader's trace output, load addresses written as zeros
    std::string why;       // the reason the loader itself has to be asked
};

// The trace of `arg` (the path as the loader is given it: it contains a slash) run in `cwd` (the
// current directory when empty). The file must be one that ldd hands to the x86-64 loader.
LdSearchAnswer native_ld_search(const std::string &arg, const std::string &cwd);

// Whether run_ldd tries the in-process search first (the default) or always runs the loader: the
// switch for side-by-side comparisons. Process-wide.
void set_native_ld_search(bool enabled);
bool native_ld_search_enabled();

} // namespace waypost
