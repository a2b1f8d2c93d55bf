// Waypost.platform_scan: the collectors of the system's own facts, recorded before the upgrade:
// SysInfo (OS build and version, glibc and Qt versions, kernel, machine, bit width, CPU; SYSINFO)
// and DbusInfo (the D-Bus configuration files; DBUSINFO). Neither commits: the base's run() or the
// launcher does. The comparison after the upgrade lives in host_match.
#include "waypost/core/pyglue.hpp"
#include "waypost/platform_scan/classes.hpp"

namespace py = pybind11;

namespace waypost::platform_scan {

py::object &module_ref()
{
    static py::object module;
    return module;
}

} // namespace waypost::platform_scan

PYBIND11_MODULE(platform_scan, m)
{
    namespace ps = waypost::platform_scan;
    waypost::pyglue::register_error_mapping(m);

    // The names the module takes from its siblings (a missing one fails the import).
    py::object base_collect = waypost::pyglue::import_sibling(m, "probe_base", "BaseCollect");
    m.attr("BaseCollect") = base_collect;
    for (const char *name : {"get_package_version", "get_cpu_model_name"})
        m.attr(name) = waypost::pyglue::import_sibling(m, "host_tools", name);
    ps::module_ref() = m;
    py::module_::import("atexit").attr("register")(
        py::cpp_function([] { ps::module_ref() = py::object(); }));

    // The methods' documentation texts open with their own signature line.
    py::options options;
    options.disable_function_signatures();
    // Classes in module order.
    ps::add_sys_info(m, base_collect);
    ps::add_dbus_info(m, base_collect);
}
