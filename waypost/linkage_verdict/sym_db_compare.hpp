// The symbol-database operations of DiffSymCompare (sym_db_compare.cpp).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace waypost::linkage_verdict::glue::diff_sym_compare {

// Debian version order through libapt-pkg (apt_pkg.version_compare): <0, 0 or >0.
int version_compare(const std::string &a, const std::string &b);

bool compare_symbol(pybind11::object self, pybind11::object elf, pybind11::object elf_sym,
                    pybind11::object deb, pybind11::object version);
void host_match_sym_with_sym_db(pybind11::object self);

} // namespace waypost::linkage_verdict::glue::diff_sym_compare
