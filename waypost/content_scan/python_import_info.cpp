// PythonImportInfo: what the packages' Python files import from outside the standard library and
// the packages (PYTHONIMPORTINFO), which files do not parse, and, on request, the module files taken
// from other packages with their owners and attribute names (PYTHONATTRINFO). Also the module
// function _find_python_file_cached (content type by GIO in process, under
// functools.lru_cache(8192)).
#include "waypost/core/content_type.hpp"
#include "waypost/core/errors.hpp"
#include "waypost/core/process.hpp"
#include "waypost/core/pyglue.hpp"
#include "waypost/core/text.hpp"
#include "waypost/host_tools/host_queries.hpp"

#include "waypost/content_scan/classes.hpp"
#include "waypost/content_scan/probe_memo.hpp"
#include "waypost/content_scan/task_pool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace waypost::content_scan {

namespace {

const char *const TABLE = R"(
        CREATE TABLE PYTHONIMPORTINFO(
        debname TEXT NOT NULL,
        file TEXT NOT NULL,
        pyimport TEXT NOT NULL,
        ast TEXT NOT NULL);)";

const char *const TABLE_ATTR = R"(
        CREATE TABLE PYTHONATTRINFO(
        file TEXT NOT NULL,
        attr TEXT NOT NULL))";

const char *const INSERT_IMPORT =
    "INSERT INTO PYTHONIMPORTINFO (debname, file, pyimport, ast) VALUES (?,?,?,?)";
const char *const INSERT_OWNER =
    "INSERT INTO PYTHONIMPORTINFO (debname,file,pyimport,ast) VALUES (?,?,?,?)";
const char *const INSERT_ATTR = "INSERT INTO PYTHONATTRINFO (file,attr) VALUES (?,?)";

const char *const STDLIB[] = {
    "os", "sys", "math", "re", "json", "collections", "itertools", "functools", "datetime", "time",
    "random", "string", "array", "struct", "copy", "types", "threading", "multiprocessing",
    "asyncio", "subprocess", "socket", "ssl", "hashlib", "hmac", "base64", "html", "xml", "csv",
    "configparser", "logging", "argparse", "getopt", "readline", "cmd", "shlex", "glob", "fnmatch",
    "linecache", "pickle", "shelve", "sqlite3", "zlib", "gzip", "bz2", "lzma", "zipfile", "tarfile",
    "tempfile", "fileinput", "stat", "filecmp", "pathlib", "io", "ast", "inspect", "traceback",
    "pdb", "profile", "cProfile", "timeit", "doctest", "unittest", "venv", "ensurepip", "site",
    "sysconfig", "builtins", "codecs", "locale", "gettext", "unicodedata", "stringprep", "reprlib",
    "pprint", "textwrap", "dataclasses", "enum", "graphlib", "zoneinfo", "contextvars", "typing",
    "abc"};

// Debian's interpreter; the probes run it isolated (-I): no PYTHONPATH, user site folder or
// current folder of whoever started the check takes part in what an import finds or runs.
const char *const PYTHON = "/usr/bin/python3";

// Seconds one probe may run. Importing even a large library takes a fraction of them; a module
// that blocks on import (sleeps, waits on a lock, a socket or the terminal) would otherwise stall
// the whole pass.
constexpr double PROBE_TIME_LIMIT_SECONDS = 5.0;

// The whole file, or false when it cannot be opened or read; a FIFO or folder is not waited on
// (interpreter lock released).
bool read_file(const std::string &path, std::string &out)
{
    py::gil_scoped_release unlocked;
    try {
        out = waypost::host_tools::read_file(path);
        return true;
    } catch (const waypost::OsError &) {
        return false;
    }
}

// How a probe or query runs: no shell, standard error discarded, standard input /dev/null (nothing
// a module does on import can read our terminal or wait on it), from the root folder (`python3 -c`
// puts the working folder first on sys.path).
ProcessOptions probe_options()
{
    ProcessOptions opts;
    opts.capture_stderr = false;
    opts.null_input = true;
    opts.cwd = "/";
    return opts;
}

// Standard output with its final line feed removed, as text (what run_command gives for the same
// command line).
py::str output_text(std::string out)
{
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return pyglue::decode_text(out);
}

