// What module.cpp and the three class files share: one add_<class> per base class, the reading of
// the constructors' arguments, and the constructors of Base and BaseCollect, which the constructors
// of the bases derived from them run first.
#pragma once

#include <pybind11/pybind11.h>

namespace waypost::probe_base {

namespace py = pybind11;

// A constructor argument: by keyword, else by position (database, log, deb_dict and deb_name fill
// the first four), else `fallback`.
py::object constructor_arg(const py::args &a, const py::kwargs &k, const char *name,
                           py::object fallback);

void construct_base(py::object self, py::args args, py::kwargs kwargs);
void construct_base_collect(py::object self, py::args args, py::kwargs kwargs);

// Base is returned: both other bases derive from it.
py::object add_base(py::module_ &m);
void add_base_collect(py::module_ &m, const py::object &base);
void add_base_compare(py::module_ &m, const py::object &base);

} // namespace waypost::probe_base
