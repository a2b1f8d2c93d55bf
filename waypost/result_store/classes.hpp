// What module.cpp and the class file share: the class's add_<class> and the sqlite3 module, whose
// exception classes every failure is raised as.
#pragma once

#include <pybind11/pybind11.h>

namespace waypost::result_store {

namespace py = pybind11;

// Python's sqlite3 module, whose adapters convert parameters and whose classes are raised.
py::module_ sqlite3_module();

void add_tavro_up_grade_data_base(py::module_ &m);

} // namespace waypost::result_store