// What a program run as a query prints (no time limit: dpkg answers from its own database).
py::str run_for_output(const std::vector<std::string> &argv)
{
    ProcessOptions opts = probe_options();
    ProcessResult r;
    {
        py::gil_scoped_release unlocked;
        r = run_process(argv, opts);
    }
    return output_text(std::move(r.out));
}

// The instance's probe memo: the answers of this run's probes (the launcher makes one attribute
// recorder for a run). Made with the instance, or on first use by one made otherwise.
std::shared_ptr<ProbeMemo> probe_memo(const py::object &self)
{
    static const char *const ATTR = "_probe_answers";
    static const char *const CAPSULE = "waypost.content_scan.ProbeMemo";
    using Held = std::shared_ptr<ProbeMemo>;
    py::object held = py::getattr(self, ATTR, py::none());
    if (py::isinstance<py::capsule>(held)) {
        py::capsule cap = py::reinterpret_borrow<py::capsule>(held);
        if (std::string_view(cap.name() ? cap.name() : "") == CAPSULE)
            return *cap.get_pointer<Held>();
    }
    auto memo = std::make_unique<Held>(std::make_shared<ProbeMemo>());
    py::capsule cap(memo.get(), CAPSULE, [](PyObject *c) {
        std::unique_ptr<Held> owned(static_cast<Held *>(PyCapsule_GetPointer(c, CAPSULE)));
    });
    Held shared = *memo;
    memo.release(); // owned by the capsule from here on
    py::setattr(self, ATTR, cap);
    return shared;
}

// The probe of Debian's interpreter that imports the dotted `module` and runs `program`, asked once
// per run (the instance's memo): the interpreter runs isolated from the root folder, so its command
// line is all that decides the answer. A probe that runs past its time limit is killed and reaped,
// named once in the log with the module it was looking up, and prints nothing: the module counts
// as one that could not be looked up, as when its import fails, and so does every later probe of
// it or of a module below it. An interrupt ends the running probe and the pass.
ProbeMemo::Answer ask_probe(const py::object &self, const std::shared_ptr<ProbeMemo> &memo,
                            const std::string &module, const std::string &program)
{
    std::vector<std::string> argv{PYTHON, "-I", "-c", program};
    ProcessOptions opts = probe_options();
    opts.time_limit = PROBE_TIME_LIMIT_SECONDS;
    opts.on_wait = interrupt_checkpoint;
    opts.contained = true; // it runs a package's code
    std::string question = *opts.cwd;
    for (const auto &arg : argv)
        question += '\0' + arg;
    ProbeMemo::Answer answer;
    {
        // A wait for a child or for another worker's probe: no Python object is touched.
        py::gil_scoped_release unlocked;
        answer = memo->ask(
            question, module,
            [&]() -> std::optional<std::string> {
                try {
                    return run_process(argv, opts).out;
                } catch (const ProcessTimeout &) {
                    return std::nullopt;
                }
            },
            interrupt_checkpoint);
    }
    if (answer.timed_out && answer.asked) {
        py::object log = py::getattr(self, "log", py::none());
        if (!log.is_none())
            log.attr("error")(py::str("Python probe of module {} ran past {:g} seconds: ended, "
                                      "the module was not looked up")
                                  .format(py_text(module), PROBE_TIME_LIMIT_SECONDS));
    }
    return answer;
}

// The probe program that prints the file a module was loaded from.
std::string get_file_program(const std::string &module)
{
    return "import inspect, " + module + ";print(inspect.getfile(" + module + "))";
}

// What `program`, a probe that imports the dotted `module`, prints (ask_probe). Importing a.b.c
// imports a and a.b first, and a stall there would meet every probe of a name below them (each
// name of `from a import x, y, z` is probed apart): so each module above `module` is probed first,
// on its own and once per run, and one that runs out of time is the module named, its time limit
// paid once, and nothing below it is probed.
py::str probe_output(const py::object &self, const std::string &module, const std::string &program)
{
    std::shared_ptr<ProbeMemo> memo = probe_memo(self);
    for (size_t dot = module.find('.'); dot != std::string::npos; dot = module.find('.', dot + 1)) {
        const std::string above = module.substr(0, dot);
        if (ask_probe(self, memo, above, get_file_program(above)).timed_out)
            return py::str("");
    }
    return output_text(ask_probe(self, memo, module, program).out);
}

