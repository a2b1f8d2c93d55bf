// The add_<class> functions of the config_repair module, one per class and file, and the little
// glue they share. module.cpp calls them in the module's class order.
#pragma once

#include "waypost/core/pyglue.hpp"

#include <string>

namespace waypost::config_repair {

namespace py = pybind11;

void add_third_conf(py::module_ &m, const py::object &base);
void add_fix_jar(py::module_ &m, const py::object &base);
void add_fix_sys_conf(py::module_ &m, const py::object &base);

// A path as the file system takes it (bytes pass as they are): the shared binding support's.
using waypost::pyglue::fs_of;

// Text as the process writes a text-mode file: encoded strictly in the preferred encoding.
std::string encoded(py::handle text);

// `template` with `path` in place of "{}", as str.format gives it.
py::str line(const char *template_text, py::handle path);

} // namespace waypost::config_repair
