// ServiceInfo: every readable package file ending in ".service", with its MD5 ("-1" when it is
// gone), in SERVICEINFO; every unreadable package file goes to the shared high-permission map.
#include "waypost/core/pyglue.hpp"

#include "waypost/content_scan/classes.hpp"
#include "waypost/content_scan/file_facts.hpp"
#include "waypost/core/text.hpp"

#include <sys/stat.h>

namespace waypost::content_scan {

namespace {

// The schema passed as the class's table attribute: one row per service file, holding the package
// key, the path and the MD5 value.
const char *const TABLE = R"(
        CREATE TABLE SERVICEINFO(
        debname TEXT NOT NULL,
        file TEXT NOT NULL,
        md5 TEXT NOT NULL);
        )";

namespace service_info {

// Walks deb_dict, iterating each value as the paths of its package key, and inserts one row per
// readable path whose text ends in ".service".
void collect_service_file(py::object self)
{
    py::object db = self.attr("database");
    for (auto item : py::dict(self.attr("deb_dict"))) {
        for (auto path : item.second) {
            std::string fs = fs_of(path);
            // Readability is tested before the suffix, so an unreadable file of any kind goes to
            // the high-permission record, not only service files.
            if (!file_facts::readable(fs)) {
                add_high_permission(self, item.first, path);
                continue;
            }
            if (!ends_with(text_of(path), ".service"))
                continue;
            struct stat st {};
            // stat follows links, so a path that fails stat (gone, or a dangling link) gets -1 and
            // init_md5sum is not called for it.
            py::object md5 = ::stat(fs.c_str(), &st) == 0 ? self.attr("init_md5sum")(path)
                                                            : py::object(py::int_(-1));
            db.attr("insert")("INSERT INTO SERVICEINFO (debname, file, md5) VALUES (?,?,?)",
                              py::make_tuple(item.first, path, md5));
        }
    }
}

// Calls through the attribute, so a subclass override of collect_service_file is the one that
// runs.
void collect_info(py::object self) { self.attr("collect_service_file")(); }

} // namespace service_info

} // namespace

// Builds the Python class ServiceInfo on base, with name, description and table as class
// attributes and both methods bound as instance methods.
void add_service_info(py::module_ &m, const py::object &base)
{
    pyglue::ClassBuilder(m, "ServiceInfo", py::make_tuple(base),
                         "ServiceInfo(*args, **kwargs)\n\n"
                         "Records the packages' systemd service files with their MD5.")
        .attr("name", py::str("serviceinfo"))
        .attr("description", py_text("收集系统包内service文件"))
        .attr("table", py::str(TABLE))
        .def("collect_service_file", &service_info::collect_service_file,
             "collect_service_file()\n\nOne SERVICEINFO row per readable service file; unreadable "
             "files go to High_permission_file.")
        .def("collect_info", &service_info::collect_info,
             "collect_info()\n\nRuns collect_service_file().")
        .finish();
}

} // namespace waypost::content_scan
