// Waypost.package_roster: the roster of packages a run examines. ZarnDeb lists the packages the
// launcher names in `custom_list` and the owners of third-party application desktop files, reads
// each one's file list from the dpkg database and gives every listed package a display name.
// The text tests and file reading live in host_tools/host_queries.hpp; the package cache in core/apt.
#include "waypost/core/pyglue.hpp"
#include "waypost/package_roster/classes.hpp"

namespace py = pybind11;

PYBIND11_MODULE(package_roster, m)
{
    waypost::pyglue::register_error_mapping(m);
    py::options options;
    options.disable_function_signatures();

    m.attr("os") = py::module_::import("os");
    m.attr("apt") = py::module_::import("apt");
    m.attr("subprocess") = py::module_::import("subprocess");
    m.attr("desktop_whitelist") =
        waypost::pyglue::import_sibling(m, "host_tools", "desktop_whitelist");
    m.attr("run_command") = waypost::pyglue::import_sibling(m, "host_tools", "run_command");

    waypost::package_roster::add_zarn_deb(m);
}
