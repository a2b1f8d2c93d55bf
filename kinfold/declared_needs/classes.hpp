// What module.cpp and the glue files of declared_needs share: one add_<what> per class or group
// of functions, the text arguments, the printing and tool runs of the check, and what the last
// ELF walk saw (recorded by the check's functions, read by the check's entry).
#pragma once

#include "waypost/core/process.hpp"
#include "waypost/core/pyglue.hpp"

#include <cstddef>
#include <optional>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <string>
#include <utility>
#include <vector>

namespace kinfold::declared_needs {

namespace py = pybind11;

// A text argument; bytes or other objects are refused as the interpreter's str methods refuse them.
std::string text(py::handle value, const char *what);

void print_line(const std::string &line);

// The check's tools (dpkg, dpkg-query, apt-file, find) are not on every desktop: a missing one
// fails like a command that fails.
waypost::ProcessResult run(const std::vector<std::string> &argv);

// What the last walk of get_deb_elf_depend saw (ELF files, files examined).
std::optional<std::pair<size_t, size_t>> &last_walk();

void add_path_standard_checker(py::module_ &m);
void add_check_functions(py::module_ &m);
void add_check_entry(py::module_ &m);

} // namespace kinfold::declared_needs