// A dotted name of identifiers (os, gi.repository, a.b.c): the only texts a probe program takes.
bool dotted_identifier(const py::handle &name)
{
    if (!PyUnicode_Check(name.ptr()))
        return false;
    py::list parts = py::reinterpret_borrow<py::str>(name).attr("split")(".");
    for (auto part : parts)
        if (!py::bool_(part.attr("isidentifier")()))
            return false;
    return true;
}

namespace python_import_info {

void build_path_prefix_index(py::object self)
{
    py::dict index;
    self.attr("_path_prefix_index") = index;
    for (auto item : py::dict(self.attr("deb_dict")))
        for (auto path : item.second) {
            py::str dir = py_text(waypost::py_dirname(text_of(path)));
            if (!index.contains(dir))
                index[dir] = py::set();
            py::set(index[dir]).add(path);
        }
}

void construct(py::object self, py::args args, py::kwargs kwargs)
{
    py::object cls = module_ref().attr("PythonImportInfo");
    super_of(cls, self).attr("__init__")(*args, **kwargs);
    self.attr("_path_prefix_index") = py::dict();
    self.attr("_build_path_prefix_index")();
    probe_memo(self);
}

std::string_view view_of(const py::handle &b)
{
    return {PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr()))};
}

// Every path of the path index in one text, each followed by a NUL (no path holds one), so that
// "some path contains X" is one search instead of one test per path. Made once per index object
// and kept on the instance beside that object (index, its length, path count, text); none when a
// path is not a text.
py::object joined_paths(py::object self, const py::dict &index)
{
    static const char *const CACHE = "_path_prefix_index_joined";
    if (py::hasattr(self, CACHE)) {
        py::tuple cached = self.attr(CACHE);
        if (py::object(cached[0]).is(index) && cached[1].cast<size_t>() == py::len(index))
            return cached;
    }
    std::string text;
    size_t count = 0;
    for (auto item : index)
        for (auto path : item.second) {
            if (!PyUnicode_Check(path.ptr()))
                return py::none();
            text += text_of(path);
            text += '\0';
            ++count;
        }
    py::tuple joined = py::make_tuple(index, py::len(index), count, py::bytes(text));
    self.attr(CACHE) = joined;
    return joined;
}

bool is_module_in_deb(py::object self, py::object /*deb*/, py::str module_name)
{
    py::object needle = module_name.attr("replace")(".", "/");
    py::dict index = self.attr("_path_prefix_index");
    if (PyUnicode_Check(needle.ptr())) {
        // Texts cross as UTF-8 with lone surrogates kept: one contains another exactly when
        // their encodings do.
        std::string n = text_of(needle);
        py::object all = joined_paths(self, index);
        if (n.find('\0') == std::string::npos && !all.is_none())
            return all[py::int_(2)].cast<size_t>() > 0 &&
                   view_of(all[py::int_(3)]).find(n) != std::string_view::npos;
    }
    for (auto item : index)
        for (auto path : item.second) {
            int hit = PyUnicode_Contains(path.ptr(), needle.ptr());
            if (hit < 0)
                throw py::error_already_set();
            if (hit)
                return true;
        }
    return false;
}

bool is_stdlib_module_predefined(py::object self, py::object module_name)
{
    if (module_name.is_none())
        return false;
    if (!PyUnicode_Check(module_name.ptr()))
        throw py::type_error("module_name must be str, not " +
                             std::string(py::str(module_name.get_type().attr("__name__"))));
    return py::set(self.attr("KNOWN_STDLIB_MODULES")).contains(module_name);
}

py::list get_python_c_dir_res(py::object self, py::object module_str)
{
    if (!dotted_identifier(module_str))
        throw py::value_error("not a dotted module name: " + std::string(py::repr(module_str)));
    std::string m = text_of(module_str);
    py::str out = probe_output(self, m, "import " + m + ";print(dir(" + m + "))");
    py::object names = py::module_::import("ast").attr("literal_eval")(out);
    py::list kept;
    for (auto name : names)
        if (!py::bool_(name.attr("startswith")("_")))
            kept.append(name);
    return kept;
}

