// Log: sets up the root logger of a run, a file handler on a time-stamped log file in the result
// directory and a console handler, one record format; the directory, the time stamp and the
// opening of the log file are native.
#include <pybind11/pybind11.h>

#include "waypost/core/new_file.hpp"
#include "waypost/core/pyglue.hpp"
#include "waypost/journal/classes.hpp"
#include "waypost/core/text.hpp"
#include "waypost/core/run_files.hpp"

#include <string>

namespace py = pybind11;

namespace waypost::journal {

constexpr const char *RECORD_FORMAT =
    "[%(asctime)s][%(levelname)s][%(filename)s:%(lineno)d][%(module)s:%(funcName)s]:%(message)s";

// "%Y_%m_%d_%T" of the local time now: 2024_03_05_14:07:09.
std::string time_stamp() { return waypost::local_time_text("%Y_%m_%d_%T"); }

namespace {

using waypost::pyglue::ClassBuilder;

using waypost::pyglue::fs_path;

namespace log_class {

// The log file for appending as a text stream: created new and private (0600), or, when a
// construction earlier in the same second made it, that file of this account's own; a link or
// anyone else's file at the name is refused.
py::object open_log(const std::string &file)
{
    int fd = -1;
    {
        py::gil_scoped_release unlocked;
        fd = waypost::open_own_for_append(file, waypost::run_files::PRIVATE_FILE);
    }
    return py::module_::import("io").attr("open")(fd, "a", py::arg("encoding") = "utf-8");
}

// The steps keep their order: the level is set before anything is created (a refused level leaves
// no directory or file), and the handlers join the root logger only once both exist.
void construct(const py::module_ &m, py::object self, py::object level)
{
    py::module_ logging = py::module_::import("logging");
    py::object path = m.attr("result_path");
    self.attr("path") = path;
    if (level.is_none())
        level = logging.attr("INFO");
    py::object root = logging.attr("getLogger")();
    self.attr("logger") = root;
    root.attr("setLevel")(level);

    std::string stamp = waypost::journal::time_stamp();
    std::string dir = fs_path(path);
    if (!waypost::run_files::path_exists(dir))
        waypost::run_files::make_dirs(dir, waypost::run_files::PRIVATE_FOLDER);
    py::object log_name = path + py::str("/tavro-waypost." + stamp + ".log");
    self.attr("log_name") = log_name;

    // The handler opens its file through open_log, here and whenever it opens it again after a
    // close: never through a link someone planted at the name.
    py::object fh = logging.attr("FileHandler")(log_name, py::arg("mode") = "a",
                                                py::arg("encoding") = "utf-8",
                                                py::arg("delay") = true);
    std::string file = fs_path(log_name);
    fh.attr("_open") = py::cpp_function([file]() { return open_log(file); });
    fh.attr("stream") = fh.attr("_open")();
    fh.attr("setLevel")(level);
    py::object ch = logging.attr("StreamHandler")();
    ch.attr("setLevel")(level);
    py::object formatter = logging.attr("Formatter")(waypost::journal::RECORD_FORMAT);
    fh.attr("setFormatter")(formatter);
    ch.attr("setFormatter")(formatter);
    root.attr("addHandler")(fh);
    root.attr("addHandler")(ch);
    // Closing leaves both on the root logger: the file handler reopens its file (append) on the
    // next record, the console handler keeps writing to standard error.
    fh.attr("close")();
    ch.attr("close")();
}

py::object getlog(py::object self) { return self.attr("logger"); }

} // namespace log_class

} // namespace

void add_log(py::module_ &m)
{
    ClassBuilder(m, "Log", py::tuple(), "Sets up the root logger of a run: a log file in the result "
                                        "directory and the console, one record format.")
        .init([m](py::object self, py::object level) { log_class::construct(m, self, level); },
              py::arg("level") = py::none())
        .def("getlog", &log_class::getlog, py::doc("getlog()\n\nThe configured root logger."))
        .finish();
}

} // namespace waypost::journal
