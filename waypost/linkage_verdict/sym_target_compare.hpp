// The target-release operations of DiffSymCompare (sym_target_compare.cpp).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace waypost::linkage_verdict::glue::diff_sym_compare {

// Declarations of six functions that take the Python object they act on as `self`: one returns a
// dict, one returns a str for a package text, and the remaining four return nothing.
pybind11::dict get_deb_depends_dict(pybind11::object self);
pybind11::str target_os_deb_version(pybind11::object self, const std::string &deb);
void download_deb_depends(pybind11::object self, pybind11::object deb_depends_dict);
void clean_current_path(pybind11::object self);
void unzip_deb(pybind11::object self);
void compare_newosinfo_sys_sym(pybind11::object self);

} // namespace waypost::linkage_verdict::glue::diff_sym_compare