bool get_python_c_is_module_res(py::object self, py::object module_str)
{
    if (!dotted_identifier(module_str))
        return false;
    std::string m = text_of(module_str);
    py::str out =
        probe_output(self, m, "import inspect, " + m + ";print(inspect.ismodule(" + m + "))");
    return std::string(out) == "True";
}

py::str get_python_c_importfrom_get_file_res(py::object self, py::object module_str,
                                             py::object attr_str)
{
    if (!dotted_identifier(module_str) || !dotted_identifier(attr_str) ||
        text_of(attr_str).find('.') != std::string::npos)
        return py::str("");
    std::string m = text_of(module_str), a = text_of(attr_str);
    return probe_output(self, m + "." + a,
                        "import inspect;from " + m + " import " + a + ";print(inspect.getfile(" +
                            a + "))");
}

py::str get_python_c_import_get_file_res(py::object self, py::object module_str)
{
    if (!dotted_identifier(module_str))
        return py::str("");
    std::string m = text_of(module_str);
    return probe_output(self, m, get_file_program(m));
}

py::object dpkg_S_file(py::object, py::object path)
{
    py::str out = run_for_output({"dpkg", "-S", dpkg_literal_path(fs_of(path))});
    return out.attr("split")(":")[py::int_(0)];
}

void create_table(py::object self)
{
    py::object db = self.attr("database");
    db.attr("create_table")(self.attr("table"));
    db.attr("create_table")(self.attr("table_attr"));
}

py::object process_py_file_import(py::object self, py::object deb, py::object file)
{
    if (!py::bool_(self.attr("find_python_file")(file)))
        return py::none();
    std::string bytes;
    if (!read_file(fs_of(file), bytes))
        return py::none();
    py::module_ ast = py::module_::import("ast");
    py::str source;
    try {
        source = pyglue::decode_text(bytes, "utf-8");
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_Exception))
            return py::none();
        throw;
    }
    py::object tree;
    try {
        tree = ast.attr("parse")(source);
    } catch (py::error_already_set &e) {
        // The parser's own limits (RecursionError on deep nesting, MemoryError on a long chain of
        // operators) are failures to parse like a syntax error. A null byte (ValueError) is not
        // source text at all: no row, as for undecodable bytes.
        if (e.matches(PyExc_ValueError) && !e.matches(PyExc_SyntaxError))
            return py::none();
        if (e.matches(PyExc_Exception))
            return py::make_tuple("SYNTAX_ERROR", deb, file);
        throw;
    }
    py::object import_cls = ast.attr("Import"), from_cls = ast.attr("ImportFrom");
    py::list names;
    for (auto node : ast.attr("walk")(tree)) {
        if (py::isinstance(node, import_cls)) {
            for (auto alias : node.attr("names")) {
                py::object name = alias.attr("name");
                if (!py::bool_(self.attr("is_stdlib_module_predefined")(name)))
                    names.append(name);
            }
        } else if (py::isinstance(node, from_cls)) {
            py::object m = node.attr("module");
            if (m.is_none())
                continue;
            if (py::bool_(self.attr("is_stdlib_module_predefined")(m)))
                continue;
            if (py::bool_(self.attr("_is_module_in_deb")(deb, m)))
                continue;
            for (auto alias : node.attr("names")) {
                py::str name = alias.attr("name");
                if (std::string(name) == "*") {
                    names.append(m);
                    continue;
                }
                py::object full = py::str("{}.{}").format(m, name);
                if (!names.contains(full))
                    names.append(full);
            }
        }
    }
    return names;
}

void print_task_error(const py::handle &file, const py::handle &error)
{
    py::print(py::str(py_text("处理文件 ")) + pyglue::name_text_of(file) +
              py::str(py_text(" 时出错: ")) + py::str(error));
}

