// Waypost.journal: Log, which sets up the interpreter's root logger for a run: one file handler on a
// time-stamped log file in the result directory and one console handler, both of one record format.
// The logger objects are Python's own (the checks are handed the root logger); the directory, the
// time stamp and the opening of the log file are done here natively.
#include <pybind11/pybind11.h>

#include "waypost/core/pyglue.hpp"
#include "waypost/journal/classes.hpp"

namespace py = pybind11;

PYBIND11_MODULE(journal, m)
{
    waypost::pyglue::register_error_mapping(m);
    py::options options;
    options.disable_function_signatures();

    m.attr("logging") = py::module_::import("logging");
    m.attr("result_path") = waypost::pyglue::import_sibling(m, "host_tools", "result_path");
    waypost::journal::add_log(m);
}
