// The add_<class> functions of the linkage_verdict module, one per class and file, called by
// module.cpp in the module's class order. `base` is BaseCompare of the check-base module.
#pragma once

#include <pybind11/pybind11.h>

namespace waypost::linkage_verdict::glue {

void add_symbol_str(pybind11::module_ &m);
void add_self_include_compare(pybind11::module_ &m, const pybind11::object &base);
void add_diff_preupgrade_compare(pybind11::module_ &m, const pybind11::object &base);
void add_diff_ldd_compare(pybind11::module_ &m, const pybind11::object &base);
void add_sys_lib_in_deb(pybind11::module_ &m, const pybind11::object &base);
void add_dt_sys_lib_in_deb(pybind11::module_ &m, const pybind11::object &base);
void add_dlopen_compare(pybind11::module_ &m, const pybind11::object &base);
void add_diff_sym_compare(pybind11::module_ &m, const pybind11::object &base);
void add_qt_status_enum(pybind11::module_ &m);
void add_qt_in_deb_compare(pybind11::module_ &m, const pybind11::object &base);

} // namespace waypost::linkage_verdict::glue
