// The check bases' dependency list of one ELF file from one finished ldd run, without Python: the
// part of the answer that follows running ldd and reading the file's DT_NEEDED names. The Python
// answer (ldd_answer.hpp) and the ELF collector's worker threads both build theirs here, so the
// two never drift.
#pragma once

#include "waypost/core/ldd.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace waypost::ldd {

struct LddList {
    std::optional<std::vector<std::string>> value; // none: ldd failed, or the output was unusable
    bool memoisable = true; // false: a failure of this one file; a later call may succeed
    std::vector<std::string> errors; // the reasons to log, in order
};

// The list for the ldd run `r` of `path`, whose section table names `needed`. A nonzero status
// gives none, memoisable (a run its time limit ended too, with a logged reason); undecodable or
// unexpected output gives none, not memoisable, with a logged reason. Without DT_NEEDED names yet
// with libraries found, the names come from the dynamic segment. `package_files` as for
// direct_libraries.
LddList ldd_list(const std::string &path, const LddOutput &r, std::vector<std::string> needed,
                 const std::function<std::optional<std::vector<std::string>>()> &package_files);

} // namespace waypost::ldd
