// Test-only module: builds classes with the shared class builder and raises each mapped C++ error,
// so the Python tests can check both ends to end; runs a contained command through its own copy of
// the process helpers, beside a Waypost module's.
#include "waypost/core/pyglue.hpp"

#include "waypost/core/errors.hpp"
#include "waypost/core/process.hpp"

#include <cerrno>

namespace py = pybind11;
using waypost::pyglue::ClassBuilder;

namespace {

void construct(py::object self, py::object value) { self.attr("value") = value; }

py::object describe(py::object self) { return py::str("probe:{}").format(self.attr("value")); }

void raise_error(const std::string &kind)
{
    if (kind == "enoent")
        throw waypost::OsError(ENOENT, "/no/such/file", "cannot open");
    if (kind == "eacces")
        throw waypost::OsError(EACCES, "/root/secret", "cannot open");
    if (kind == "refused")
        throw waypost::PathRefused(EPERM, "/home/u/l\xff", "refused: /home/u/l\xff is a link");
    if (kind == "sql")
        throw waypost::SqlError(1, "no such table: T");
    if (kind == "apt")
        throw waypost::AptError("E:broken");
    if (kind == "elf")
        throw waypost::ElfError("invalid ELF");
    if (kind == "value")
        throw std::invalid_argument("bad input");
}

} // namespace

PYBIND11_MODULE(_glue_probe, m)
{
    waypost::pyglue::register_error_mapping(m);

    // Built over a base the test hands in (a plain Python class, as probe_base's may be).
    m.def("make_class", [m](py::object base) mutable {
        py::module_ mod = m;
        return ClassBuilder(mod, "Probe", py::make_tuple(base), "A probe class.")
            .attr("status", py::list())
            .attr("name", py::str("probe"))
            .init(&construct)
            .def("describe", &describe)
            .def_static("twice", [](int x) { return 2 * x; })
            .def_classmethod("kind", [](py::object cls) { return cls.attr("__name__"); })
            .cls();
    });
    m.def("raise_error", &raise_error);
    m.def("decode_text", [](py::bytes b, py::object enc) {
        std::string e = enc.is_none() ? std::string() : enc.cast<std::string>();
        return waypost::pyglue::decode_text(b, enc.is_none() ? nullptr : e.c_str());
    });
    // A shell line run as a command on package files is: contained, bounded; its standard output.
    m.def("run_contained", [](const std::string &line) {
        waypost::ProcessOptions o;
        waypost::bound(o, {10.0, [] {}});
        std::string out;
        {
            py::gil_scoped_release release;
            out = waypost::run_shell(line, o).out;
        }
        return py::bytes(out);
    });
}
