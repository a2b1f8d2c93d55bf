// What module.cpp needs of the class file: the one add_<class>.
#pragma once

#include <pybind11/pybind11.h>

namespace waypost::run_settings {

namespace py = pybind11;

void add_zarn_conf(py::module_ &m);

} // namespace waypost::run_settings
