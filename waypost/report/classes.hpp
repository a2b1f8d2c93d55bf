// What module.cpp needs of the class file: the one add_<class>.
#pragma once

#include <pybind11/pybind11.h>

namespace waypost::report {

namespace py = pybind11;

void add_base_info(py::module_ &m);

} // namespace waypost::report
