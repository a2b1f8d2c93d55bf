// Waypost.content_scan: the collectors that record, before the upgrade, what each package
// installs. Each class has its own file (glue) with its native work beside it; this file holds the
// module's shared glue and adds the classes in the module's order.
#include "waypost/core/ldd_answer.hpp"
#include "waypost/core/pyglue.hpp"

#include "waypost/content_scan/classes.hpp"

namespace py = pybind11;

namespace waypost::content_scan {

py::object &module_ref()
{
    static py::object module;
    return module;
}

py::object &elf_info_ref()
{
    static py::object cls;
    return cls;
}

py::object &desktop_info_ref()
{
    static py::object cls;
    return cls;
}

py::object super_of(py::handle cls, py::handle self)
{
    return py::module_::import("builtins").attr("super")(cls, self);
}

void add_high_permission(const py::object &self, const py::handle &package, const py::handle &path)
{
    py::object map = self.attr("High_permission_file");
    map.attr("setdefault")(package, py::list()).attr("append")(path);
}

} // namespace waypost::content_scan

PYBIND11_MODULE(content_scan, m)
{
    namespace cs = waypost::content_scan;
    waypost::pyglue::register_error_mapping(m);

    // The names the module takes from its siblings, in this order (a missing one fails the import).
    py::object base_deb_info =
        waypost::pyglue::import_sibling(m, "package_inventory", "BaseDebInfo");
    m.attr("BaseDebInfo") = base_deb_info;
    for (const char *name :
         {"ignore_lib", "get_package_version", "is_virtual_app", "VIRTUAL_APP_TYPES"})
        m.attr(name) = waypost::pyglue::import_sibling(m, "host_tools", name);
    cs::module_ref() = m;
    py::module_::import("atexit").attr("register")(py::cpp_function([] {
        cs::module_ref() = py::object();
        cs::elf_info_ref() = py::object();
        cs::desktop_info_ref() = py::object();
    }));

    // The documentation texts of the methods are their whole __doc__.
    py::options options;
    options.disable_function_signatures();
    // Classes in module order: ServiceInfo, ShellInfo, DesktopInfo, HighPermissionInfo,
    // PermissionInfo and ConfInfo come before ElfInfo; QtStatusEnum, QtInfo, DbusListInfo,
    // SystemdStrongDependInfo, PythonImportInfo, _find_python_file_cached and JavaJarInfo after it.
    cs::add_service_info(m, base_deb_info);
    cs::add_shell_info(m, base_deb_info);
    cs::add_desktop_info(m, base_deb_info);
    cs::add_high_permission_info(m, base_deb_info);
    cs::add_permission_info(m, base_deb_info);
    cs::add_conf_info(m, base_deb_info);
    cs::add_elf_info(m, base_deb_info);
    cs::add_qt_status_enum(m);
    cs::add_qt_info(m, base_deb_info);
    cs::add_dbus_list_info(m, base_deb_info);
    cs::add_systemd_strong_depend_info(m, base_deb_info);
    cs::add_python_import_info(m, base_deb_info);
    cs::add_java_jar_info(m, base_deb_info);
}
