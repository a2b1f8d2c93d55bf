// What module.cpp needs of the class file: the one add_<class>.
#pragma once

#include <pybind11/pybind11.h>

namespace waypost::progress_bus {

namespace py = pybind11;

void add_external_controller(py::module_ &m);

} // namespace waypost::progress_bus
