// ShellInfo: every readable package file that the check base calls a shell script, in SHELLINFO;
// every unreadable package file goes to the shared high-permission map.
#include "waypost/core/pyglue.hpp"

#include "waypost/content_scan/classes.hpp"
#include "waypost/content_scan/file_facts.hpp"

namespace waypost::content_scan {

namespace {

// Only two columns: no checksum is recorded for a shell script.
const char *const TABLE = R"(
        CREATE TABLE SHELLINFO(
        debname TEXT NOT NULL,
        file TEXT NOT NULL);
        )";

namespace shell_info {

// The same walk as the service scan, but a file is kept when the base's is_shell(path) says so,
// not by its suffix; collect_info calls this under the name collect_service_file.
void collect_service_file(py::object self)
{
    py::object db = self.attr("database");
    // Looked up once, outside the loop; each call's result is judged by its Python truth value.
    py::object is_shell = self.attr("is_shell");
    for (auto item : py::dict(self.attr("deb_dict"))) {
        for (auto path : item.second) {
            // Checked first, so an unreadable file goes to the high-permission record before
            // is_shell is ever asked about it.
            if (!file_facts::readable(fs_of(path))) {
                add_high_permission(self, item.first, path);
                continue;
            }
            if (!py::bool_(is_shell(path)))
                continue;
            db.attr("insert")("INSERT INTO SHELLINFO (debname, file) VALUES (?,?)",
                              py::make_tuple(item.first, path));
        }
    }
}

// Calls through the attribute, so an override of collect_service_file is what runs.
void collect_info(py::object self) { self.attr("collect_service_file")(); }

} // namespace shell_info

} // namespace

void add_shell_info(py::module_ &m, const py::object &base)
{
    pyglue::ClassBuilder(m, "ShellInfo", py::make_tuple(base),
                         "ShellInfo(*args, **kwargs)\n\nRecords the packages' shell scripts.")
        .attr("name", py::str("shellinfo"))
        .attr("description", py_text("收集系统包内shell文件"))
        .attr("table", py::str(TABLE))
        .def("collect_service_file", &shell_info::collect_service_file,
             "collect_service_file()\n\nOne SHELLINFO row per readable shell script; unreadable "
             "files go to High_permission_file.")
        .def("collect_info", &shell_info::collect_info,
             "collect_info()\n\nRuns collect_service_file().")
        .finish();
}

} // namespace waypost::content_scan
