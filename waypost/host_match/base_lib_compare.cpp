// BaseLibCompare: after the upgrade, compares the versions of glibc (libc6) and Qt (libqt5gui5) now
// with those SysInfo recorded in SYSINFO; a changed version (or a missing package) is a finding
// named for the library.
#include "waypost/core/pyglue.hpp"
#include "waypost/core/qt_package.hpp"
#include "waypost/host_match/classes.hpp"

#include <string>

namespace waypost::host_match {

namespace {

const char *const QUERY = "SELECT field, value FROM SYSINFO where field='{}'";
const char *const PROBLEM = "系统基础库版本变更";

// Set at import: the module, whose `get_package_version` is looked up at call time, and the class,
// which the constructor names for super().
py::object g_module;
py::object g_class;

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

} // namespace

void add_base_lib_compare(py::module_ &m, const py::object &base_compare)
{
    g_module = m;
    py::module_::import("atexit").attr("register")(py::cpp_function([] {
        g_module = py::object();
        g_class = py::object();
    }));
    g_class = pyglue::ClassBuilder(m, "BaseLibCompare", py::make_tuple(base_compare),
                                   "BaseLibCompare(*args, **kwargs)\n\n"
                                   "After the upgrade: glibc and Qt versions against those recorded "
                                   "in SYSINFO.")
                  .attr("name", py::str("base_lib_info"))
                  .attr("description", py::str("升级前后系统库版本比较（glibc，qt）"))
                  .attr("status", py::list())
                  .init(&construct, "Passes every argument to the comparer base.")
                  .def("compare_info", &compare_info,
                       "compare_info() -> None\n\n"
                       "Appends a finding for glibc, then for Qt, when its version changed.")
                  .finish();
}

} // namespace waypost::host_match
