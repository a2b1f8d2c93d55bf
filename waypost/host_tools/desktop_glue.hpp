// Binding helpers that host_tools and package_roster share for reading desktop files: paths between
// Python text and file-system bytes, the encoding query through the module's own `run_command`
// (looked up at call time, as module code would), decoding in the encoding it names, and the
// logged skip of an entry that is no readable file. The text tests themselves are in
// host_queries.hpp.
#pragma once

#include "waypost/core/errors.hpp"
#include "waypost/core/pyglue.hpp"
#include "waypost/host_tools/host_queries.hpp"

#include <cstring>
#include <optional>
#include <pybind11/pybind11.h>
#include <string>

namespace waypost::desktop_glue {

namespace py = pybind11;

// A path or command as the file system sees it (os.fsencode); bytes pass as they are.
inline std::string fs_bytes(py::handle value)
{
    if (PyBytes_Check(value.ptr()))
        return std::string(py::reinterpret_borrow<py::bytes>(value));
    if (!PyUnicode_Check(value.ptr()))
        throw py::type_error(std::string("expected str, bytes or os.PathLike object, not ") +
                             Py_TYPE(value.ptr())->tp_name);
    PyObject *b = PyUnicode_EncodeFSDefault(value.ptr());
    if (!b)
        throw py::error_already_set();
    return std::string(py::reinterpret_steal<py::bytes>(b));
}

using waypost::pyglue::fs_text;

inline std::string utf8(py::handle text)
{
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data)
        throw py::error_already_set();
    return std::string(data, static_cast<size_t>(size));
}

// What the readers treat as an encoding problem: an unknown encoding name, or text that cannot be
// decoded or encoded.
inline bool is_encoding_problem(const py::error_already_set &e)
{
    return e.matches(PyExc_LookupError) || e.matches(PyExc_UnicodeError);
}

// The desktop whitelist a module holds now, as file-system names.
inline host_tools::NameSet whitelist_of(const py::object &module)
{
    host_tools::NameSet names;
    for (auto item : module.attr("desktop_whitelist"))
        names.insert(fs_bytes(item));
    return names;
}

// The answer of the encoding query, unchanged (line end included), run through `run_command` of
// `module`.
inline py::object query_encoding(const py::object &module, const std::string &path)
{
    return module.attr("run_command")(fs_text(host_tools::encoding_query_command(path)));
}

// The file's text in the named encoding, strictly decoded with line ends unified, as UTF-8.
// Encoding problems are raised as the interpreter's errors; a file that cannot be read as OsError.
inline std::string read_text(const std::string &path, const py::object &encoding)
{
    if (!PyUnicode_Check(encoding.ptr()))
        throw py::type_error("the encoding name must be text");
    std::string name = utf8(encoding);
    std::string bytes = host_tools::read_file(path);
    return utf8(pyglue::decode_text(bytes, name.c_str()));
}

inline void log_encoding_skip(const py::object &log, const std::string &path)
{
    log.attr("error")(
        py::str("Skipping file {} due to encoding issues").format(pyglue::name_text(path)));
}

// One odd entry (vanished, a dangling link, a directory or a FIFO named like a desktop file) must
// not end a pass: true, after an error line naming it, when `path` is no regular file.
inline bool skip_unreadable(const py::object &log, const std::string &path)
{
    auto reason = host_tools::unreadable_reason(path);
    if (!reason)
        return false;
    log.attr("error")(
        py::str("Skipping file {}: {}").format(pyglue::name_text(path), py::str(*reason)));
    return true;
}

// read_text(), or nothing after an error line when the file cannot be read all the same (it
// vanished or changed since it was looked at). Encoding problems are raised as read_text raises
// them.
inline std::optional<std::string> read_text_or_skip(const py::object &log, const std::string &path,
                                                    const py::object &encoding)
{
    try {
        return read_text(path, encoding);
    } catch (const OsError &e) {
        log.attr("error")(
            py::str("Skipping file {}: {}").format(pyglue::name_text(path),
                                                   py::str(std::strerror(e.err()))));
        return std::nullopt;
    }
}

} // namespace waypost::desktop_glue
