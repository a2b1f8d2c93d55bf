// Waypost.host_match: BaseLibCompare, after the upgrade, tells whether glibc (libc6) or Qt
// (libqt5gui5) changed version since SysInfo recorded them in SYSINFO. Its findings name the
// library, not an application: no package set is touched, no line logged for a finding, no table
// written.
#include "waypost/core/pyglue.hpp"
#include "waypost/host_match/classes.hpp"

namespace py = pybind11;

PYBIND11_MODULE(host_match, m)
{
    waypost::pyglue::register_error_mapping(m);

    py::object base_compare = waypost::pyglue::import_sibling(m, "probe_base", "BaseCompare");
    m.attr("BaseCompare") = base_compare;
    m.attr("get_package_version") =
        waypost::pyglue::import_sibling(m, "host_tools", "get_package_version");

    // The methods' documentation texts open with their own signature line.
    py::options options;
    options.disable_function_signatures();
    waypost::host_match::add_base_lib_compare(m, base_compare);
}
