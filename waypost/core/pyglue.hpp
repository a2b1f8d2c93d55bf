// Binding support shared by every extension module: the one class builder that turns C++ functions
// into methods of real Python classes over arbitrary (Python) bases, the module-local mapping of our
// C++ error types to Python exceptions, and text decoding the way the interpreter decodes.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace waypost::pyglue {

namespace py = pybind11;

// Builds a real Python class: `type(name, bases, namespace)` with the bases given (typically taken
// from the relatively imported probe_base), then attributes and methods set on it. Methods are
// `py::cpp_function`s bound with `py::is_method`, so they bind like Python functions: the MRO,
// `super()`, subclassing and class attributes all work the Python way.
//
//     auto cls = ClassBuilder(m, "DebInfo", py::make_tuple(base), "doc")
//                    .attr("name", py::str("deb_info"))
//                    .init(&deb_info::construct)
//                    .def("collect_info", &deb_info::collect_info)
//                    .finish();
class ClassBuilder {
public:
    ClassBuilder(py::module_ &module, const char *name, py::tuple bases = py::tuple(),
                 const char *doc = nullptr);

    // A class attribute (shared by all instances, read through them the Python way).
    ClassBuilder &attr(const char *name, py::object value);

    // An instance method; `f` takes the instance (py::object) first.
    template <typename F, typename... Extra>
    ClassBuilder &def(const char *name, F &&f, const Extra &...extra)
    {
        // No py::sibling: a method overrides what a base defines, it never overloads it.
        py::cpp_function fn(std::forward<F>(f), py::name(name), py::is_method(cls_), extra...);
        py::setattr(cls_, name, fn);
        return *this;
    }

    // The constructor. pybind11 treats a function *named* __init__ as its own constructor and would
    // reject a plain Python instance, so the function carries the name "construct" and is only
    // stored under __init__.
    template <typename F, typename... Extra> ClassBuilder &init(F &&f, const Extra &...extra)
    {
        py::cpp_function fn(std::forward<F>(f), py::name("construct"), py::is_method(cls_),
                            extra...);
        py::setattr(cls_, "__init__", fn);
        return *this;
    }

    template <typename F, typename... Extra>
    ClassBuilder &def_static(const char *name, F &&f, const Extra &...extra)
    {
        py::cpp_function fn(std::forward<F>(f), py::name(name), py::scope(cls_), extra...);
        py::setattr(cls_, name, py::staticmethod(fn));
        return *this;
    }

    template <typename F, typename... Extra>
    ClassBuilder &def_classmethod(const char *name, F &&f, const Extra &...extra)
    {
        py::cpp_function fn(std::forward<F>(f), py::name(name), py::scope(cls_), extra...);
        py::setattr(cls_, name, py::reinterpret_steal<py::object>(PyClassMethod_New(fn.ptr())));
        return *this;
    }

    // Puts the class on the module under its name and returns it.
    py::object finish();

    py::object cls() const { return cls_; }

private:
    py::module_ module_;
    std::string name_;
    py::object cls_;
};

// Imports `name` relative to the package of `module` (`from .probe_base import X` in Python).
py::object import_sibling(const py::module_ &module, const char *sibling, const char *attr);

// Maps the project's C++ error types (waypost/core/errors.hpp) to Python exceptions, for this
// module only (global translators would depend on import order):
//   OsError  -> OSError subclass chosen by errno, with the file name
//   PathRefused -> PermissionError whose text is the refusal's own sentence, with the file name
//   SqlError -> sqlite3.OperationalError
//   AptError -> SystemError (as python-apt's apt_pkg.Error is one)
//   ElfError -> OSError without errno
// Call it first in every PYBIND11_MODULE. It also makes the module's commands use the one register
// of running commands of the process (process.hpp: use_command_register), and its loader traces
// the one memo of the loader's answers (ldd_memo.hpp: use_ldd_memo).
void register_error_mapping(py::module_ &module);

// The interpreter's interrupt at a point of our choosing, for native work that runs without the
// GIL (a ProcessOptions::on_wait, the slices of a wait): takes the GIL back, runs the handlers of
// the signals that have arrived (a SIGINT raises KeyboardInterrupt) and throws what they raised as
// py::error_already_set. Only the main thread runs signal handlers; in another nothing happens.
void check_signals();

// Says once in the log (the "waypost" logger) when commands on package files had to run without a
// PID namespace of their own (process.hpp: take_containment_note). With the GIL held.
void log_containment_note();

// Decodes bytes strictly in the named encoding, as the interpreter would (UnicodeDecodeError or
// LookupError otherwise).
py::str decode(const std::string &bytes, const char *encoding);

// The locale's preferred encoding, as text-mode files and pipes use it (asked once).
const std::string &preferred_encoding();

// The display name of a package in the roster mapping `deb_name`, indexed without a default (a
// missing package raises KeyError) unless `own_name_fallback`, where a package the mapping lacks
// stands for itself, as the roster names a package without a display name.
py::object display_name(py::handle deb_name, py::handle package, bool own_name_fallback = false);
// A finding's label: "<display name> ( <package> )".
py::object finding_label(py::handle deb_name, py::handle package, bool own_name_fallback = false);

// Decodes strictly in `encoding` (default: the preferred encoding) with universal newlines: what a
// text-mode pipe or file gives.
py::str decode_text(const std::string &bytes, const char *encoding = nullptr);

// Texts cross between Python and the native code as UTF-8 with lone surrogates kept
// (surrogatepass), so every Python text, however odd, comes back unchanged.
std::string text_of(py::handle value);
py::str py_text(const std::string &text);

// A Python list of the texts of `texts` (any range of std::string), in its order.
template <typename Texts>
py::list py_text_list(const Texts &texts)
{
    py::list out;
    for (const std::string &t : texts)
        out.append(py_text(t));
    return out;
}

// A path as the file system names it (os.fsencode; bytes pass as they are).
std::string fs_of(py::handle value);
// A path as open() takes it (str, bytes or os.PathLike) to its file-system bytes.
std::string fs_path(py::handle path);
// File-system bytes back to text (os.fsdecode): undecodable bytes become surrogates, so odd names
// survive the round trip.
py::str fs_text(const std::string &bytes);

// A file name where it meets Python text (log lines, rows, findings), in the tree's one escaping
// form: the name's file-system bytes with each byte that is not well-formed UTF-8 written as \xNN
// (backslash_escape_invalid_utf8, as the ELF facts store odd names). A UTF-8 name is unchanged.
py::str name_text(std::string_view fs_bytes);
// The same for a path given as Python str (through os.fsencode) or bytes.
py::str name_text_of(py::handle path);

} // namespace waypost::pyglue
