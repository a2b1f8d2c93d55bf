// The Python side of the Qt steps in qt_conf.hpp, shared by the Qt collector (QtInfo) and the Qt
// comparer (QtInDebCompare): their QtStatusEnum, the index of the packages' files, a qt.conf
// answer or an objdump reading as Python values, and the probe of every library below a plug-in
// directory. Each module keeps its own enum object and its own way of naming paths and logging a
// skipped file; those come in as arguments.
#pragma once

#include "waypost/content_scan/qt_conf.hpp"
#include "waypost/core/pyglue.hpp"

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

namespace waypost::qtconf::glue {

namespace py = pybind11;

// Makes the module's QtStatusEnum from `enum_type` (enum.Enum), sets it as m.QtStatusEnum and in
// `slot`, and drops `slot` at exit, so no Python object outlives the interpreter in a static.
inline void add_status_enum(py::module_ &m, const py::object &enum_type, py::object &slot)
{
    py::list members;
    for (const auto &[name, value] : status_members())
        members.append(py::make_tuple(py::str(name), pyglue::py_text(value)));
    py::object e = enum_type("QtStatusEnum", members, py::arg("module") = m.attr("__name__"));
    m.attr("QtStatusEnum") = e;
    slot = e;
    py::module_::import("atexit").attr("register")(
        py::cpp_function([&slot] { slot = py::object(); }));
}

// Records a package's files once: `deb_info[deb]` the files, `deb_base_file[deb]` their base names.
inline void remember(py::dict &deb_info, py::dict &deb_base_file, py::handle deb,
                     const py::object &files)
{
    if (!deb_info.contains(deb))
        deb_info[deb] = files;
    if (!deb_base_file.contains(deb)) {
        py::list names;
        for (auto path : files)
            names.append(pyglue::py_text(basename_of(pyglue::text_of(path))));
        deb_base_file[deb] = names;
    }
}

// The packages of `deb_info` by what they carry (place()): the first qt.conf and the first own Qt
// core of each, and those without a qt.conf, in the mapping's order.
struct Sorted {
    py::dict qtconf, qtcore;
    py::list without_qtconf;
};

inline Sorted sort_packages(const py::dict &deb_info)
{
    Sorted s;
    for (auto item : deb_info) {
        std::vector<py::handle> files;
        std::vector<std::string> paths;
        for (auto path : item.second) {
            files.push_back(path);
            paths.push_back(pyglue::text_of(path));
        }
        Placement where = place(paths);
        if (where.qt_conf)
            s.qtconf[item.first] = files[*where.qt_conf];
        else
            s.without_qtconf.append(item.first);
        if (where.qt_core)
            s.qtcore[item.first] = files[*where.qt_core];
    }
    return s;
}

// parse_qt_conf's answer for the qt.conf named `qt_conf` (Python text) with these decoded lines:
// the plug-in directory as text, or the member of `status_enum` that stands for the reason.
inline py::object conf_answer(const py::object &qt_conf, const std::vector<std::string> &lines,
                              const std::function<bool(const std::string &)> &exists,
                              const py::object &status_enum)
{
    Answer answer = resolve(pyglue::text_of(qt_conf), read_values(lines), exists);
    if (answer.status == Status::Path)
        return pyglue::py_text(answer.path);
    return status_enum.attr(status_member(answer.status));
}

// parse_qt_plugins_lib's answer: {"lib": lib, "require_from": [...], "qt5core": version}.
inline py::dict needs_dict(const py::object &lib, const QtNeeds &needs)
{
    py::dict result;
    result["lib"] = lib;
    result["require_from"] = pyglue::py_text_list(needs.require_from);
    result["qt5core"] = pyglue::py_text(needs.qt5core);
    return result;
}

// parse_qt_version's answer: the last version as text, or None.
inline py::object version_or_none(const std::vector<std::string> &lines)
{
    auto version = last_version(lines);
    return version ? py::object(pyglue::py_text(*version)) : py::object(py::none());
}

// The instance's `method` called with `arg` (a probe, a qt.conf reading), or nothing after
// `skip(error)` when it raises an Exception: one odd file is passed over, never the end of the run.
template <typename Skip>
std::optional<py::object> answer_or_skip(const py::object &self, const char *method,
                                         const py::object &arg, Skip skip)
{
    try {
        return self.attr(method)(arg);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        skip(e);
        return std::nullopt;
    }
}

// Probes each library below the plug-in directory `dir` (file-system bytes) through the instance's
// parse_qt_plugins_lib, given the path as `as_path` makes it, one at a time: a probe that raises
// an Exception goes to `skip(lib, error)` and the walk goes on; a probe that answers None is passed
// over; any other answer goes to `found(answer)` before the next library is probed.
template <typename AsPath, typename Skip, typename Found>
void probe_plugin_libs(const py::object &self, const std::string &dir, AsPath as_path, Skip skip,
                       Found found)
{
    for (const auto &lib : plugin_libs(dir)) {
        auto answer = answer_or_skip(self, "parse_qt_plugins_lib", as_path(lib),
                                     [&](py::error_already_set &e) { skip(lib, e); });
        if (answer && !answer->is_none())
            found(*answer);
    }
}

} // namespace waypost::qtconf::glue
