// SystemdStrongDependInfo: the names that each service unit under /lib/systemd/system lists in
// its Requires*, Requisite* and BindsTo lines, in SYSTEMDSTRONGDEPENDINFO. A unit that is gone,
// unreadable or not text is logged and skipped; lines without "=" are passed over as systemd does.
#include "waypost/core/pyglue.hpp"

#include "waypost/content_scan/classes.hpp"
#include "waypost/content_scan/file_facts.hpp"
#include "waypost/core/errors.hpp"
#include "waypost/core/text.hpp"
#include "waypost/host_tools/host_queries.hpp"

#include <cstring>

namespace waypost::content_scan {

namespace {

const char *const TABLE = R"(
        CREATE TABLE SYSTEMDSTRONGDEPENDINFO(
        debname TEXT NOT NULL,
        file TEXT NOT NULL,
        systemd TEXT NOT NULL);
        )";

namespace systemd_strong_depend_info {

// Returns the unit's strong-dependency names as a list of str, or None when the file cannot be
// read or decoded, or names nothing; collect_info skips every None.
py::object parse_service_field(py::object self, py::object service_file)
{
    std::string fs = fs_of(service_file);
    std::string bytes;
    try {
        // Only an OsError from the read is caught; it is logged with its errno text and the unit
        // skipped, while any other exception propagates.
        bytes = host_tools::read_file(fs);
    } catch (const OsError &e) {
        self.attr("log").attr("error")(
            py::str("跳过服务文件 {}: {}").format(service_file, py::str(std::strerror(e.err()))));
        return py::none();
    }
    // Decoded as a text-mode file is: strictly, with line ends unified.
    std::string text;
    try {
        text = text_of(pyglue::decode_text(bytes));
    } catch (py::error_already_set &e) {
        // Only decoding failures (UnicodeError and its subclasses) are logged and skipped; any
        // other Python error is rethrown.
        if (!e.matches(PyExc_UnicodeError))
            throw;
        self.attr("log").attr("error")(
            py::str("跳过服务文件 {}: {}").format(service_file, py::str(e.value())));
        return py::none();
    }
    auto names = file_facts::strong_dependency_names(text);
    // An empty result gives None rather than an empty list, so the caller has just one case to
    // skip.
    if (names.empty())
        return py::none();
    return py_text_list(names);
}

void collect_info(py::object self)
{
    py::object db = self.attr("database");
    py::object parse = self.attr("parse_service_field");
    for (auto item : py::dict(self.attr("deb_dict"))) {
        for (auto path : item.second) {
            std::string p = text_of(path);
            // Only paths that start with /lib/systemd/system and end in .service are parsed; any
            // other package file is passed over without a log line.
            if (!starts_with(p, "/lib/systemd/system") || !ends_with(p, ".service"))
                continue;
            // Calls through the attribute, so an override of parse_service_field is used; a None
            // or empty result adds no row.
            py::object names = parse(path);
            if (!py::bool_(names))
                continue;
            // The names go into one systemd column joined by newlines: ["a.service", "b.target"]
            // is stored as "a.service\nb.target".
            db.attr("insert")(
                "INSERT INTO SYSTEMDSTRONGDEPENDINFO (debname,file,systemd) VALUES (?,?,?)",
                py::make_tuple(item.first, path, py::str("\n").attr("join")(names)));
        }
    }
}

} // namespace systemd_strong_depend_info

} // namespace

// parse_service_field is bound with the keyword service_file, so Python callers may also pass the
// path by name.
void add_systemd_strong_depend_info(py::module_ &m, const py::object &base)
{
    pyglue::ClassBuilder(m, "SystemdStrongDependInfo", py::make_tuple(base),
                         "SystemdStrongDependInfo(*args, **kwargs)\n\n"
                         "Records the strong dependencies of the packages' service units.")
        .attr("name", py::str("SystemdStrongDependInfo"))
        .attr("description", py_text("收集系统包内systemd服务文件的强依赖项"))
        .attr("table", py::str(TABLE))
        .def("parse_service_field", &systemd_strong_depend_info::parse_service_field,
             py::arg("service_file"),
             "parse_service_field(service_file)\n\nThe distinct names of the unit's "
             "strong-dependency lines, or None.")
        .def("collect_info", &systemd_strong_depend_info::collect_info,
             "collect_info()\n\nOne SYSTEMDSTRONGDEPENDINFO row per unit that names any.")
        .finish();
}

} // namespace waypost::content_scan
