// What module.cpp needs of the class file: the one add_<class>.
#pragma once

#include <pybind11/pybind11.h>

namespace waypost::permission_repair {

namespace py = pybind11;

void add_security(py::module_ &m, const py::object &base);

} // namespace waypost::permission_repair