py::dict process_deb_import(py::object self)
{
    std::vector<std::pair<py::object, py::object>> tasks;
    for (auto item : py::dict(self.attr("deb_dict")))
        for (auto path : item.second)
            tasks.emplace_back(py::reinterpret_borrow<py::object>(item.first),
                               py::reinterpret_borrow<py::object>(path));
    py::dict all_results;
    py::list syntax_error_batch;
    py::object worker = self.attr("process_py_file_import");
    run_pool(
        tasks.size(), pool_workers(),
        [&](size_t i) { return worker(tasks[i].first, tasks[i].second); },
        [&](size_t i, py::object result, py::object error) {
            if (!error.is_none()) {
                print_task_error(tasks[i].second, error);
                return;
            }
            try {
                if (result.is_none())
                    return;
                if (py::isinstance<py::tuple>(result) && py::len(result) > 0 &&
                    py::object(result[py::int_(0)]).equal(py::str("SYNTAX_ERROR"))) {
                    syntax_error_batch.append(
                        py::make_tuple(result[py::int_(1)],
                                       pyglue::name_text_of(result[py::int_(2)]), "", "-1"));
                    return;
                }
                if (!all_results.contains(tasks[i].first))
                    all_results[tasks[i].first] = py::dict();
                all_results[tasks[i].first][tasks[i].second] = result;
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception))
                    throw;
                print_task_error(tasks[i].second, e.value());
            }
        });
    if (py::len(syntax_error_batch) > 0)
        self.attr("database").attr("insert_batch")(INSERT_IMPORT, syntax_error_batch);
    return all_results;
}

py::str process_py_attr(py::object self, py::object deb, py::object /*pyfile*/, py::object py_import)
{
    std::string file_deb;
    py::object db = self.attr("database");
    for (auto name_h : py_import) {
        py::str name = py::reinterpret_borrow<py::str>(name_h);
        std::string text = text_of(name);
        py::object path;
        if (text.find('.') != std::string::npos) {
            if (text.rfind("gi.", 0) == 0)
                continue;
            if (py::bool_(self.attr("get_python_c_is_module_res")(name))) {
                path = self.attr("get_python_c_import_get_file_res")(name);
            } else {
                py::list parts = name.attr("rsplit")(".", 1);
                path = self.attr("get_python_c_importfrom_get_file_res")(parts[0], parts[1]);
            }
        } else {
            path = self.attr("get_python_c_import_get_file_res")(name);
        }
        if (!py::bool_(path))
            continue;
        py::object owner = self.attr("dpkg_S_file")(path);
        if (owner.equal(deb))
            continue;
        py::object stripped = path.attr("strip")();
        file_deb += text_of(py::str("{}|{}\n").format(stripped, owner));
        py::object attrs = self.attr("get_pyfile_attributes")(stripped);
        py::object joined = py::bool_(attrs) ? py::str("\n").attr("join")(attrs) : py::str("");
        db.attr("insert")(INSERT_ATTR, py::make_tuple(path, joined));
    }
    return py_text(file_deb);
}

void process_deb_attr(py::object self, py::object all_result)
{
    std::vector<std::tuple<py::object, py::object, py::object>> tasks;
    for (auto item : py::dict(all_result))
        for (auto entry : py::reinterpret_borrow<py::dict>(item.second))
            tasks.emplace_back(py::reinterpret_borrow<py::object>(item.first),
                               py::reinterpret_borrow<py::object>(entry.first),
                               py::reinterpret_borrow<py::object>(entry.second));
    py::object worker = self.attr("process_py_attr");
    py::object db = self.attr("database");
    run_pool(
        tasks.size(), pool_workers(),
        [&](size_t i) {
            auto &[deb, file, names] = tasks[i];
            return worker(deb, file, names);
        },
        [&](size_t i, py::object result, py::object error) {
            auto &[deb, file, names] = tasks[i];
            if (!error.is_none()) {
                print_task_error(file, error);
                return;
            }
            try {
                db.attr("insert")(INSERT_OWNER, py::make_tuple(deb, file, result, ""));
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception))
                    throw;
                print_task_error(file, e.value());
            }
        });
    // The log names each module as its probe ran out of time; the console once, in one line.
    std::vector<std::string> not_looked_up = probe_memo(self)->timed_out();
    if (!not_looked_up.empty())
        py::print(py::str("Python modules not looked up (their probes ran past {:g} seconds): {}")
                      .format(PROBE_TIME_LIMIT_SECONDS,
                              py::str(", ").attr("join")(pyglue::py_text_list(not_looked_up))));
}

