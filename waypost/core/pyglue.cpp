/*
 * Glue between the native code and Python. It builds Python classes at run time through
 * builtins.type and shares one command register and one loader memo among every extension module's
 * copy of the native code. It also turns native exceptions into Python ones, and it converts
 * between Python objects and bytes using strict decoding, the file-system encoding, or UTF-8 with
 * surrogatepass.
 */
#include "waypost/core/pyglue.hpp"

#include "waypost/core/errors.hpp"
#include "waypost/core/ldd_memo.hpp"
#include "waypost/core/process.hpp"
#include "waypost/core/text.hpp"

#include <cerrno>

namespace waypost::pyglue {

// The class exists as soon as the builder does, made the way a class statement makes it:
// type(name, bases, namespace). __module__ and __qualname__ make its repr name the module. It is
// bound on the module only by finish.
ClassBuilder::ClassBuilder(py::module_ &module, const char *name, py::tuple bases, const char *doc)
    : module_(module), name_(name)
{
    py::dict ns;
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = py::str(name);
    if (doc)
        ns["__doc__"] = py::str(doc);
    if (bases.empty())
        bases = py::make_tuple(py::module_::import("builtins").attr("object"));
    py::object type = py::module_::import("builtins").attr("type");
    cls_ = type(py::str(name), bases, ns);
}

// Sets the attribute on the class that already exists and returns the builder, so calls can be
// chained.
ClassBuilder &ClassBuilder::attr(const char *name, py::object value)
{
    py::setattr(cls_, name, std::move(value));
    return *this;
}

// Binds the class on the module under its name and returns it.
py::object ClassBuilder::finish()
{
    module_.attr(name_.c_str()) = cls_;
    return cls_;
}

// take_containment_note yields the note at most once, so the warning is logged once per process.
// The caller must hold the GIL.
void log_containment_note()
{
    if (auto note = take_containment_note())
        py::module_::import("logging").attr("getLogger")("waypost").attr("warning")(*note);
}

// Made to serve as ProcessOptions::on_wait. The wait may run without the GIL, so it takes the GIL
// first. PyErr_CheckSignals runs pending Python signal handlers, and a nonzero result means one
// raised (KeyboardInterrupt, say). Throwing it makes run_process kill and reap the child before
// the Python error propagates.
void check_signals()
{
    py::gil_scoped_acquire gil;
    log_containment_note();
    if (PyErr_CheckSignals() != 0)
        throw py::error_already_set();
}

py::object import_sibling(const py::module_ &module, const char *sibling, const char *attr)
{
    // Strips the last dotted component. For "waypost.foo" and sibling "bar" this imports
    // "waypost.bar". A name without a dot is kept whole, because rfind gives npos.
    std::string package = py::str(module.attr("__name__"));
    package = package.substr(0, package.rfind('.'));
    py::object mod = py::module_::import((package + "." + sibling).c_str());
    // With a null attr the module itself is returned.
    return attr ? mod.attr(attr) : mod;
}

namespace {

// Restores errno on scope exit, so that PyErr_SetFromErrno sees the value we set.
class ErrnoGuard {
public:
    explicit ErrnoGuard(int value) : saved_(errno) { errno = value; }
    ~ErrnoGuard() { errno = saved_; }
    ErrnoGuard(const ErrnoGuard &) = delete;
    ErrnoGuard &operator=(const ErrnoGuard &) = delete;

private:
    int saved_;
};

} // namespace

void register_error_mapping(py::module_ &)
{
    // One register of running commands and one memo of the loader's answers for the whole process
    // (process.hpp, ldd_memo.hpp): every module links its own copy of the native code, so the
    // first module loaded hands out its own and every later one takes it.
    static const char *const COMMANDS = "waypost.command_register";
    // get_shared_data returns null when no module has stored the key yet, so the first module
    // stores its own state and every later one adopts it.
    if (void *shared = py::get_shared_data(COMMANDS))
        use_command_register(shared);
    else
        py::set_shared_data(COMMANDS, command_register());
    static const char *const LDD_MEMO = "waypost.ldd_memo";
    if (void *shared = py::get_shared_data(LDD_MEMO))
        use_ldd_memo(*static_cast<std::shared_ptr<LddMemo> *>(shared));
    else // kept for the life of the process, as the memo it points to
        py::set_shared_data(LDD_MEMO, new std::shared_ptr<LddMemo>(ldd_memo()));
    // A local translator applies only to exceptions thrown through this module's bindings. An
    // exception matched by no catch here escapes the lambda and goes on to pybind11's other
    // translators.
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p)
                std::rethrow_exception(p);
        } catch (const PathRefused &e) {
            // strerror's "Operation not permitted" would not say what was refused, nor why. Paths
            // decode as the file system's names do; a failed decode leaves its own error set.
            auto decoded = [](const std::string &bytes) {
                return py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefaultAndSize(
                    bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
            };
            py::object text = decoded(e.what()), name = decoded(e.path());
            if (text && name) {
                // Called with three arguments, PermissionError fills in errno, strerror and
                // filename, as an OSError raised by Python itself would.
                PyObject *error = PyObject_CallFunction(PyExc_PermissionError, "iOO", e.err(),
                                                        text.ptr(), name.ptr());
                if (error) {
                    PyErr_SetObject(PyExc_PermissionError, error);
                    Py_DECREF(error);
                }
            }
        } catch (const OsError &e) {
            // PyErr_SetFromErrno reads the global errno. The guard sets errno to the error's own
            // code for these calls and restores the old value afterwards.
            ErrnoGuard guard(e.err());
            if (e.path().empty())
                PyErr_SetFromErrno(PyExc_OSError);
            else
                PyErr_SetFromErrnoWithFilename(PyExc_OSError, e.path().c_str());
        } catch (const SqlError &e) {
            py::object cls = py::module_::import("sqlite3").attr("OperationalError");
            PyErr_SetString(cls.ptr(), e.what());
        } catch (const AptError &e) {
            PyErr_SetString(PyExc_SystemError, e.what());
        } catch (const ElfError &e) {
            PyErr_SetString(PyExc_OSError, e.what());
        }
    });
}

