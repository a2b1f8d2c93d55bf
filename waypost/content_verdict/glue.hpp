// What module.cpp and the comparer files of content_verdict share: one add_<class> per comparer,
// the texts across the boundary, the guarded entry, and how a finding is recorded (label from the
// roster, a package the roster no longer holds labelled with its own name).
#pragma once

#include "waypost/core/pyglue.hpp"

#include <string>

namespace waypost::content_verdict {

namespace py = pybind11;

// Texts and paths cross as the shared binding support converts them (pyglue.hpp).
using waypost::pyglue::fs_of;
using waypost::pyglue::py_text;
using waypost::pyglue::py_text_list;
using waypost::pyglue::text_of;

// The module's globals, as module code names them (set once at import).
void set_module(const py::module_ &m);
py::object module_attr(const char *name);

// Forwards every argument to the next constructor in the MRO (BaseCompare's).
void forward_init(py::handle cls, py::handle self, const py::args &args, const py::kwargs &kwargs);

// The guarded entry: nothing without a database handle (identity test) or with a true
// deb_json_dict; otherwise the named worker, once.
void guarded_compare(py::object self, const char *worker);

// Whether anything exists at a path, links followed (a dangling link is missing).
bool exists(py::handle path);

// The label of a finding for `package`. An upgrade removes packages from the roster exactly when
// their files are the lost ones, so a package without display name is labelled with its own name.
py::object label(py::handle self, py::handle package);
// Appends (label, problem, detail) to the class's status list, reached through the instance.
void append_status(py::handle self, py::handle package, py::handle problem, py::handle detail);

// Unpacks a row of `n` values as Python's unpacking does (ValueError otherwise).
py::tuple values_of(py::handle row, size_t n);

void add_conf_file_compare(py::module_ &m, const py::object &base);
void add_service_file_compare(py::module_ &m, const py::object &base);
void add_permission_compare(py::module_ &m, const py::object &base);
void add_desktop_compare(py::module_ &m, const py::object &base);
void add_missing_elf_tar_compare(py::module_ &m, const py::object &base);
void add_dbus_under_control(py::module_ &m, const py::object &base);
void add_python_import_compare(py::module_ &m, const py::object &base);

} // namespace waypost::content_verdict
