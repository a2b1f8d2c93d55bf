// Waypost.host_match: BaseLibCompare, after the upgrade, tells whether glibc (libc6) or Qt
// (libqt5gui5) changed version since SysInfo recorded them in SYSINFO. Its findings name the
// library, not an application: no package set is touched, no line logged for a finding, no table
// written.
#include "waypost/core/pyglue.hpp"
#include "waypost/core/qt_package.hpp"

#include <string>

namespace py = pybind11;

namespace {

using waypost::pyglue::ClassBuilder;

const char *const QUERY = "SELECT field, value FROM SYSINFO where field='{}'";
const char *const PROBLEM = "系统基础库版本变更";

py::object g_module;
py::object g_class;

namespace base_lib_compare {

void construct(py::object self, py::args args, py::kwargs kwargs)
{
    py::module_::import("builtins").attr("super")(g_class, self).attr("__init__")(*args, **kwargs);
}

// One library: a finding when the recorded value differs from the current version as text (an
// upgrade, a downgrade and a removal alike). Without a recorded row there is nothing to compare
// with: an error line names the missing field and the library is passed over.
void compare_one(py::object self, const char *field, const char *label, py::object row,
                 py::object current)
{
    if (row.is_none()) {
        self.attr("log").attr("error")(py::str(std::string("SYSINFO 中没有 ") + field +
                                               " 记录，无法比较 " + label + " 的版本"));
        return;
    }
    py::object recorded = row[py::int_(1)];
    if (recorded.not_equal(current))
        self.attr("status").attr("append")(py::make_tuple(
            py::str(label), py::str(PROBLEM), py::str("{} -> {}").format(recorded, current)));
}

void compare_info(py::object self)
{
    py::object database = self.attr("database");
    if (database.is_none())
        return;
    // Qt's row is asked first; the glibc finding still comes first.
    py::str query(QUERY);
    py::object qt_row = database.attr("select_one")(query.format("Qt"));
    py::object glibc_row = database.attr("select_one")(query.format("Glibc"));
    py::object version_of = g_module.attr("get_package_version");
    py::object glibc = version_of("libc6");
    py::object qt = waypost::qt_gui_version(version_of);
    compare_one(self, "Glibc", "libc6", glibc_row, glibc);
    compare_one(self, "Qt", "qt", qt_row, qt);
}

} // namespace base_lib_compare

} // namespace

PYBIND11_MODULE(host_match, m)
{
    waypost::pyglue::register_error_mapping(m);

    py::object base_compare = waypost::pyglue::import_sibling(m, "probe_base", "BaseCompare");
    m.attr("BaseCompare") = base_compare;
    m.attr("get_package_version") =
        waypost::pyglue::import_sibling(m, "host_tools", "get_package_version");
    g_module = m;
    py::module_::import("atexit").attr("register")(py::cpp_function([] {
        g_module = py::object();
        g_class = py::object();
    }));

    py::options options;
    options.disable_function_signatures();
    g_class = ClassBuilder(m, "BaseLibCompare", py::make_tuple(base_compare),
                           "BaseLibCompare(*args, **kwargs)\n\n"
                           "After the upgrade: glibc and Qt versions against those recorded in "
                           "SYSINFO.")
                  .attr("name", py::str("base_lib_info"))
                  .attr("description", py::str("升级前后系统库版本比较（glibc，qt）"))
                  .attr("status", py::list())
                  .init(&base_lib_compare::construct, "Passes every argument to the comparer base.")
                  .def("compare_info", &base_lib_compare::compare_info,
                       "compare_info() -> None\n\n"
                       "Appends a finding for glibc, then for Qt, when its version changed.")
                  .finish();
}
