// Waypost.progress_bus: ExternalController, which forwards a run's progress to the progress service
// that owns "org.zarn.service" on the session bus (method EmitProgress at the name's default object
// path). The bus work is GDBus; the console line is Python's print. Progress is only a report: a
// missing, failing or blocked service never ends the work that reports it.
#include <pybind11/pybind11.h>

#include "waypost/core/pyglue.hpp"
#include "waypost/progress_bus/classes.hpp"

namespace py = pybind11;

PYBIND11_MODULE(progress_bus, m)
{
    waypost::pyglue::register_error_mapping(m);
    py::options options;
    options.disable_function_signatures();

    waypost::progress_bus::add_external_controller(m);
}
