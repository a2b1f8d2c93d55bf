// DbusUnderControl: files whose recorded D-Bus names (DBUSLISTINFO) include services the system
// restricts (Kinfold.needs_tables.dbus_list_set). Judged on the record alone; no file is opened.
#include "waypost/content_verdict/glue.hpp"

namespace waypost::content_verdict {

namespace dbus_under_control {

// Judges each row by its recorded dbus text alone. The names, one per line and stripped, are
// intersected with the module's restricted set. A non-empty intersection becomes one finding
// naming the file and the matching services.
void compare_dbus_under_control(py::object self)
{
    py::str sql("SELECT debname,file,dbus,flag FROM DBUSLISTINFO");
    py::object rows = self.attr("database").attr("select_all")(sql);
    // Read from the module attribute on each call, so it reflects dbus_list_set as it is at that
    // moment.
    py::object restricted = module_attr("dbus_list_set");
    for (auto row : rows) {
        // The flag value selected in each row is not read.
        py::tuple v = values_of(row, 4);
        py::set names;
        // Repeated names collapse into one entry of the set.
        for (auto line : v[2].attr("splitlines")())
            names.add(line.attr("strip")());
        py::object under = names.attr("intersection")(restricted);
        if (py::len(under) == 0)
            continue;
        // The intersection is a set, so the order of the names in the detail text is not fixed.
        py::str detail = py_text("涉及文件 {}： 调用服务 {}")
                             .format(v[1], py::str("\n").attr("join")(under));
        append_status(self, v[0], py_text("文件内调用受限dbus服务"), detail);
    }
}

// Unlike the conf comparer, a finding here adds nothing to return_deb_set.
void compare_info(py::object self) { guarded_compare(self, "compare_dbus_under_control"); }

} // namespace dbus_under_control

void add_dbus_under_control(py::module_ &m, const py::object &base)
{
    namespace c = dbus_under_control;
    pyglue::ClassBuilder b(m, "DbusUnderControl", py::make_tuple(base),
                           "DbusUnderControl(*args, **kwargs)\n\n"
                           "Reports files that name restricted D-Bus services.");
    py::handle cls = b.cls();
    b.attr("name", py::str("dbus-under-conrol-compare"))
        .attr("description", py_text("elf文件调用管控Dbus服务检测"))
        .attr("status", py::list())
        .init([cls](py::object self, py::args args, py::kwargs kwargs) {
            forward_init(cls, self, args, kwargs);
        }, py::doc("Passes every argument to BaseCompare."))
        .def("compare_dbus_under_control", &c::compare_dbus_under_control,
             py::doc("compare_dbus_under_control()\n\nOne finding per DBUSLISTINFO row naming "
                     "restricted services."))
        .def("compare_info", &c::compare_info,
             py::doc("compare_info()\n\nRuns compare_dbus_under_control() with a database and "
                     "without deb_json_dict."))
        .finish();
}

} // namespace waypost::content_verdict
