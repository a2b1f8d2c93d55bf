// Waypost.run_settings: ZarnConf, the settings of a run read from config.yaml (result directory,
// else installation directory, else the built-in default written into the result directory), and
// their copy as one YAML text row of CONFIGINFO in the result database. The YAML itself is PyYAML's,
// so what is read and written is exactly what PyYAML reads and writes; files are handled natively.
#include <pybind11/pybind11.h>

#include "waypost/core/pyglue.hpp"
#include "waypost/run_settings/classes.hpp"

namespace py = pybind11;

PYBIND11_MODULE(run_settings, m)
{
    waypost::pyglue::register_error_mapping(m);
    py::options options;
    options.disable_function_signatures();

    m.attr("result_path") = waypost::pyglue::import_sibling(m, "host_tools", "result_path");
    m.attr("opt_path") = waypost::pyglue::import_sibling(m, "host_tools", "opt_path");
    m.attr("TavroUpGradeDataBase") =
        waypost::pyglue::import_sibling(m, "result_store", "TavroUpGradeDataBase");
    waypost::run_settings::add_zarn_conf(m);
}
