#include "waypost/core/ldd_answer.hpp"

#include "waypost/core/elf.hpp"
#include "waypost/core/errors.hpp"
#include "waypost/core/ldd.hpp"
#include "waypost/core/ldd_result.hpp"
#include "waypost/core/text.hpp"

#include <pybind11/stl.h>

namespace waypost::pyglue {

namespace py = pybind11;

namespace {

void log_error(py::object self, const std::string &text) { self.attr("log").attr("error")(text); }

} // namespace

LddAnswer ldd_answer(py::object self, py::object elf_file,
                     const std::function<std::optional<std::vector<std::string>>()> &package_files)
{
    const std::string path = py::str(elf_file);
    LddOutput r;
    try {
        py::gil_scoped_release unlocked; // ldd runs without any Python object
        r = run_ldd_in_own_folder(path);
    } catch (const OsError &e) {
        log_error(self, std::string("ldd: ") + e.what());
        return {py::none(), false};
    }
    // Asked on every run, before the exit status is looked at.
    py::object objdump_res = self.attr("get_objdump_res")(elf_file);
    if (r.status != 0)
        return {py::none(), true};
    if (!is_valid_utf8(r.out)) {
        log_error(self, "ldd: " + path + ": output is not UTF-8");
        return {py::none(), false};
    }
    std::vector<std::string> needed;
    for (auto n : objdump_res)
        needed.push_back(py::str(n));
    if (needed.empty() && strip(r.out) != "statically linked") {
        // No section table to read, yet the loader found libraries: ask the dynamic segment.
        try {
            needed = elf::loader_needed(path);
        } catch (const OsError &e) {
            log_error(self, std::string("ldd: ") + e.what());
        } catch (const ElfError &e) {
            log_error(self, std::string("ldd: ") + e.what());
        }
    }
    try {
        return {py::cast(ldd::direct_libraries(path, r.out, needed, package_files)), true};
    } catch (const std::out_of_range &) {
        log_error(self, "ldd: " + path + ": unexpected output line");
        return {py::none(), false};
    }
}

} // namespace waypost::pyglue
