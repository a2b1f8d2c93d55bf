// The library and symbol comparers: they read what the collectors recorded (or the live system
// when they are given no database) and append findings to their class's status list. Each class
// is added by its own add_<class>() in the module's class order; the judging itself is native
// (verdict.hpp, script_scan.hpp) and every file question goes to the check base on the instance.
#include "waypost/core/pyglue.hpp"

#include "waypost/linkage_verdict/classes.hpp"
#include "waypost/linkage_verdict/glue.hpp"

namespace py = pybind11;

PYBIND11_MODULE(linkage_verdict, m)
{
    waypost::pyglue::register_error_mapping(m);
    namespace g = waypost::linkage_verdict::glue;

    // The names the module imports when it loads, in this order (a missing one fails the import):
    // the standard library's facilities, APT's version comparison, then the siblings.
    for (const char *name : {"os", "re", "fnmatch", "shutil", "subprocess", "platform"})
        m.attr(name) = py::module_::import(name);
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    m.attr("Enum") = py::module_::import("enum").attr("Enum");
    m.attr("apt_pkg") = py::module_::import("apt_pkg");
    py::object base = waypost::pyglue::import_sibling(m, "probe_base", "BaseCompare");
    m.attr("BaseCompare") = base;
    m.attr("TavroUpGradeDataBase") =
        waypost::pyglue::import_sibling(m, "result_store", "TavroUpGradeDataBase");
    for (const char *name : {"get_package_version", "ignore_lib", "result_path"})
        m.attr(name) = waypost::pyglue::import_sibling(m, "host_tools", name);
    g::set_module(m);

    // Classes in module order. SymbolStr (a str subclass) comes first, DiffSymCompare after
    // DiffLddCompare, QtStatusEnum and QtInDebCompare after SysLibInDeb.
    g::add_symbol_str(m);
    g::add_self_include_compare(m, base);
    g::add_diff_preupgrade_compare(m, base);
    g::add_diff_ldd_compare(m, base);
    g::add_diff_sym_compare(m, base);
    g::add_sys_lib_in_deb(m, base);
    g::add_qt_status_enum(m);
    g::add_qt_in_deb_compare(m, base);
    g::add_dt_sys_lib_in_deb(m, base);
    g::add_dlopen_compare(m, base);
}