py::str decode(const std::string &bytes, const char *encoding)
{
    // With "strict", any byte sequence invalid in the encoding raises UnicodeDecodeError, thrown
    // as error_already_set.
    PyObject *s = PyUnicode_Decode(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), encoding,
                                   "strict");
    if (!s)
        throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

const std::string &preferred_encoding()
{
    // Computed once on the first call. A later change of locale is not seen.
    static const std::string name =
        py::str(py::module_::import("locale").attr("getpreferredencoding")(false));
    return name;
}

py::str decode_text(const std::string &bytes, const char *encoding)
{
    // Decode first, then unify line ends, as a text-mode stream does: the other order would be
    // wrong for encodings that are not ASCII-compatible (UTF-16).
    py::str text = decode(bytes, encoding ? encoding : preferred_encoding().c_str());
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!utf8)
        throw py::error_already_set();
    std::string_view view(utf8, static_cast<size_t>(size));
    // Text without a carriage return is returned as decoded. Otherwise universal_newlines rewrites
    // it.
    if (view.find('\r') == std::string_view::npos)
        return text;
    return py::str(universal_newlines(view));
}

py::object display_name(py::handle deb_name, py::handle package, bool own_name_fallback)
{
    try {
        // Only a KeyError, and only with the fallback asked for, yields the package's own name.
        // Any other error propagates.
        return deb_name[package];
    } catch (py::error_already_set &e) {
        if (!own_name_fallback || !e.matches(PyExc_KeyError))
            throw;
        return py::reinterpret_borrow<py::object>(package);
    }
}

py::object finding_label(py::handle deb_name, py::handle package, bool own_name_fallback)
{
    // A package "foo" shown as "Foo" gives "Foo ( foo )".
    return py::str("{} ( {} )").attr("format")(display_name(deb_name, package, own_name_fallback),
                                                 package);
}

std::string text_of(py::handle value)
{
    // str() of the value is encoded with surrogatepass, so lone surrogates become bytes instead of
    // raising an error.
    PyObject *b = PyUnicode_AsEncodedString(py::str(value).ptr(), "utf-8", "surrogatepass");
    if (!b)
        throw py::error_already_set();
    return std::string(py::reinterpret_steal<py::bytes>(b));
}

py::str py_text(const std::string &text)
{
    // The inverse of text_of: surrogatepass decodes back the surrogates that text_of encoded.
    PyObject *s =
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
    if (!s)
        throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

std::string fs_of(py::handle value)
{
    // bytes are taken as they are. Anything else goes through str() and the file-system encoding.
    if (PyBytes_Check(value.ptr()))
        return std::string(py::reinterpret_borrow<py::bytes>(value));
    PyObject *b = PyUnicode_EncodeFSDefault(py::str(value).ptr());
    if (!b)
        throw py::error_already_set();
    return std::string(py::reinterpret_steal<py::bytes>(b));
}

std::string fs_path(py::handle path)
{
    PyObject *converted = nullptr;
    // PyUnicode_FSConverter accepts str, bytes and os.PathLike objects and sets a Python error for
    // any other type.
    if (!PyUnicode_FSConverter(path.ptr(), &converted))
        throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(converted);
}

py::str fs_text(const std::string &bytes)
{
    PyObject *s =
        PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    if (!s)
        throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

py::str name_text(std::string_view fs_bytes)
{
    // Bytes that are not valid UTF-8 are escaped with backslashes first, so the decode that
    // follows cannot fail on them.
    return py_text(backslash_escape_invalid_utf8(fs_bytes));
}

py::str name_text_of(py::handle path) { return name_text(fs_of(path)); }

} // namespace waypost::pyglue
