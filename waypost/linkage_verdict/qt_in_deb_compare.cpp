// QtStatusEnum and QtInDebCompare: packages whose Qt plug-ins, qt.conf plug-in directories or own
// Qt core no longer fit the system's Qt, judged from DEBINFO and QTINFO or, without a database,
// from the packages' files as they are. The Qt steps are the collector's (qt_conf.hpp,
// qt_glue.hpp). Package paths only ever reach the shell as quoted words, and one odd file (an
// unreadable or undecodable qt.conf, a probe whose output is not UTF-8) is logged and passed over.
#include "waypost/core/process.hpp"
#include "waypost/core/qt_package.hpp"
#include "waypost/core/text.hpp"
#include "waypost/host_tools/desktop_glue.hpp"

#include "waypost/content_scan/qt_conf.hpp"
#include "waypost/content_scan/qt_glue.hpp"
#include "waypost/linkage_verdict/classes.hpp"
#include "waypost/linkage_verdict/glue.hpp"

#include <functional>
#include <vector>

namespace waypost::linkage_verdict::glue {

namespace {

namespace dg = waypost::desktop_glue;

const char *const PROBLEM = "qt自包含不规范";
const char *const NO_DB_PLUGIN_DETAIL =
    "存在QT插件文件，未发现对应位置文件，可能会存在使用系统不同版本QT插件影响运行";

py::object &status_enum()
{
    static py::object e;
    return e;
}

// objdump on one of a package's files: within the time limit, ended by an interrupt too. A
// time-out raises (RuntimeError), so the file is logged and skipped as one that cannot be read.
ProcessResult run_line(const std::string &command)
{
    ProcessOptions opts;
    opts.capture_stderr = false;
    bound(opts, {FILE_COMMAND_TIME_LIMIT, pyglue::check_signals});
    // Waiting on objdump touches no Python object; the checkpoint takes the GIL back.
    py::gil_scoped_release unlocked;
    return run_shell(command, opts);
}

std::vector<std::string> stdout_lines(const ProcessResult &r)
{
    return splitlines(text_of(pyglue::decode(r.out, "utf-8")));
}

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

// The instance's `method` (the probe, the qt.conf reading) for one file, or None after an error
// line when the file cannot be judged (unreadable, undecodable, a probe output that is not UTF-8).
py::object answer_or_none(const py::object &self, const char *method, const py::object &path)
{
    auto answer = qtconf::glue::answer_or_skip(
        self, method, path, [&](const py::error_already_set &e) { log_skip(self, path, e); });
    return answer ? *answer : py::object(py::none());
}

// The libraries below a qt.conf plug-in directory: (path text, probe result) for each non-link
// entry that objdump could read.
std::vector<py::object> probed_libs(const py::object &self, const py::object &dir)
{
    std::vector<py::object> out;
    qtconf::glue::probe_plugin_libs(
        self, dg::fs_bytes(dir), dg::fs_text,
        [&](const std::string &lib, const py::error_already_set &e) {
            log_skip(self, dg::fs_text(lib), e);
        },
        [&](const py::object &r) { out.push_back(r); });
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
    return qtconf::glue::version_or_none(stdout_lines(r));
}

py::object parse_qt_plugins_lib(py::object, py::object lib)
{
    ProcessResult r = run_line("objdump -p " + shell_quote(dg::fs_bytes(lib)));
    if (!r.exited || r.status != 0)
        return py::none();
    return qtconf::glue::needs_dict(lib, qtconf::read_needs(stdout_lines(r), true));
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
    auto exists = [](const std::string &p) { return qtconf::exists(dg::fs_bytes(py_text(p))); };
    return qtconf::glue::conf_answer(qt_conf, split(text, "\n"), exists, status_enum());
}

bool is_member(const py::object &value) { return py::isinstance(value, status_enum()); }

// What tells the two comparisons apart; the walk over the packages is the same. Each test gets
// the package and the system's Qt core version (read once, before the walk).
struct Rules {
    // A package without qt.conf: the first plug-in file (as probed) that no longer fits is its one
    // finding (detail `plugin_detail`, log line `plugin_log`).
    std::function<bool(const py::object &deb, const py::object &probed, const py::object &sys)>
        plugin_unfit;
    const char *plugin_log;
    const char *plugin_detail;
    // A library below a package's qt.conf plug-in directory: each libQt5 library it needs that
    // does not fit is a finding ("<lib> 缺失 <needed>").
    std::function<bool(const py::object &deb, const py::object &probed, py::handle needed,
                       const py::object &sys)>
        lib_unfit;
    const char *lib_log;
    bool lib_return;
    // A package whose qt.conf gives no plug-in directory but a reason, and which has its own Qt
    // core: reported unless `core_suppressed`.
    std::function<bool(const py::object &deb)> core_suppressed;
    const char *core_log;
};

// Sorts the packages of `deb_info` and judges them by `rules`: first the plug-in files of those
// without qt.conf, then those with one.
void judge(const py::object &self, const py::dict &deb_info, const py::dict &deb_base_file,
           const Rules &rules)
{
    qtconf::glue::Sorted s = qtconf::glue::sort_packages(deb_info);
    py::object sys_version = self.attr("sys_qt5core_version");

    for (auto deb_h : s.without_qtconf) {
        py::object deb = py::reinterpret_borrow<py::object>(deb_h);
        for (auto path : deb_info[deb]) {
            if (!qtconf::is_plugin_path(text_of(path)))
                continue;
            py::object res = answer_or_none(self, "parse_qt_plugins_lib",
                                            py::reinterpret_borrow<py::object>(path));
            if (res.is_none() || !rules.plugin_unfit(deb, res, sys_version))
                continue;
            record(self, deb, rules.plugin_log, py_text(rules.plugin_detail), true);
            break;
        }
    }

    for (auto item : s.qtconf) {
        py::object deb = py::reinterpret_borrow<py::object>(item.first);
        py::object conf = py::reinterpret_borrow<py::object>(item.second);
        if (!qtconf::exists(dg::fs_bytes(conf)))
            continue;
        py::object plugins = answer_or_none(self, "parse_qt_conf", conf);
        if (plugins.is_none())
            continue;
        if (!is_member(plugins)) {
            py::list base_names = deb_base_file[deb];
            for (const auto &res : probed_libs(self, plugins)) {
                for (auto lib : res[py::str("require_from")]) {
                    if (base_names.contains(lib) || !rules.lib_unfit(deb, res, lib, sys_version))
                        continue;
                    record(self, deb, rules.lib_log,
                           py::str("{} 缺失 {}").format(res[py::str("lib")], lib), rules.lib_return);
                }
            }
        } else if (!plugins.is(status_enum().attr("NOTHING")) && s.qtcore.contains(deb) &&
                   !rules.core_suppressed(deb)) {
            record(self, deb, rules.core_log, plugins.attr("value"), true);
        }
    }
}

void compare_qt_conf(py::object self)
{
    py::object db = self.attr("database");
    py::object res1 = db.attr("select_all")("SELECT deb_name, file_list FROM DEBINFO");
    py::object res2 = db.attr("select_all")("SELECT deb, type FROM QTINFO");
    py::dict deb_info = self.attr("deb_info"), deb_base_file = self.attr("deb_base_file");
    py::dict qt_info = self.attr("qt_info");
    for (auto row : res1) {
        qtconf::glue::remember(deb_info, deb_base_file, row[py::int_(0)],
                               py_text_list(splitlines(text_of(row[py::int_(1)]))));
    }
    for (auto row : res2) {
        py::object deb = row[py::int_(0)];
        if (!qt_info.contains(deb))
            qt_info[deb] = row[py::int_(1)];
    }
    Rules rules;
    rules.plugin_unfit = [&](const py::object &deb, const py::object &res, const py::object &) {
        std::string need = text_of(res[py::str("qt5core")]);
        if (starts_with(need, "Qt_"))
            need = need.substr(3);
        std::string sys = text_of(qt_gui_version(module_attr("get_package_version")));
        sys = sys.substr(0, sys.find('+'));
        return !contains(sys, need) && !suppressed(qt_info, deb, "1");
    };
    rules.plugin_log = "qt_self uncompat package add:{}";
    rules.plugin_detail = qtconf::PLUGINS_WITHOUT_CONF;
    rules.lib_unfit = [&](const py::object &deb, const py::object &res, py::handle,
                          const py::object &sys) {
        return !py::object(res[py::str("qt5core")]).equal(sys) && !suppressed(qt_info, deb, "2");
    };
    rules.lib_log = "qt_conf uncompat package add:{}";
    rules.lib_return = false;
    rules.core_suppressed = [&](const py::object &deb) { return suppressed(qt_info, deb, "3"); };
    rules.core_log = "qt_include uncompat package add:{}";
    judge(self, deb_info, deb_base_file, rules);
}

void no_db_compare_qt_conf(py::object self)
{
    py::object filtered = self.attr("get_filtered_deb_and_files")();
    py::dict deb_info = self.attr("deb_info"), deb_base_file = self.attr("deb_base_file");
    for (auto item : filtered.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        qtconf::glue::remember(deb_info, deb_base_file, pair[0], pair[1]);
    }
    Rules rules;
    rules.plugin_unfit = [](const py::object &, const py::object &res, const py::object &sys) {
        return py::object(res[py::str("qt5core")]).not_equal(sys);
    };
    rules.plugin_log = "qt_plugin uncompat package add:{}";
    rules.plugin_detail = NO_DB_PLUGIN_DETAIL;
    rules.lib_unfit = [](const py::object &, const py::object &res, py::handle,
                         const py::object &sys) {
        return py::object(res[py::str("qt5core")]).not_equal(sys);
    };
    rules.lib_log = "qt_require uncompat package add:{}";
    rules.lib_return = true;
    rules.core_suppressed = [](const py::object &) { return false; };
    rules.core_log = "qt_plugin_require uncompat package add:{}";
    judge(self, deb_info, deb_base_file, rules);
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
    qtconf::glue::add_status_enum(m, m.attr("Enum"), status_enum());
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
