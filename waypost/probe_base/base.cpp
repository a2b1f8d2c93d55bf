// Base: the root of every check class, holding `database` and `log`, with the file-inspection
// operations the collectors, comparers and repairers share (mode, checksum, text, shell script,
// ELF facts, direct libraries, a Python file's top-level names, an inverted index). An operation
// that meets an odd file logs why and answers with the empty value. The constructors' argument
// reading that all three bases share lives here too.
#include "waypost/core/pyglue.hpp"

#include "waypost/core/elf.hpp"
#include "waypost/core/errors.hpp"
#include "waypost/core/ldd.hpp"
#include "waypost/core/ldd_memo.hpp"
#include "waypost/core/ldd_result.hpp"
#include "waypost/core/regular_file.hpp"
#include "waypost/core/process.hpp"
#include "waypost/core/text.hpp"
#include "waypost/probe_base/classes.hpp"

#include <pybind11/stl.h>

#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>

namespace py = pybind11;

namespace waypost::probe_base {

// Permission bits (with set-id and sticky bits) as octal digits: "644", "4755".
std::string file_mode_text(const std::string &path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        throw_os_error("cannot read the mode of", path);
    std::ostringstream out;
    out << std::oct << (st.st_mode & 07777);
    return out.str();
}

std::string read_whole_file(const std::string &path) { return regular_file::read_whole(path); }

// A shell script: a "#!" line naming a POSIX-family shell (directly or through env), or a file
// named *.sh.
bool is_shell_script(const std::string &path)
{
    if (ends_with(path, ".sh"))
        return true;
    std::string first;
    try {
        first = regular_file::read_head(path, regular_file::WHOLE_FILE_LIMIT);
    } catch (const OsError &) {
        return false;
    }
    first = first.substr(0, first.find('\n'));
    if (!starts_with(first, "#!"))
        return false;
    std::vector<std::string> words;
    for (auto &w : split(strip(first.substr(2)), " "))
        if (!w.empty())
            words.push_back(w);
    if (words.empty())
        return false;
    std::string interp = ldd::py_basename(words[0]);
    if (interp == "env" && words.size() > 1)
        interp = ldd::py_basename(words[1]);
    static const char *const shells[] = {"sh", "bash", "dash", "ksh", "mksh", "zsh", "ash", "busybox"};
    for (const char *s : shells)
        if (interp == s)
            return true;
    return false;
}

// value -> keys whose lists hold it, keys in mapping order, each key once.
std::vector<std::pair<std::string, std::vector<std::string>>>
inverted_index(const std::vector<std::pair<std::string, std::vector<std::string>>> &mapping)
{
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    std::map<std::string, size_t> where;
    for (const auto &[key, values] : mapping) {
        for (const auto &v : values) {
            auto [it, fresh] = where.emplace(v, out.size());
            if (fresh)
                out.push_back({v, {}});
            auto &keys = out[it->second].second;
            if (keys.empty() || keys.back() != key)
                if (std::find(keys.begin(), keys.end(), key) == keys.end())
                    keys.push_back(key);
        }
    }
    return out;
}

namespace {

using waypost::pyglue::ClassBuilder;
namespace elf = waypost::elf;
namespace ldd = waypost::ldd;

// The names the constructors accept by keyword; positional arguments fill the first four.
const char *const POSITIONAL[] = {"database", "log", "deb_dict", "deb_name"};

py::object arg(const py::args &args, const py::kwargs &kwargs, const char *name, size_t pos,
               py::object fallback)
{
    if (kwargs.contains(name))
        return kwargs[name];
    if (pos < args.size())
        return args[pos];
    return fallback;
}

size_t position_of(const char *name)
{
    for (size_t i = 0; i < 4; ++i)
        if (std::string(POSITIONAL[i]) == name)
            return i;
    return 99;
}

py::object default_logger() { return py::module_::import("logging").attr("getLogger")("waypost"); }

// Logs one reason on the instance's logger: the inspection operations never let one odd file end a
// pass; they log why and answer with the empty value.
void log_error(py::object self, const std::string &text)
{
    py::object log = py::getattr(self, "log", py::none());
    if (!log.is_none())
        log.attr("error")(text);
}

// Runs `f` and turns a file problem (vanished, unreadable, truncated ELF) into a logged reason and
// the fallback answer.
template <typename F, typename T> T guarded(py::object self, const char *op, F &&f, T fallback)
{
    try {
        return f();
    } catch (const waypost::OsError &e) {
        log_error(self, std::string(op) + ": " + e.what());
    } catch (const waypost::ElfError &e) {
        log_error(self, std::string(op) + ": " + e.what());
    }
    return fallback;
}

elf::ElfFacts facts(py::object self, const char *op, const std::string &path, unsigned want)
{
    return guarded(self, op, [&] { return elf::read_elf(path, want); }, elf::ElfFacts{});
}

namespace base {

py::str run_command(py::object self, const std::string &command)
{
    waypost::ProcessOptions opts;
    opts.capture_stderr = false;
    // The commands name a package's files (`file` on a script or desktop file): an interrupt or
    // the time limit ends the shell and its command, in a process group of their own.
    waypost::bound(opts, {waypost::FILE_COMMAND_TIME_LIMIT, waypost::pyglue::check_signals});
    waypost::ProcessResult r;
    try {
        // Waiting on the child touches no Python object; the checkpoint takes the GIL back.
        py::gil_scoped_release unlocked;
        r = waypost::run_shell(command, opts);
    } catch (const waypost::ProcessTimeout &) {
        // Said, then answered as a command that failed and printed nothing.
        log_error(self, "run_command: " + waypost::ran_past("the command " + command,
                                                            waypost::FILE_COMMAND_TIME_LIMIT));
        return py::str("");
    }
    std::string out = std::move(r.out);
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return waypost::pyglue::decode_text(out);
}

std::string init_md5sum(py::object self, const std::string &path)
{
    return guarded(self, "init_md5sum", [&] { return elf::md5_hex(path); }, std::string());
}

std::string get_file_mod(py::object, const std::string &path)
{
    return waypost::probe_base::file_mode_text(path);
}

py::str read_file_info(py::object self, const std::string &path)
{
    std::string bytes = waypost::probe_base::read_whole_file(path);
    if (waypost::is_valid_utf8(bytes))
        return waypost::pyglue::decode(bytes, "utf-8");
    log_error(self, "read_file_info: " + path + ": not UTF-8, undecodable bytes replaced");
    return py::str(py::bytes(bytes).attr("decode")("utf-8", "replace"));
}

bool is_shell(py::object, const std::string &path) { return waypost::probe_base::is_shell_script(path); }

bool is_elf(py::object self, const std::string &path)
{
    return facts(self, "is_elf", path, 0).is_elf;
}

std::string parse_file_type(py::object self, const std::string &path)
{
    return facts(self, "parse_file_type", path, 0).type;
}

std::string parse_elf_file_type_new(py::object self, const std::string &path)
{
    return facts(self, "parse_elf_file_type_new", path, 0).type;
}

std::string get_nm_require_res(py::object self, const std::string &path)
{
    return facts(self, "get_nm_require_res", path, elf::REQUIRED).required;
}

std::string get_nm_provide_res(py::object self, const std::string &path)
{
    return facts(self, "get_nm_provide_res", path, elf::PROVIDED).provided;
}

std::vector<std::string> get_strings_res(py::object self, const std::string &path)
{
    return guarded(self, "get_strings_res", [&] { return elf::printable_strings(path); },
                   std::vector<std::string>());
}

std::vector<std::string> get_objdump_res(py::object self, const std::string &path)
{
    return facts(self, "get_objdump_res", path, elf::NEEDED).needed;
}

std::string get_so_name(py::object self, const std::string &path)
{
    return facts(self, "get_so_name", path, elf::SONAME).soname;
}

// The libraries `path` needs directly (DT_NEEDED) as ldd resolves them, leaving out the names in
// `own_names` (the package's own files) and the ones ldd cannot find.
std::vector<std::string> get_elf_depends(py::object self, const std::string &path, py::object own_names)
{
    std::vector<std::string> own;
    if (!own_names.is_none())
        for (auto item : own_names)
            own.push_back(py::str(item));
    auto needed = facts(self, "get_elf_depends", path, elf::NEEDED).needed;
    std::vector<std::string> out;
    if (needed.empty())
        return out;
    waypost::LddOutput r;
    try {
        // ldd runs without any Python object; the checkpoint takes the GIL back. A file the
        // loader traced earlier in the run (the ELF pass) has its answer, a time-out included.
        py::gil_scoped_release unlocked;
        r = waypost::run_ldd_once(
            path, {waypost::FILE_COMMAND_TIME_LIMIT, waypost::pyglue::check_signals});
    } catch (const waypost::OsError &e) {
        log_error(self, std::string("get_elf_depends: ") + e.what());
        return out;
    }
    if (!r.time_out.empty())
        log_error(self, "get_elf_depends: " + path + ": " + r.time_out);
    if (r.status != 0 || !waypost::is_valid_utf8(r.out))
        return out;
    std::vector<std::string> libs;
    try {
        libs = ldd::direct_libraries(path, r.out, needed, [] { return std::nullopt; });
    } catch (const std::out_of_range &) {
        log_error(self, "get_elf_depends: " + path + ": unexpected ldd output");
        return out;
    }
    for (auto &lib : libs) {
        if (waypost::contains(lib, "not found"))
            continue;
        if (std::find(own.begin(), own.end(), ldd::py_basename(lib)) != own.end())
            continue;
        out.push_back(lib);
    }
    return out;
}

// Names a Python module file defines at its top level (functions, classes, assigned names, imports),
// read with the interpreter's own parser; None when it cannot be read or parsed.
py::object get_pyfile_attributes(py::object self, const std::string &path)
{
    std::string source;
    try {
        source = waypost::probe_base::read_whole_file(path);
    } catch (const waypost::OsError &e) {
        log_error(self, std::string("get_pyfile_attributes: ") + e.what());
        return py::none();
    }
    py::module_ ast = py::module_::import("ast");
    py::object tree;
    try {
        tree = ast.attr("parse")(py::bytes(source), path);
    } catch (py::error_already_set &e) {
        // Whatever the parser gives up with (a syntax error, a null byte, RecursionError or
        // MemoryError on deep nesting or a long operator chain) skips this one file; an interrupt
        // or exit request still ends the run.
        if (!e.matches(PyExc_Exception))
            throw;
        std::string reason = py::str(e.value());
        if (!e.matches(PyExc_SyntaxError) && !e.matches(PyExc_ValueError)) {
            std::string kind = py::str(e.type().attr("__name__"));
            reason = reason.empty() ? kind : kind + ": " + reason;
        }
        log_error(self, "get_pyfile_attributes: " + path + ": " + reason);
        return py::none();
    }
    py::list names;
    py::set seen;
    auto add = [&](py::object n) {
        if (!seen.contains(n)) {
            seen.add(n);
            names.append(n);
        }
    };
    std::function<void(py::handle)> targets = [&](py::handle t) {
        if (py::isinstance(t, ast.attr("Name")))
            add(t.attr("id"));
        else if (py::isinstance(t, ast.attr("Tuple")) || py::isinstance(t, ast.attr("List")))
            for (auto e : t.attr("elts"))
                targets(e);
    };
    for (auto node : tree.attr("body")) {
        if (py::isinstance(node, ast.attr("FunctionDef")) ||
            py::isinstance(node, ast.attr("AsyncFunctionDef")) ||
            py::isinstance(node, ast.attr("ClassDef"))) {
            add(node.attr("name"));
        } else if (py::isinstance(node, ast.attr("Assign"))) {
            for (auto t : node.attr("targets"))
                targets(t);
        } else if (py::isinstance(node, ast.attr("AnnAssign")) ||
                   py::isinstance(node, ast.attr("AugAssign"))) {
            targets(node.attr("target"));
        } else if (py::isinstance(node, ast.attr("Import")) ||
                   py::isinstance(node, ast.attr("ImportFrom"))) {
            for (auto alias : node.attr("names")) {
                py::object as = alias.attr("asname");
                std::string name = py::str(as.is_none() ? alias.attr("name") : as);
                if (name == "*")
                    continue;
                add(py::str(name.substr(0, name.find('.'))));
            }
        }
    }
    return names;
}

py::dict build_inverted_index(py::object, py::object mapping)
{
    std::vector<std::pair<std::string, std::vector<std::string>>> in;
    for (auto item : mapping.attr("items")()) {
        auto pair = item.cast<py::tuple>();
        std::vector<std::string> values;
        for (auto v : pair[1])
            values.push_back(py::str(v));
        in.emplace_back(py::str(pair[0]), std::move(values));
    }
    py::dict out;
    for (auto &[value, keys] : waypost::probe_base::inverted_index(in))
        out[py::str(value)] = py::cast(keys);
    return out;
}

} // namespace base

} // namespace

py::object constructor_arg(const py::args &a, const py::kwargs &k, const char *name,
                           py::object fallback)
{
    return arg(a, k, name, position_of(name), std::move(fallback));
}

void construct_base(py::object self, py::args args, py::kwargs kwargs)
{
    self.attr("database") = constructor_arg(args, kwargs, "database", py::none());
    py::object log = constructor_arg(args, kwargs, "log", py::none());
    self.attr("log") = log.is_none() ? default_logger() : log;
}

py::object add_base(py::module_ &m)
{
    return ClassBuilder(m, "Base", py::tuple(),
                        "Base(*args, **kwargs)\n\nHolds `database` and `log`.")
        .init(&construct_base)
        .def("run_command", &base::run_command)
        .def("init_md5sum", &base::init_md5sum)
        .def("get_file_mod", &base::get_file_mod)
        .def("read_file_info", &base::read_file_info)
        .def("is_shell", &base::is_shell)
        .def("is_elf", &base::is_elf)
        .def("parse_file_type", &base::parse_file_type)
        .def("parse_elf_file_type_new", &base::parse_elf_file_type_new)
        .def("get_nm_require_res", &base::get_nm_require_res)
        .def("get_nm_provide_res", &base::get_nm_provide_res)
        .def("get_strings_res", &base::get_strings_res)
        .def("get_objdump_res", &base::get_objdump_res)
        .def("get_so_name", &base::get_so_name)
        .def("get_elf_depends", &base::get_elf_depends, py::arg("file"),
             py::arg("deb_file_name_list") = py::none())
        .def("get_pyfile_attributes", &base::get_pyfile_attributes)
        .def("build_inverted_index", &base::build_inverted_index)
        .finish();
}

} // namespace waypost::probe_base
