// SysLibInDeb: packages that install shared libraries where the system keeps its own, from the
// recorded ELF files or live from the package files.
#include "waypost/linkage_verdict/classes.hpp"
#include "waypost/linkage_verdict/glue.hpp"

namespace waypost::linkage_verdict::glue {

namespace sys_lib_in_deb {

// Binds the system-library check as a Python class, SysLibInDeb, derived from the given base.
// compare_info chooses the variant. With a result database, it calls is_change_syslib, which runs
// the recorded-row query and appends each flagged package to the change_syslib_debs list found on
// self. Without one, it calls no_db_syslib, which checks the filtered package files live. Both
// variants report through a PyVerdictHost wrapped around the same Python object, using the host's
// uname machine name.
void is_change_syslib(py::object self)
{
    PyVerdictHost host(self);
    py::object debs = self.attr("change_syslib_debs");
    // The callback runs once per finding, before that finding's status record, and appends the
    // package to the list as a Python str.
    linkage_verdict::is_change_syslib(host, machine_name(), [&](const std::string &package) {
        debs.attr("append")(py_text(package));
    });
}

void no_db_syslib(py::object self)
{
    PackageFiles packages = filtered_files(self);
    PyVerdictHost host(self);
    linkage_verdict::no_db_syslib(host, packages, machine_name());
}

void compare_info(py::object self)
{
    // The dispatch goes through self's attributes, so a subclass that overrides either method is
    // the one that runs.
    if (has_database(self))
        self.attr("is_change_syslib")();
    else
        self.attr("no_db_syslib")();
}

} // namespace sys_lib_in_deb

void add_sys_lib_in_deb(py::module_ &m, const py::object &base)
{
    namespace c = sys_lib_in_deb;
    pyglue::ClassBuilder b(m, "SysLibInDeb", py::make_tuple(base),
                           "Packages that install shared libraries at the system's library "
                           "paths.");
    py::handle cls = b.cls();
    // These are class attributes. The two lists are one shared object for every instance that does
    // not rebind them.
    b.attr("name", py::str("is_change_syslib"))
        .attr("description", py_text("软件包内置系统库检测"))
        .attr("status", py::list())
        .attr("change_syslib_debs", py::list())
        .init([cls](py::object self, py::args args, py::kwargs kwargs) {
            // All positional and keyword arguments reach the base initialiser unchanged, with cls
            // as the starting class.
            forward_init(cls, self, args, kwargs);
        }, py::doc("Passes every argument to BaseCompare."))
        .def("is_change_syslib", &c::is_change_syslib,
             py::doc("Finds the recorded ELF files at system library paths."))
        .def("no_db_syslib", &c::no_db_syslib,
             py::doc("Finds the package files at system library paths, without a result "
                     "database."))
        .def("compare_info", &c::compare_info, py::doc("Runs the variant the database selects."))
        .finish();
}

} // namespace waypost::linkage_verdict::glue
