// What module.cpp needs of the class file: the one add_<class>.
#pragma once

#include <pybind11/pybind11.h>

namespace waypost::journal {

namespace py = pybind11;

void add_log(py::module_ &m);

} // namespace waypost::journal
