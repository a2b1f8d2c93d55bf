/*
 * Connects the native linkage checks to the Python comparer instance. Each VerdictHost question
 * becomes an attribute call on the wrapped instance (its database, log, status list, package sets
 * and probes), and the answers come back as native strings and rows. The module handle is stored
 * by set_module and read by module_attr, so set_module has to run before any module_attr call.
 */
#include "waypost/linkage_verdict/glue.hpp"

#include <sys/stat.h>

namespace waypost::linkage_verdict::glue {

namespace {
// Borrowed: the module stays in sys.modules for the whole process.
py::handle g_module;
} // namespace

void set_module(const py::module_ &m) { g_module = m; }

py::object module_attr(const char *name) { return g_module.attr(name); }

py::object super_of(py::handle cls, py::handle self)
{
    // super is looked up in builtins on each call, and cls decides where in the instance's MRO the
    // lookup starts.
    return py::module_::import("builtins").attr("super")(cls, self);
}

void forward_init(py::handle cls, py::handle self, const py::args &args, const py::kwargs &kwargs)
{
    super_of(cls, self).attr("__init__")(*args, **kwargs);
}

// Only None means no database; a database object that tests false still counts as present.
bool has_database(py::handle self) { return !self.attr("database").is_none(); }

// Goes through Python's bool(), so an empty list or empty string reads as false.
bool truth_of(py::handle self, const char *attr) { return py::bool_(self.attr(attr)); }

PackageFiles filtered_files(py::handle self)
{
    PackageFiles out;
    py::object mapping = self.attr("get_filtered_deb_and_files")();
    // Each mapping item is (package, iterable of files); both sides are converted with text_of, in
    // the mapping's iteration order.
    for (auto item : mapping.attr("items")()) {
        auto pair = py::reinterpret_borrow<py::tuple>(item);
        std::vector<std::string> files;
        for (auto f : pair[1])
            files.push_back(text_of(f));
        out.emplace_back(text_of(pair[0]), std::move(files));
    }
    return out;
}

Rows rows_of(py::handle answer)
{
    Rows rows;
    for (auto row : answer) {
        Row values;
        for (auto v : row)
            values.push_back(v.is_none() ? Value() : Value(text_of(v)));
        rows.push_back(std::move(values));
    }
    return rows;
}

PyVerdictHost::PyVerdictHost(py::object self) : self_(std::move(self)) {}

Rows PyVerdictHost::select_all(const std::string &sql)
{
    return rows_of(self_.attr("database").attr("select_all")(py_text(sql)));
}

void PyVerdictHost::log_info(const std::string &text)
{
    self_.attr("log").attr("info")(py_text(text));
}

void PyVerdictHost::log_error(const std::string &text)
{
    self_.attr("log").attr("error")(py_text(text));
}

void PyVerdictHost::append_status(const std::string &package, const std::string &problem,
                                  const std::string &detail)
{
    // The label is the display name looked up without a default (a missing one raises KeyError).
    py::str pkg = py_text(package);
    py::object label = pyglue::finding_label(self_.attr("deb_name"), pkg);
    self_.attr("status").attr("append")(py::make_tuple(label, py_text(problem), py_text(detail)));
}

void PyVerdictHost::add_return(const std::string &package)
{
    self_.attr("return_deb_set").attr("add")(py_text(package));
}

void PyVerdictHost::add_unfix(const std::string &package)
{
    // The set gets the display name, while add_return adds the raw package name.
    py::object name = pyglue::display_name(self_.attr("deb_name"), py_text(package));
    self_.attr("unfix_deb_set").attr("add")(name);
}

bool PyVerdictHost::exists(const std::string &path)
{
    // The path as the file system names it (os.fsencode), following links as os.path.exists.
    PyObject *b = PyUnicode_EncodeFSDefault(py_text(path).ptr());
    if (!b)
        throw py::error_already_set();
    std::string fs = py::reinterpret_steal<py::bytes>(b);
    struct stat st;
    // stat follows links, so a dangling link, or any stat failure such as a permission error,
    // reads as false.
    return ::stat(fs.c_str(), &st) == 0;
}

std::string PyVerdictHost::md5(const std::string &path)
{
    return text_of(self_.attr("init_md5sum")(py_text(path)));
}

bool PyVerdictHost::is_elf(const std::string &path)
{
    return py::bool_(self_.attr("is_elf")(py_text(path)));
}

std::optional<std::vector<std::string>> PyVerdictHost::ldd(const std::string &path,
                                                           const std::string *package)
{
    // Without a package, only the path is passed, so the Python method's own default applies.
    py::object r = package ? self_.attr("parse_ldd_res")(py_text(path), py_text(*package))
                           : self_.attr("parse_ldd_res")(py_text(path));
    // None means no answer, which is distinct from an empty list of libraries.
    if (r.is_none())
        return std::nullopt;
    std::vector<std::string> out;
    for (auto e : r)
        out.push_back(text_of(e));
    return out;
}

std::string PyVerdictHost::provided_symbols(const std::string &path)
{
    return text_of(self_.attr("get_nm_provide_res")(py_text(path)));
}

std::string PyVerdictHost::set_text(const std::vector<std::string> &items)
{
    py::set s;
    for (const auto &i : items)
        s.add(py_text(i));
    // The text is a Python set's repr, so the order is the set's iteration order, and an empty
    // list gives "set()".
    return text_of(py::repr(s));
}

std::optional<std::string> PyVerdictHost::recoverable(const std::exception &e)
{
    if (auto *py_err = dynamic_cast<const py::error_already_set *>(&e)) {
        // Only Exception subclasses are recoverable; SystemExit and KeyboardInterrupt give
        // nullopt.
        if (!py_err->matches(PyExc_Exception))
            return std::nullopt;
        return text_of(py::str(py_err->value()));
    }
    // Any non-Python exception is recoverable and carries its what() text.
    return std::string(e.what());
}

} // namespace waypost::linkage_verdict::glue
