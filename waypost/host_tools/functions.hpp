// What module.cpp needs of the two glue files: the module's functions, registered in groups so that
// they take their places among the module's constants. Every function looks up what it needs of
// the module (`run_command`, `get_cpu_info`, `cpu_info_path`, `desktop_whitelist`) on `m` at call
// time.
#pragma once

#include <pybind11/pybind11.h>

namespace waypost::host_tools {

namespace py = pybind11;

// get_cpu_info, get_cpu_model_name, run_command, get_package_version.
void add_host_queries(py::module_ &m);
// private_lock.
void add_run_lock(py::module_ &m);
// get_desktop_in_sys.
void add_desktop_discovery(py::module_ &m);
// is_virtual_app.
void add_virtual_app_classifier(py::module_ &m);

} // namespace waypost::host_tools
