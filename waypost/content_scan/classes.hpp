// What module.cpp and the class files share: one add_<class> per collector, the module and the
// class objects the methods name at call time (as module code names its globals), and the few
// conversions between Python texts and the native strings the passes work on.
#pragma once

#include "waypost/core/pyglue.hpp"

#include <string>

namespace waypost::content_scan {

namespace py = pybind11;

// The module object and the classes whose methods name themselves (super()), set at import;
// cleared at interpreter exit.
py::object &module_ref();
py::object &elf_info_ref();
py::object &desktop_info_ref();

// Texts and paths cross as the shared binding support converts them (pyglue.hpp).
using waypost::pyglue::fs_of;
using waypost::pyglue::fs_text;
using waypost::pyglue::py_text;
using waypost::pyglue::py_text_list;
using waypost::pyglue::text_of;
// super(cls, self)
py::object super_of(py::handle cls, py::handle self);

// Appends `path` to the package's list of the shared high-permission map (set-default, then
// append), reached through the instance's own attribute lookup.
void add_high_permission(const py::object &self, const py::handle &package, const py::handle &path);

void add_service_info(py::module_ &m, const py::object &base);
void add_shell_info(py::module_ &m, const py::object &base);
void add_desktop_info(py::module_ &m, const py::object &base);
void add_high_permission_info(py::module_ &m, const py::object &base);
void add_permission_info(py::module_ &m, const py::object &base);
void add_conf_info(py::module_ &m, const py::object &base);
void add_elf_info(py::module_ &m, const py::object &base);
void add_qt_status_enum(py::module_ &m);
void add_qt_info(py::module_ &m, const py::object &base);
void add_dbus_list_info(py::module_ &m, const py::object &base);
void add_systemd_strong_depend_info(py::module_ &m, const py::object &base);
void add_python_import_info(py::module_ &m, const py::object &base);
void add_java_jar_info(py::module_ &m, const py::object &base);

} // namespace waypost::content_scan
