// What module.cpp needs of the class file: the one add_<class>.
#pragma once

#include <pybind11/pybind11.h>

namespace waypost::source_scan {

namespace py = pybind11;

void add_source_package_info(py::module_ &m);

} // namespace waypost::source_scan
