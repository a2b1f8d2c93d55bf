// What module.cpp needs of the dialogue file: the working directory that the module's paths start
// from, and the add_<what> of the module's one function, find_exe_open_file.
#pragma once

#include <pybind11/pybind11.h>

namespace kinfold::runtime_needs {

namespace py = pybind11;

// The process's working directory as text, decoded as the file system's names are.
py::str working_directory();

void add_open_file_dialogue(py::module_ &m);

} // namespace kinfold::runtime_needs
