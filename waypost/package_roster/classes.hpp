// What module.cpp needs of the class file: the add_<class> of the one roster class.
#pragma once

#include <pybind11/pybind11.h>

namespace waypost::package_roster {

namespace py = pybind11;

// `m` also gives `desktop_whitelist` and `run_command`, looked up at call time.
void add_zarn_deb(py::module_ &m);

} // namespace waypost::package_roster
