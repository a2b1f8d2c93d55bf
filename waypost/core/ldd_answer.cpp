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

const char *const MEMO_ATTR = "_ldd_trace_memo";
const char *const MEMO_CAPSULE = "waypost.LddMemo";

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

void publish_ldd_memo(py::module_ &probe_base)
{
    using Held = std::shared_ptr<LddMemo>;
    auto held = std::make_unique<Held>(ldd_memo());
    py::capsule cap(held.get(), MEMO_CAPSULE, [](PyObject *c) {
        std::unique_ptr<Held> owned(static_cast<Held *>(PyCapsule_GetPointer(c, MEMO_CAPSULE)));
    });
    held.release(); // owned by the capsule from here on
    probe_base.attr(MEMO_ATTR) = cap;
}

void join_ldd_memo(const py::module_ &module)
{
    py::object held = py::getattr(import_sibling(module, "probe_base", nullptr), MEMO_ATTR,
                                  py::none());
    if (!py::isinstance<py::capsule>(held))
        return;
    auto cap = py::reinterpret_borrow<py::capsule>(held);
    if (std::string(cap.name() ? cap.name() : "") != MEMO_CAPSULE)
        return;
    use_ldd_memo(*cap.get_pointer<std::shared_ptr<LddMemo>>());
}

} // namespace waypost::pyglue
