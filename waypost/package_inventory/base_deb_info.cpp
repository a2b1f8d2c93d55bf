// BaseDebInfo: the base of the package-fact collectors (here and in content_scan). It holds the
// high-permission map they share and the collectors' ldd parser, whose answers are memoised for the
// whole process in probe_base's `_ldd_res_cache`.
#include "waypost/core/ldd_answer.hpp"
#include "waypost/core/pyglue.hpp"
#include "waypost/package_inventory/classes.hpp"

#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <vector>

namespace waypost::package_inventory {

namespace {

// Set at import: the sibling probe_base's memo dictionary (never replaced by one of our own), and
// the class, which the constructor names for super().
py::object g_ldd_cache;
py::object g_class;

void construct(py::object self, py::args args, py::kwargs kwargs)
{
    init_next(g_class, self, args, kwargs);
}

// A failure that belongs to one file (its folder vanished, ldd printed something undecodable or
// unexpected) is logged and answered with None without memoising it, so that the caller's pass
// goes on and a later call may try again.
py::object parse_ldd_res(py::object self, py::object elf_file, py::object pkg_name)
{
    py::tuple key = py::make_tuple(elf_file, pkg_name);
    if (g_ldd_cache.contains(key))
        return g_ldd_cache[key];
    auto files = [&]() -> std::optional<std::vector<std::string>> {
        if (pkg_name.is_none())
            return std::nullopt;
        // A package the run does not know is the caller's mistake: KeyError, as a lookup.
        return self.attr("deb_dict")[pkg_name].cast<std::vector<std::string>>();
    };
    auto answer = waypost::pyglue::ldd_answer(self, elf_file, files);
    if (answer.memoisable)
        g_ldd_cache[key] = answer.value;
    return answer.value;
}

} // namespace

py::object add_base_deb_info(py::module_ &m, const py::object &base_collect,
                             const py::object &ldd_cache)
{
    g_ldd_cache = ldd_cache;
    // The memo outlives nothing it needs: drop our references when the interpreter shuts down.
    py::module_::import("atexit").attr("register")(py::cpp_function([] {
        g_ldd_cache = py::object();
        g_class = py::object();
    }));
    g_class = pyglue::ClassBuilder(m, "BaseDebInfo", py::make_tuple(base_collect),
                                   "BaseDebInfo(*args, **kwargs)\n\n"
                                   "Base of the package-fact collectors: the shared high-permission "
                                   "map and the ldd parser.")
                  .attr("High_permission_file", py::dict())
                  .init(&construct)
                  .def("parse_ldd_res", &parse_ldd_res, py::arg("elf_file"),
                       py::arg("pkg_name") = py::none(),
                       "parse_ldd_res(elf_file, pkg_name=None) -> list | None\n\n"
                       "The file's direct libraries as ldd resolves them, plus the ones it "
                       "cannot find; memoised per (file, package) for the process.")
                  .finish();
    return g_class;
}

} // namespace waypost::package_inventory
