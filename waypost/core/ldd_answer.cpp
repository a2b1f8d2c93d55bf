#include "waypost/core/ldd_answer.hpp"

#include "waypost/core/elf.hpp"
#include "waypost/core/errors.hpp"
#include "waypost/core/ldd.hpp"
#include "waypost/core/ldd_list.hpp"
#include "waypost/core/ldd_memo.hpp"
#include "waypost/core/pyglue.hpp"
#include "waypost/core/text.hpp"

#include <pybind11/stl.h>

#include <memory>
#include <string>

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
        // The loader runs without any Python object; the checkpoint takes the GIL back to see an
        // interrupt.
        py::gil_scoped_release unlocked;
        r = run_ldd_once(path, {FILE_COMMAND_TIME_LIMIT, check_signals});
    } catch (const OsError &e) {
        log_error(self, std::string("ldd: ") + e.what());
        return {py::none(), false};
    }
    // Asked on every run, before the exit status is looked at.
    py::object objdump_res = self.attr("get_objdump_res")(elf_file);
    std::vector<std::string> needed;
    if (r.status == 0 && is_valid_utf8(r.out))
        for (auto n : objdump_res)
            needed.push_back(py::str(n));
    ldd::LddList list = ldd::ldd_list(path, r, std::move(needed), package_files);
    for (const auto &e : list.errors)
        log_error(self, e);
    return {list.value ? py::object(py::cast(*list.value)) : py::object(py::none()),
            list.memoisable};
}

} // namespace waypost::pyglue
