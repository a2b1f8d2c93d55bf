// What module.cpp needs of the class file: the add_<class> of the one comparer.
#pragma once

#include <pybind11/pybind11.h>

namespace waypost::host_match {

namespace py = pybind11;

// `m` also gives `get_package_version`, looked up at call time.
void add_base_lib_compare(py::module_ &m, const py::object &base_compare);

} // namespace waypost::host_match
