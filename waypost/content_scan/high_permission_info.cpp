// HighPermissionInfo: writes the shared high-permission map to HPERMISSIONINFO, one row per
// package with its paths joined by line feeds, as the map stands when it runs.
#include "waypost/core/pyglue.hpp"

#include "waypost/content_scan/classes.hpp"

namespace waypost::content_scan {

namespace {

const char *const TABLE = R"(
        CREATE TABLE HPERMISSIONINFO(
        debname TEXT NOT NULL,
        file TEXT NOT NULL);
        )";

namespace high_permission_info {

void insert_into_db(py::object self)
{
    py::object db = self.attr("database");
    py::str line_feed("\n");
    for (auto item : py::dict(self.attr("High_permission_file")))
        db.attr("insert")("INSERT INTO HPERMISSIONINFO (debname, file) VALUES (?, ?)",
                          py::make_tuple(item.first, line_feed.attr("join")(item.second)));
}

void collect_info(py::object self) { self.attr("insert_into_db")(); }

} // namespace high_permission_info

} // namespace

void add_high_permission_info(py::module_ &m, const py::object &base)
{
    pyglue::ClassBuilder(m, "HighPermissionInfo", py::make_tuple(base),
                         "HighPermissionInfo(*args, **kwargs)\n\n"
                         "Writes the files the other collectors could not read.")
        .attr("name", py::str("highpermissioninfo"))
        .attr("description", py_text("收集高权限文件"))
        .attr("table", py::str(TABLE))
        .def("insert_into_db", &high_permission_info::insert_into_db,
             "insert_into_db()\n\nOne HPERMISSIONINFO row per package of High_permission_file.")
        .def("collect_info", &high_permission_info::collect_info,
             "collect_info()\n\nRuns insert_into_db().")
        .finish();
}

} // namespace waypost::content_scan
