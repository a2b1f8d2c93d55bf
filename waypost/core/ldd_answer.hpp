// The check bases' one answer to "which libraries does this ELF file need, as ldd resolves them",
// shared by the collectors' memoised parser and the comparers' fresh one so the two never drift.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace waypost::pyglue {

struct LddAnswer {
    pybind11::object value; // None, or a list of text: the direct libraries and the missing ones
    bool memoisable = true; // false: a failure of this one file, logged; a later call may succeed
};

// Runs ldd on `elf_file` in its own folder and turns its output into the dependency list. The
// DT_NEEDED names come from `self.get_objdump_res`; a file whose section table says nothing
// (stripped or packed) is read as the loader reads it. ldd failing (vanished or unreadable file,
// not a dynamic program) gives None; a missing folder, undecodable or unexpected output gives
// None too, logged on `self.log`, and is not memoisable. `package_files` lists the package files
// that may stand in for a missing library (nullopt: no package).
LddAnswer ldd_answer(pybind11::object self, pybind11::object elf_file,
                     const std::function<std::optional<std::vector<std::string>>()> &package_files);

} // namespace waypost::pyglue