void collect_info(py::object self)
{
    py::dict result = self.attr("process_deb_import")();
    py::list rows;
    for (auto item : result)
        for (auto entry : py::reinterpret_borrow<py::dict>(item.second)) {
            py::object names = py::reinterpret_borrow<py::object>(entry.second);
            py::object joined = py::bool_(names) ? py::str("\n").attr("join")(names) : py::str("");
            // A file name that is not UTF-8 is stored escaped: SQLite takes only UTF-8 text.
            rows.append(py::make_tuple(item.first, pyglue::name_text_of(entry.first), joined, ""));
        }
    py::object db = self.attr("database");
    if (py::len(rows) > 0)
        db.attr("insert_batch")(INSERT_IMPORT, rows);
    db.attr("commit")();
}

py::object find_python_file(py::object, py::object file)
{
    return module_ref().attr("_find_python_file_cached")(file);
}

// The content-type probe behind the memo: GIO's content type, read in process, is the type that
// `gio info -a standard::content-type` prints for the path (its last line, after the last "/").
// A path GIO cannot query (a missing one) is no Python file, as when that command fails; so is a
// file GIO gives no type. GIO types what it cannot read or reach by its name alone.
bool find_python_file_uncached(py::object file)
{
    std::string path = fs_of(file);
    ContentTypes types;
    {
        // Only GIO's work here (a stat and a read of the file's first bytes): no Python object.
        py::gil_scoped_release unlocked;
        types = query_content_types(path);
    }
    if (!types.ok)
        return false;
    std::string type = strip(types.content);
    size_t slash = type.rfind('/');
    if (slash != std::string::npos)
        type.erase(0, slash + 1);
    return type == "x-python3" || type == "x-python";
}

} // namespace python_import_info

} // namespace

void add_python_import_info(py::module_ &m, const py::object &base)
{
    namespace pi = python_import_info;
    py::set stdlib;
    for (const char *name : STDLIB)
        stdlib.add(py::str(name));
    pyglue::ClassBuilder(m, "PythonImportInfo", py::make_tuple(base),
                         "PythonImportInfo(*args, **kwargs)\n\nRecords the imports of the "
                         "packages' Python files.")
        .attr("name", py::str("PythonImportInfo"))
        .attr("description", py_text("收集系统包内python文件依赖的包及模块"))
        .attr("KNOWN_STDLIB_MODULES", stdlib)
        .attr("table", py::str(TABLE))
        .attr("table_attr", py::str(TABLE_ATTR))
        .init(&pi::construct)
        .def("_build_path_prefix_index", &pi::build_path_prefix_index)
        .def("_is_module_in_deb", &pi::is_module_in_deb, py::arg("deb"), py::arg("module_name"))
        .def("is_stdlib_module_predefined", &pi::is_stdlib_module_predefined,
             py::arg("module_name"))
        .def("get_python_c_dir_res", &pi::get_python_c_dir_res, py::arg("module_str"))
        .def("get_python_c_is_module_res", &pi::get_python_c_is_module_res, py::arg("module_str"))
        .def("get_python_c_importfrom_get_file_res", &pi::get_python_c_importfrom_get_file_res,
             py::arg("module_str"), py::arg("attr_str"))
        .def("get_python_c_import_get_file_res", &pi::get_python_c_import_get_file_res,
             py::arg("module_str"))
        .def("dpkg_S_file", &pi::dpkg_S_file, py::arg("path"))
        .def("create_table", &pi::create_table)
        .def("process_py_file_import", &pi::process_py_file_import, py::arg("deb"),
             py::arg("file"))
        .def("process_deb_import", &pi::process_deb_import, "使用线程池并发处理")
        .def("process_py_attr", &pi::process_py_attr, py::arg("deb"), py::arg("pyfile"),
             py::arg("py_import"))
        .def("process_deb_attr", &pi::process_deb_attr, py::arg("all_result"))
        .def("collect_info", &pi::collect_info)
        .def("find_python_file", &pi::find_python_file, py::arg("file"))
        .finish();
    py::cpp_function probe(&pi::find_python_file_uncached, py::name("_find_python_file_cached"),
                           py::arg("file"));
    m.attr("_find_python_file_cached") =
        py::module_::import("functools").attr("lru_cache")(8192)(probe);
}

} // namespace waypost::content_scan
