// Waypost.source_scan: SourcePackageInfo, the extra-library collector: the exported dynamic symbols
// of the packages named in the installation's extra_lib.conf, one row per binary file in a SQLite
// database of its own. The listing, the file lists and the symbol text are native (extra_libs.hpp).
#include "waypost/core/pyglue.hpp"

#include "waypost/source_scan/classes.hpp"

namespace py = pybind11;

PYBIND11_MODULE(source_scan, m)
{
    waypost::pyglue::register_error_mapping(m);

    // The module's namespace as its Python form has it. Loading needs the sibling host_tools and
    // the outside probe_base; the collector itself uses neither.
    for (const char *name : {"subprocess", "os", "sqlite3"})
        m.attr(name) = py::module_::import(name);
    m.attr("get_desktop_in_sys") =
        waypost::pyglue::import_sibling(m, "host_tools", "get_desktop_in_sys");
    m.attr("run_command") = waypost::pyglue::import_sibling(m, "host_tools", "run_command");
    m.attr("BaseCollect") = waypost::pyglue::import_sibling(m, "probe_base", "BaseCollect");

    waypost::source_scan::add_source_package_info(m);
}
