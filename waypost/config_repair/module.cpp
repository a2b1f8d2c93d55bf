// Waypost.config_repair: the repairers that put back, after the upgrade, what the result database
// recorded before it: the packages' configuration files (ThirdConf), the Java runtime (FixJar) and
// the system configuration files the launcher lists (FixSysConf). Each class has its own file; the
// native work (checked writes, package file lists, Java commands) lies beside them.
#include "waypost/core/pyglue.hpp"

#include "waypost/config_repair/classes.hpp"

namespace py = pybind11;

namespace waypost::config_repair {

std::string encoded(py::handle text)
{
    py::str s(text);
    return std::string(py::bytes(s.attr("encode")(pyglue::preferred_encoding())));
}

py::str line(const char *template_text, py::handle path)
{
    return py::str(template_text).format(path);
}

} // namespace waypost::config_repair

PYBIND11_MODULE(config_repair, m)
{
    namespace cr = waypost::config_repair;
    waypost::pyglue::register_error_mapping(m);

    // The module's names, as a Python module of this kind would have them; the two sibling names are
    // required for the import although nothing here uses them.
    m.attr("os") = py::module_::import("os");
    m.attr("shutil") = py::module_::import("shutil");
    m.attr("subprocess") = py::module_::import("subprocess");
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    py::object base = waypost::pyglue::import_sibling(m, "probe_base", "Base");
    m.attr("Base") = base;
    m.attr("TavroUpGradeDataBase") =
        waypost::pyglue::import_sibling(m, "result_store", "TavroUpGradeDataBase");
    m.attr("result_path") = waypost::pyglue::import_sibling(m, "host_tools", "result_path");

    // In the module's class order.
    cr::add_third_conf(m, base);
    cr::add_fix_jar(m, base);
    cr::add_fix_sys_conf(m, base);
}
