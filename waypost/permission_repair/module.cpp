// Waypost.permission_repair: Security marks every executable that ELFINFO recorded as verified in
// the execution-control tool, one `guardo_set` run per row. Only an absolute path that an installed
// package owns (a line of some dpkg list file, matched exactly) is handed on, as one argument;
// a failing or missing tool is logged with the path and the loop goes on.
#include "waypost/core/pyglue.hpp"

#include "waypost/permission_repair/classes.hpp"

namespace py = pybind11;

PYBIND11_MODULE(permission_repair, m)
{
    waypost::pyglue::register_error_mapping(m);

    m.attr("os") = py::module_::import("os");
    m.attr("shutil") = py::module_::import("shutil");
    m.attr("subprocess") = py::module_::import("subprocess");
    py::object base = waypost::pyglue::import_sibling(m, "probe_base", "Base");
    m.attr("Base") = base;
    m.attr("TavroUpGradeDataBase") =
        waypost::pyglue::import_sibling(m, "result_store", "TavroUpGradeDataBase");
    m.attr("result_path") = waypost::pyglue::import_sibling(m, "host_tools", "result_path");

    waypost::permission_repair::add_security(m, base);
}
