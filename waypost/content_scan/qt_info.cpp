// QtInfo and QtStatusEnum: where a package that carries its own Qt core library or Qt plug-ins is
// not self-contained (QTINFO, kinds "1", "2", "3"). The Qt steps it shares with the Qt comparer
// live in qt_conf.hpp and qt_glue.hpp.
#include "waypost/core/process.hpp"
#include "waypost/core/pyglue.hpp"
#include "waypost/core/qt_package.hpp"
#include "waypost/core/text.hpp"
#include "waypost/host_tools/host_queries.hpp"

#include "waypost/content_scan/classes.hpp"
#include "waypost/content_scan/qt_conf.hpp"
#include "waypost/content_scan/qt_glue.hpp"

#include <sys/utsname.h>

#include <vector>

namespace waypost::content_scan {

namespace {

const char *const TABLE = R"(
        CREATE TABLE QTINFO(
        deb TEXT NOT NULL,
        debname TEXT NOT NULL,
        file TEXT NOT NULL,
        lack_file TEXT NOT NULL,
        info TEXT NOT NULL,
        type TEXT NOT NULL);
        )";

const char *const INSERT =
    "INSERT INTO QTINFO (deb, debname, file, lack_file, info, type)VALUES(?,?,?,?,?,?)";

py::object &status_enum()
{
    static py::object e;
    return e;
}

// A command on one of a package's files (objdump, file): within the time limit, ended by an
// interrupt too. A time-out raises (RuntimeError), so the file is logged and skipped as one that
// cannot be read.
ProcessResult run(const std::vector<std::string> &argv)
{
    ProcessOptions opts;
    bound(opts, {FILE_COMMAND_TIME_LIMIT, pyglue::check_signals});
    // Waiting touches no Python object; the checkpoint takes the GIL back.
    py::gil_scoped_release unlocked;
    return run_process(argv, opts);
}

namespace qt_info {

void construct(py::object self, py::args args, py::kwargs kwargs)
{
    super_of(module_ref().attr("QtInfo"), self).attr("__init__")(*args, **kwargs);
    self.attr("deb_info") = py::dict();
    self.attr("deb_base_file") = py::dict();
    struct utsname u;
    ::uname(&u);
    self.attr("sys_qt5core_path") =
        py::str("/usr/lib/{}-linux-gnu/libQt5Core.so.5").format(std::string(u.machine));
    self.attr("sys_qt5core_version") = py::str("");
}

py::object parse_qt_plugins_lib(py::object, py::object lib)
{
    ProcessResult r = run({"objdump", "-p", fs_of(lib)});
    if (!r.exited || r.status != 0)
        return py::none();
    std::string out = text_of(pyglue::decode(r.out, "utf-8")); // undecodable: the error goes on
    return qtconf::glue::needs_dict(lib, qtconf::read_needs(splitlines(out), false));
}

py::object parse_qt_version(py::object, py::object qt5core_path)
{
    // The path is the pipeline's one argument ("$1"): never part of the command text.
    ProcessResult r = run({"/bin/sh", "-c", "objdump -p \"$1\" | grep \"^\\w\" | grep \" 0x00 \"",
                           "sh", fs_of(qt5core_path)});
    return qtconf::glue::version_or_none(splitlines(text_of(pyglue::decode(r.out, "utf-8"))));
}

py::object parse_qt_conf(py::object self, py::object qt_conf)
{
    std::string path = fs_of(qt_conf);
    ProcessResult r = run({"file", "-b", "--mime-encoding", path});
    std::string encoding = r.out;
    if (!encoding.empty() && encoding.back() == '\n')
        encoding.pop_back();
    // The regular-file reader: a FIFO named qt.conf is an error, never a wait for a writer.
    std::string bytes = waypost::host_tools::read_file(path);
    // Unknown encodings and undecodable bytes raise here (LookupError, UnicodeDecodeError).
    py::str text = pyglue::decode_text(bytes, encoding.c_str());
    std::vector<std::string> lines;
    for (auto line : text.attr("splitlines")())
        lines.push_back(text_of(line));
    (void)self;
    return qtconf::glue::conf_answer(qt_conf, lines, qtconf::exists, status_enum());
}

// `path`: the file's name as the file system has it; the log line carries it escaped.
void log_skip(const py::object &self, const std::string &path, py::error_already_set &e)
{
    py::object log = self.attr("log");
    if (!log.is_none())
        log.attr("error")(py::str("QtInfo: {}: {}").format(pyglue::name_text(path),
                                                            py::repr(e.value())));
}

void insert(const py::object &self, const py::object &deb, const py::object &file,
            const py::object &lack, const py::object &info, const char *kind)
{
    py::object name = py::dict(self.attr("deb_name"))[deb];
    self.attr("database").attr("insert")(INSERT,
                                         py::make_tuple(deb, name, file, lack, info, kind));
}

void collect_qt_conf(py::object self)
{
    // Pass 1: index.
    py::dict deb_info = self.attr("deb_info"), deb_base_file = self.attr("deb_base_file");
    for (auto item : py::dict(self.attr("deb_dict")))
        qtconf::glue::remember(deb_info, deb_base_file, item.first,
                               py::reinterpret_borrow<py::object>(item.second));
    qtconf::glue::Sorted sorted = qtconf::glue::sort_packages(deb_info);

    // Pass 2: plug-in files of packages without qt.conf.
    for (auto deb : sorted.without_qtconf) {
        for (auto path : deb_info[deb]) {
            if (!qtconf::is_plugin_path(text_of(path)))
                continue;
            std::vector<std::string> parts;
            std::string version;
            try {
                py::object r = self.attr("parse_qt_plugins_lib")(path);
                if (r.is_none())
                    continue;
                std::string core = text_of(r[py::str("qt5core")]);
                auto pieces = split(core, "Qt_");
                if (core.empty() || pieces.size() < 2)
                    continue; // needs no core version: nothing to compare
                version = pieces[1];
                parts = split(text_of(qt_gui_version(module_ref().attr("get_package_version"))), "+");
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception))
                    throw;
                log_skip(self, fs_of(path), e);
                continue;
            }
            bool same = false;
            for (const auto &part : parts)
                same = same || part == version;
            if (same)
                continue;
            insert(self, py::reinterpret_borrow<py::object>(deb), py::str(""), py::str(""),
                   py_text(qtconf::PLUGINS_WITHOUT_CONF), "1");
            break;
        }
    }

