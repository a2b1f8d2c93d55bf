// QtStatusEnum and QtInDebCompare: packages whose Qt plug-ins, qt.conf plug-in directories or own
// Qt core no longer fit the system's Qt, judged from DEBINFO and QTINFO or, without a database,
// from the packages' files as they are. The qt.conf rules are the collector's (qt_conf.hpp).
// Package paths only ever reach the shell as quoted words, and one odd file (an unreadable or
// undecodable qt.conf, a probe whose output is not UTF-8) is logged and passed over.
#include "waypost/core/process.hpp"
#include "waypost/core/qt_package.hpp"
#include "waypost/core/text.hpp"
#include "waypost/host_tools/desktop_glue.hpp"

#include "waypost/content_scan/qt_conf.hpp"
#include "waypost/linkage_verdict/classes.hpp"
#include "waypost/linkage_verdict/glue.hpp"


#include <vector>

namespace waypost::linkage_verdict::glue {

namespace {

namespace dg = waypost::desktop_glue;

const char *const PROBLEM = "qt自包含不规范";
const char *const DB_PLUGIN_DETAIL =
    "存在QT插件文件，未发现对应配置文件，可能会存在使用系统不同版本QT插件影响运行";
const char *const NO_DB_PLUGIN_DETAIL =
    "存在QT插件文件，未发现对应位置文件，可能会存在使用系统不同版本QT插件影响运行";

py::object &status_enum()
{
    static py::object e;
    return e;
}

ProcessResult run_line(const std::string &command)
{
    ProcessOptions opts;
    opts.capture_stderr = false;
    // Waiting on objdump touches no Python object.
    py::gil_scoped_release unlocked;
    return run_shell(command, opts);
}

std::vector<std::string> stdout_lines(const ProcessResult &r)
{
    return splitlines(text_of(pyglue::decode(r.out, "utf-8")));
}

bool is_error(const py::error_already_set &e) { return e.matches(PyExc_Exception); }

// One file that cannot be judged: an error line with its path and the reason, then the next one.
void log_skip(const py::object &self, const py::handle &path, const py::error_already_set &e)
{
    self.attr("log").attr("error")(
        py::str("Skipping file {}: {}").format(path, py::repr(e.value())));
}

void record(const py::object &self, const py::object &deb, const char *log_format,
            const py::object &detail, bool add_return)
{
    self.attr("log").attr("info")(py::str(log_format).format(deb));
    if (add_return)
        self.attr("return_deb_set").attr("add")(deb);
    py::object name = self.attr("deb_name")[deb];
    py::object suffix = py::str(" ( {} )").format(deb);
    PyObject *sum = PyNumber_Add(name.ptr(), suffix.ptr());
    if (!sum)
        throw py::error_already_set();
    py::object label = py::reinterpret_steal<py::object>(sum);
    self.attr("status").attr("append")(py::make_tuple(label, py_text(PROBLEM), detail));
}

// The probe through the instance, or None after an error line when the file cannot be probed
// (its objdump output is not UTF-8, for one).
py::object probe(const py::object &self, const py::object &path)
{
    try {
        return self.attr("parse_qt_plugins_lib")(path);
    } catch (py::error_already_set &e) {
        if (!is_error(e))
            throw;
        log_skip(self, path, e);
        return py::none();
    }
}

struct Sorted {
    py::dict qtconf, qtcore;
    py::list without_qtconf;
};

Sorted sort_packages(const py::dict &deb_info)
{
    Sorted s;
    for (auto item : deb_info) {
        bool has_conf = false;
        for (auto path : item.second) {
            std::string base = qtconf::basename_of(text_of(path));
            if (base == "qt.conf") {
                if (!has_conf)
                    s.qtconf[item.first] = path;
                has_conf = true;
            } else if (base == "libQt5Core.so.5" && !s.qtcore.contains(item.first)) {
                s.qtcore[item.first] = path;
            }
        }
        if (!has_conf)
            s.without_qtconf.append(item.first);
    }
    return s;
}

void remember(py::dict &deb_info, py::dict &deb_base_file, py::handle deb, py::object files)
{
    if (!deb_info.contains(deb))
        deb_info[deb] = files;
    if (!deb_base_file.contains(deb)) {
        py::list names;
        for (auto path : files)
            names.append(py_text(qtconf::basename_of(text_of(path))));
        deb_base_file[deb] = names;
    }
}

bool is_plugin_path(py::handle path)
{
    std::string p = text_of(path);
    return contains(p, "/plugins/") && contains(p, ".so");
}

// The qt.conf verdict through the instance, or None after an error line when the file cannot be
// read or decoded.
py::object conf_answer(const py::object &self, const py::object &qtconf)
{
    try {
        return self.attr("parse_qt_conf")(qtconf);
    } catch (py::error_already_set &e) {
        if (!is_error(e))
            throw;
        log_skip(self, qtconf, e);
        return py::none();
    }
}

// The libraries below a qt.conf plug-in directory: (path text, probe result) for each non-link
// entry that objdump could read.
std::vector<py::object> probed_libs(const py::object &self, const py::object &dir)
{
    std::vector<std::string> found;
    qtconf::search_libs(qtconf::pathlib_text(dg::fs_bytes(dir)), found);
    std::vector<py::object> out;
    for (const auto &lib : found) {
        if (qtconf::is_symlink(lib))
            continue;
        py::object r = probe(self, dg::fs_str(lib));
        if (!r.is_none())
            out.push_back(r);
    }
    return out;
}

// The kind test: a recorded first kind equal to `kind` suppresses the finding; a package the Qt
// collector recorded nothing for is reported.
bool suppressed(const py::dict &qt_info, const py::handle &deb, const char *kind)
{
    return qt_info.contains(deb) && py::object(qt_info[deb]).equal(py::str(kind));
}

namespace qt_in_deb_compare {

void construct(py::object self, py::args args, py::kwargs kwargs)
{
    forward_init(module_attr("QtInDebCompare"), self, args, kwargs);
    self.attr("deb_info") = py::dict();
    self.attr("qt_info") = py::dict();
    self.attr("deb_base_file") = py::dict();
    self.attr("sys_qt5core_path") = py::str("/usr/lib/{}-linux-gnu/libQt5Core.so.5")
                                        .format(module_attr("platform").attr("machine")());
    self.attr("sys_qt5core_version") = py::str("");
}

py::object parse_qt_version(py::object, py::object qt5core_path)
{
    ProcessResult r = run_line("objdump -p " + shell_quote(dg::fs_bytes(qt5core_path)) +
                               " | grep \"^\\w\" | grep \" 0x00 \"");
    auto lines = stdout_lines(r);
    if (lines.empty())
        return py::none();
    auto words = split_words(lines.back());
    if (words.empty())
        return py::none();
    return py_text(words.back());
}

py::object parse_qt_plugins_lib(py::object, py::object lib)
{
    ProcessResult r = run_line("objdump -p " + shell_quote(dg::fs_bytes(lib)));
    if (!r.exited || r.status != 0)
        return py::none();
    std::string current, core;
    py::list require_from;
    for (const auto &line : stdout_lines(r)) {
        if (starts_with(strip(line), "required from")) {
            std::string name = split_words(line).back();
            size_t b = name.find_first_not_of(':'), e = name.find_last_not_of(':');
            current = b == std::string::npos ? "" : name.substr(b, e - b + 1);
            if (starts_with(current, "libQt5"))
                require_from.append(py_text(current));
        } else if (current == "libQt5Core.so.5" && !line.empty()) {
            // objdump prints no blank line inside a reference list; one would name nothing.
            auto words = split_words(line);
            if (!words.empty() && qtconf::code_points(words.back()) > qtconf::code_points(core) &&
                words.back() != "Qt_5_PRIVATE_API")
                core = words.back();
        }
    }
    py::dict result;
    result["lib"] = lib;
    result["require_from"] = require_from;
    result["qt5core"] = py_text(core);
    return result;
}

py::object parse_qt_conf(py::object self, py::object qt_conf)
{
    std::string path = dg::fs_bytes(qt_conf);
    // A folder or FIFO named qt.conf: an error, never a read that waits for a writer.
    if (auto reason = host_tools::unreadable_reason(path)) {
        PyErr_SetObject(PyExc_OSError, py::str("{}: {}").format(py::str(*reason), qt_conf).ptr());
        throw py::error_already_set();
    }
    py::object answer = dg::query_encoding(self, path);
    std::string encoding = text_of(answer);
    // The tool ends its answer with a line end, which names no part of the encoding.
    while (!encoding.empty() && (encoding.back() == '\n' || encoding.back() == '\r'))
        encoding.pop_back();
    std::string text = dg::read_text(path, py_text(encoding));
    auto lines = split(text, "\n");
    auto values = qtconf::read_values(lines);
    auto resolved = qtconf::resolve(text_of(qt_conf), values, [](const std::string &p) {
        return qtconf::exists(dg::fs_bytes(py_text(p)));
    });
    if (resolved.status == qtconf::Status::Path)
        return py_text(resolved.path);
    return status_enum().attr(qtconf::status_member(resolved.status));
}

bool is_member(const py::object &value) { return py::isinstance(value, status_enum()); }

void compare_qt_conf(py::object self)
{
    py::object db = self.attr("database");
    py::object res1 = db.attr("select_all")("SELECT deb_name, file_list FROM DEBINFO");
    py::object res2 = db.attr("select_all")("SELECT deb, type FROM QTINFO");
    py::dict deb_info = self.attr("deb_info"), deb_base_file = self.attr("deb_base_file");
    py::dict qt_info = self.attr("qt_info");
    for (auto row : res1) {
        remember(deb_info, deb_base_file, row[py::int_(0)],
                 py_text_list(splitlines(text_of(row[py::int_(1)]))));
    }
    for (auto row : res2) {
        py::object deb = row[py::int_(0)];
        if (!qt_info.contains(deb))
            qt_info[deb] = row[py::int_(1)];
    }
    Sorted s = sort_packages(deb_info);

    for (auto deb_h : s.without_qtconf) {
        py::object deb = py::reinterpret_borrow<py::object>(deb_h);
        for (auto path : deb_info[deb]) {
            if (!is_plugin_path(path))
                continue;
            py::object res = probe(self, py::reinterpret_borrow<py::object>(path));
            if (res.is_none())
                continue;
            std::string need = text_of(res[py::str("qt5core")]);
            if (starts_with(need, "Qt_"))
                need = need.substr(3);
            std::string sys = text_of(qt_gui_version(module_attr("get_package_version")));
            sys = sys.substr(0, sys.find('+'));
            if (contains(sys, need) || suppressed(qt_info, deb, "1"))
                continue;
            record(self, deb, "qt_self uncompat package add:{}", py_text(DB_PLUGIN_DETAIL), true);
            break;
        }
    }

    py::object sys_version = self.attr("sys_qt5core_version");
    for (auto item : s.qtconf) {
        py::object deb = py::reinterpret_borrow<py::object>(item.first);
        py::object conf = py::reinterpret_borrow<py::object>(item.second);
        if (!qtconf::exists(dg::fs_bytes(conf)))
            continue;
        py::object plugins = conf_answer(self, conf);
        if (plugins.is_none())
            continue;
        if (!is_member(plugins)) {
            py::list base_names = deb_base_file[deb];
            for (const auto &res : probed_libs(self, plugins)) {
                for (auto lib : res[py::str("require_from")]) {
                    if (base_names.contains(lib) || py::object(res[py::str("qt5core")]).equal(sys_version) ||
                        suppressed(qt_info, deb, "2"))
                        continue;
                    record(self, deb, "qt_conf uncompat package add:{}",
                           py::str("{} 缺失 {}").format(res[py::str("lib")], lib), false);
                }
            }
        } else if (!plugins.is(status_enum().attr("NOTHING")) && s.qtcore.contains(deb) &&
                   !suppressed(qt_info, deb, "3")) {
            record(self, deb, "qt_include uncompat package add:{}", plugins.attr("value"), true);
        }
    }
}

void no_db_compare_qt_conf(py::object self)
{
    py::object filtered = self.attr("get_filtered_deb_and_files")();
    py::dict deb_info = self.attr("deb_info"), deb_base_file = self.attr("deb_base_file");
    for (auto item : filtered.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        remember(deb_info, deb_base_file, pair[0], pair[1]);
    }
    Sorted s = sort_packages(deb_info);
    py::object sys_version = self.attr("sys_qt5core_version");

    for (auto deb_h : s.without_qtconf) {
        py::object deb = py::reinterpret_borrow<py::object>(deb_h);
        for (auto path : deb_info[deb]) {
            if (!is_plugin_path(path))
                continue;
            py::object info = probe(self, py::reinterpret_borrow<py::object>(path));
            if (info.is_none())
                continue;
            if (py::object(info[py::str("qt5core")]).not_equal(sys_version)) {
                record(self, deb, "qt_plugin uncompat package add:{}",
                       py_text(NO_DB_PLUGIN_DETAIL), true);
                break;
            }
        }
    }

    for (auto item : s.qtconf) {
        py::object deb = py::reinterpret_borrow<py::object>(item.first);
        py::object conf = py::reinterpret_borrow<py::object>(item.second);
        if (!qtconf::exists(dg::fs_bytes(conf)))
            continue;
        py::object plugins = conf_answer(self, conf);
        if (plugins.is_none())
            continue;
        if (!is_member(plugins)) {
            py::list base_names = deb_base_file[deb];
            for (const auto &res : probed_libs(self, plugins)) {
                for (auto lib : res[py::str("require_from")]) {
                    if (!base_names.contains(lib) &&
                        py::object(res[py::str("qt5core")]).not_equal(sys_version))
                        record(self, deb, "qt_require uncompat package add:{}",
                               py::str("{} 缺失 {}").format(res[py::str("lib")], lib), true);
                }
            }
        } else if (!plugins.is(status_enum().attr("NOTHING")) && s.qtcore.contains(deb)) {
            record(self, deb, "qt_plugin_require uncompat package add:{}",
                   plugins.attr("value"), true);
        }
    }
}

void compare_info(py::object self)
{
    self.attr("sys_qt5core_version") =
        self.attr("parse_qt_version")(self.attr("sys_qt5core_path"));
    if (self.attr("database").is_none())
        self.attr("no_db_compare_qt_conf")();
    else
        self.attr("compare_qt_conf")();
}

} // namespace qt_in_deb_compare

} // namespace

void add_qt_status_enum(py::module_ &m)
{
    py::list members;
    for (const auto &[name, value] : qtconf::status_members())
        members.append(py::make_tuple(py::str(name), py_text(value)));
    py::object e = m.attr("Enum")("QtStatusEnum", members, py::arg("module") = m.attr("__name__"));
    m.attr("QtStatusEnum") = e;
    status_enum() = e;
    // Dropped before the interpreter tears down, so no Python object outlives it in a static.
    py::module_::import("atexit").attr("register")(
        py::cpp_function([] { status_enum() = py::object(); }));
}

void add_qt_in_deb_compare(py::module_ &m, const py::object &base)
{
    namespace c = qt_in_deb_compare;
    pyglue::ClassBuilder(m, "QtInDebCompare", py::make_tuple(base),
                         "Finds packages whose Qt pieces no longer fit the system's Qt.")
        .attr("name", py::str("qt-in-deb"))
        .attr("description", py_text("包内qt库自包含规范检测"))
        .attr("status", py::list())
        .init(&c::construct, py::doc("Passes every argument to BaseCompare, then sets the Qt "
                                     "state."))
        .def("parse_qt_version", &c::parse_qt_version, py::arg("qt5core_path"),
             py::doc("The last version a Qt core library defines, or None."))
        .def("parse_qt_plugins_lib", &c::parse_qt_plugins_lib, py::arg("lib"),
             py::doc("The libQt5 libraries and Qt core version a library needs, or None."))
        .def("parse_qt_conf", &c::parse_qt_conf, py::arg("qt_conf"),
             py::doc("The plug-in directory a qt.conf gives, or a QtStatusEnum member."))
        .def("compare_qt_conf", &c::compare_qt_conf,
             py::doc("Judges the packages of DEBINFO against QTINFO."))
        .def("no_db_compare_qt_conf", &c::no_db_compare_qt_conf,
             py::doc("Judges the packages of get_filtered_deb_and_files()."))
        .def("compare_info", &c::compare_info,
             py::doc("Reads the system's Qt core version, then runs one comparison."))
        .finish();
}

} // namespace waypost::linkage_verdict::glue
