// DbusInfo: one DBUSINFO row per ".conf" file of the D-Bus configuration tree, written after the
// whole walk. A file that cannot be recorded (a dangling link, no read right, a FIFO or device,
// text that is not UTF-8) is logged with its reason and passed over; the others are all written.
#include "waypost/core/pyglue.hpp"
#include "waypost/platform_scan/classes.hpp"
#include "waypost/platform_scan/system_facts.hpp"

#include <string>

namespace waypost::platform_scan {

namespace {

const char *const TABLE = "\n    CREATE TABLE DBUSINFO(\n    dbusname    TEXT    NOT NULL,\n"
                          "    filepath    TEXT    NOT NULL,\n    information TEXT    NOT NULL);";
const char *const INSERT =
    "INSERT INTO DBUSINFO (dbusname, filepath, information) VALUES (?, ?, ?)";

py::object g_class;

// The walk keeps only names and texts that are valid UTF-8, so strict decoding cannot fail.
py::str text(const std::string &utf8) { return pyglue::decode(utf8, "utf-8"); }

// A path as the file system names it (os.fspath, then os.fsencode); only text paths, as the rows
// are text.
std::string root_bytes(py::object root_dir)
{
    PyObject *p = PyOS_FSPath(root_dir.ptr());
    if (!p)
        throw py::error_already_set();
    py::object path = py::reinterpret_steal<py::object>(p);
    if (!PyUnicode_Check(path.ptr()))
        throw py::type_error("root_dir must be a text path, not " +
                             std::string(Py_TYPE(path.ptr())->tp_name));
    PyObject *b = PyUnicode_EncodeFSDefault(path.ptr());
    if (!b)
        throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(b);
}

namespace dbus_info {

void construct(py::object self, py::args args, py::kwargs kwargs)
{
    py::module_::import("builtins").attr("super")(g_class, self).attr("__init__")(*args, **kwargs);
}

void collect_info(py::object self, py::object root_dir)
{
    std::string root = root_bytes(root_dir);
    ConfWalk walk;
    {
        // The walk and the reads touch no Python object.
        py::gil_scoped_release unlocked;
        walk = walk_conf_files(root);
    }
    py::object log = self.attr("log");
    for (const auto &s : walk.skipped) {
        PyObject *p =
            PyUnicode_DecodeFSDefaultAndSize(s.path.data(), static_cast<Py_ssize_t>(s.path.size()));
        if (!p)
            throw py::error_already_set();
        log.attr("error")(py::str("Skipping file {}: {}")
                              .format(py::reinterpret_steal<py::str>(p), py::str(s.reason)));
    }
    py::object database = self.attr("database");
    for (const auto &f : walk.files)
        database.attr("insert")(py::str(INSERT),
                                py::make_tuple(text(f.name), text(f.path), text(f.text)));
}

} // namespace dbus_info

} // namespace

void add_dbus_info(py::module_ &m, py::object base_collect)
{
    py::module_::import("atexit").attr("register")(
        py::cpp_function([] { g_class = py::object(); }));
    g_class = pyglue::ClassBuilder(m, "DbusInfo", py::make_tuple(base_collect),
                                   "DbusInfo(*args, **kwargs)\n\n"
                                   "Records the name, path and text of every D-Bus configuration "
                                   "file in DBUSINFO.")
                  .attr("name", py::str("dbusinfo"))
                  .attr("description", py::str("获取dbus列表"))
                  .attr("table", py::str(TABLE))
                  .init(&dbus_info::construct, "Passes every argument to the collector base.")
                  .def("collect_info", &dbus_info::collect_info,
                       py::arg("root_dir") = py::str(DBUS_CONF_ROOT),
                       "collect_info(root_dir=\"/etc/dbus-1\") -> None\n\n"
                       "Walks the tree and records every file whose name ends with \".conf\".")
                  .finish();
}

} // namespace waypost::platform_scan