    // Pass 3: packages with qt.conf.
    py::object sys_version = self.attr("sys_qt5core_version");
    for (auto item : sorted.qtconf) {
        py::object deb = py::reinterpret_borrow<py::object>(item.first);
        std::string conf = fs_of(item.second);
        if (!qtconf::exists(conf))
            continue;
        auto read = qtconf::glue::answer_or_skip(
            self, "parse_qt_conf", py::reinterpret_borrow<py::object>(item.second),
            [&](py::error_already_set &e) { log_skip(self, conf, e); });
        if (!read)
            continue;
        py::object answer = *read;
        if (PyUnicode_Check(answer.ptr())) {
            py::list base_names = deb_base_file[deb];
            // A library objdump cannot read (None) is passed over.
            qtconf::glue::probe_plugin_libs(
                self, fs_of(answer), fs_text,
                [&](const std::string &lib, py::error_already_set &e) { log_skip(self, lib, e); },
                [&](const py::object &r) {
                    for (auto name : r[py::str("require_from")]) {
                        if (base_names.contains(name) ||
                            py::object(r[py::str("qt5core")]).equal(sys_version))
                            continue;
                        // A plug-in found on disk may have any name: the row holds it escaped.
                        py::object file = pyglue::name_text_of(r[py::str("lib")]);
                        insert(self, deb, file, py::reinterpret_borrow<py::object>(name),
                               py::str("{} 缺失 {}").format(file, name), "2");
                    }
                });
        } else if (!answer.is(status_enum().attr("NOTHING")) && sorted.qtcore.contains(deb) &&
                   !py::object(sorted.qtcore[deb]).equal(sys_version)) {
            insert(self, deb, py::str(""), py::str(""), answer.attr("value"), "3");
        }
    }
}

void collect_info(py::object self) { self.attr("collect_qt_conf")(); }

} // namespace qt_info

} // namespace

void add_qt_status_enum(py::module_ &m)
{
    qtconf::glue::add_status_enum(m, py::module_::import("enum").attr("Enum"), status_enum());
}

void add_qt_info(py::module_ &m, const py::object &base)
{
    namespace qi = qt_info;
    pyglue::ClassBuilder(m, "QtInfo", py::make_tuple(base),
                         "QtInfo(*args, **kwargs)\n\nRecords where a package's own Qt is not "
                         "self-contained.")
        .attr("name", py::str("qtinfo"))
        .attr("description", py_text("收集QT自包含不规范问题"))
        .attr("table", py::str(TABLE))
        .init(&qi::construct)
        .def("collect_info", &qi::collect_info, "collect_info()\n\nRuns collect_qt_conf().")
        .def("collect_qt_conf", &qi::collect_qt_conf,
             "collect_qt_conf()\n\nWrites the QTINFO rows of kinds 1, 2 and 3.")
        .def("parse_qt_plugins_lib", &qi::parse_qt_plugins_lib, py::arg("lib"),
             "parse_qt_plugins_lib(lib)\n\nThe libQt5 libraries and the Qt core version that a "
             "library needs, or None.")
        .def("parse_qt_version", &qi::parse_qt_version, py::arg("qt5core_path"),
             "parse_qt_version(qt5core_path)\n\nThe last version a libQt5Core defines, or None.")
        .def("parse_qt_conf", &qi::parse_qt_conf, py::arg("qt_conf"),
             "parse_qt_conf(qt_conf)\n\nThe plug-in directory a qt.conf gives, or a QtStatusEnum "
             "member.")
        .finish();
}

} // namespace waypost::content_scan
