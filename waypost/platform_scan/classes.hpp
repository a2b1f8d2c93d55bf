// What module.cpp needs of the two class files: one add_<class> per collector, and the module
// itself, whose globals (the names taken from host_tools) the methods look up at call time.
#pragma once

#include <pybind11/pybind11.h>

namespace waypost::platform_scan {

namespace py = pybind11;

// The module object, set first at import; cleared at interpreter exit.
py::object &module_ref();

void add_sys_info(py::module_ &m, py::object base_collect);
void add_dbus_info(py::module_ &m, py::object base_collect);

} // namespace waypost::platform_scan
