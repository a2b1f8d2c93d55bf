// ZarnDeb: the roster of packages a run examines. It lists the packages the launcher names in
// `custom_list` and (unless told not to) the owners of the shown third-party application desktop
// files, reads each one's file list from the dpkg database into `deb_dict` and gives every listed
// package a display name in `deb_name`.
#include "waypost/core/apt.hpp"
#include "waypost/core/errors.hpp"
#include "waypost/core/pyglue.hpp"
#include "waypost/core/text.hpp"
#include "waypost/host_tools/desktop_glue.hpp"
#include "waypost/host_tools/host_queries.hpp"
#include "waypost/package_roster/classes.hpp"

#include <cstring>
#include <memory>
#include <pybind11/pybind11.h>
#include <string>
#include <vector>

namespace py = pybind11;
namespace ht = waypost::host_tools;
namespace dg = waypost::desktop_glue;

namespace waypost::package_roster {

namespace {

void construct(py::object self, py::object log, py::object third_app_flag)
{
    self.attr("log") = log;
    self.attr("_third_app_list") = py::list();
    self.attr("deb_name") = py::dict();
    self.attr("deb_dict") = py::dict();
    self.attr("deb_list") = py::list();
    int discover = PyObject_IsTrue(third_app_flag.ptr());
    if (discover < 0)
        throw py::error_already_set();
    if (discover) {
        self.attr("get_third_app_list")();
        py::object deb_list = self.attr("deb_list");
        for (auto name : self.attr("custom_list"))
            deb_list.attr("append")(name);
        for (auto name : self.attr("_third_app_list"))
            deb_list.attr("append")(name);
    } else {
        // The class's list itself, not a copy: what the launcher adds later shows here too.
        self.attr("deb_list") = self.attr("custom_list");
    }
    self.attr("get_deb_dict")();
    self.attr("get_deb_name")();
}

void get_third_app_list(py::object self)
{
    py::object paths = self.attr("get_sys_desktop_list")();
    py::object third = self.attr("_third_app_list");
    py::object log = self.attr("log");
    for (auto item : paths) {
        const std::string path = dg::fs_bytes(item);
        std::optional<std::string> out;
        {
            // Waiting for dpkg touches no Python object.
            py::gil_scoped_release release;
            out = ht::query_owner(path);
        }
        if (!out)
            continue;
        // Only the owner is decoded: the path dpkg repeats after it may hold bytes that are not
        // text in the locale's encoding, and one such file name must not end the discovery.
        py::str owner;
        try {
            owner = waypost::pyglue::decode_text(ht::owner_prefix(*out));
        } catch (const py::error_already_set &e) {
            if (!dg::is_encoding_problem(e))
                throw;
            dg::log_encoding_skip(log, path);
            continue;
        }
        if (std::string(owner) == "dpkg-query" || third.contains(owner))
            continue;
        third.attr("append")(owner);
    }
}

// The lines of a list file that decode, joined again; each line that does not is logged (its
// name escaped) and left out.
std::string decodable_lines(const py::object &log, const std::string &list_path,
                            const std::string &bytes)
{
    std::string text;
    for (const std::string &line : waypost::split(bytes, "\n")) {
        try {
            text += dg::utf8(waypost::pyglue::decode_text(line));
            text += '\n';
        } catch (const py::error_already_set &e) {
            if (!dg::is_encoding_problem(e))
                throw;
            log.attr("error")(py::str("Skipping line {} of {} due to encoding issues")
                                  .format(waypost::pyglue::name_text(line),
                                          waypost::pyglue::name_text(list_path)));
        }
    }
    return text;
}

void get_deb_dict(py::object self)
{
    std::unique_ptr<waypost::apt::Cache> cache;
    {
        // Opening the cache reads the package database; no Python object is involved.
        py::gil_scoped_release release;
        cache = std::make_unique<waypost::apt::Cache>();
    }
    py::object deb_list = self.attr("deb_list");
    if (!PyObject_IsTrue(deb_list.ptr()))
        return;
    py::object log = self.attr("log");
    py::object deb_dict = self.attr("deb_dict");
    for (auto item : deb_list) {
        const std::string name = dg::utf8(item);
        if (!cache->has_package(name) || !cache->installed_version(name)) {
            log.attr("error")(py::str("软件包: {} 未在系统中找到!").format(item));
            continue;
        }
        // Found as dpkg finds it, so a name given without its architecture qualifier still
        // reaches "NAME:ARCH.list".
        const std::string list_path =
            ht::list_file_path(ht::DPKG_INFO_DIR, name, cache->installed_architecture(name));
        std::string bytes;
        try {
            bytes = ht::read_file(list_path);
        } catch (const waypost::OsError &e) {
            log.attr("error")(py::str("Skipping file {}: {}")
                                  .format(waypost::pyglue::name_text(list_path),
                                          py::str(std::strerror(e.err()))));
            continue;
        }
        std::string text;
        try {
            text = dg::utf8(waypost::pyglue::decode_text(bytes));
        } catch (const py::error_already_set &e) {
            if (!dg::is_encoding_problem(e))
                throw;
            // A package chooses its own file names: one that does not decode costs only its
            // own line, never the package.
            text = decodable_lines(log, list_path, bytes);
        }
        std::vector<std::string> files;
        {
            // One stat per listed path, all native.
            py::gil_scoped_release release;
            files = ht::regular_file_lines(text);
        }
        if (deb_dict.contains(item))
            continue;
        py::list kept;
        for (const auto &f : files)
            kept.append(py::str(f));
        deb_dict[item] = kept;
    }
}

py::list get_sys_desktop_list(const py::module_ &m, py::object self)
{
    py::list result;
    py::object log = self.attr("log");
    const auto whitelist = dg::whitelist_of(m);
    for (const auto &entry : ht::list_dir(ht::APPLICATIONS_DIR)) {
        if (!ht::is_desktop_candidate(entry, whitelist))
            continue;
        const std::string path = ht::path_join(ht::APPLICATIONS_DIR, entry);
        if (dg::skip_unreadable(log, path))
            continue;
        py::object encoding = dg::query_encoding(m, path);
        try {
            auto text = dg::read_text_or_skip(log, path, encoding);
            if (!text || ht::is_hidden(*text) || ht::opens_with_xdg_open(*text))
                continue;
            result.append(dg::fs_text(path));
        } catch (const py::error_already_set &e) {
            if (!dg::is_encoding_problem(e))
                throw;
            dg::log_encoding_skip(log, path);
        }
    }
    return result;
}

void get_deb_name(const py::module_ &m, py::object self)
{
    py::object log = self.attr("log");
    py::object deb_name = self.attr("deb_name");
    py::dict deb_dict = self.attr("deb_dict");
    for (auto kv : deb_dict) {
        py::object package = py::reinterpret_borrow<py::object>(kv.first);
        bool named = false;
        for (auto item : kv.second) {
            const std::string path = dg::fs_bytes(item);
            if (!ht::is_app_desktop_path(path) || dg::skip_unreadable(log, path))
                continue;
            py::object encoding = dg::query_encoding(m, path);
            try {
                auto text = dg::read_text_or_skip(log, path, encoding);
                if (!text)
                    continue;
                if (auto name = ht::scan_display_name(ht::read_lines(*text))) {
                    deb_name[package] = py::str(*name);
                    named = true;
                }
            } catch (const py::error_already_set &e) {
                if (!dg::is_encoding_problem(e))
                    throw;
                dg::log_encoding_skip(log, path);
            }
        }
        if (!named)
            deb_name[package] = package;
    }
}

} // namespace

void add_zarn_deb(py::module_ &m)
{
    pyglue::ClassBuilder(m, "ZarnDeb", py::tuple(), "获取系统内第三方软件包列表")
        .attr("custom_list", py::list())
        .init(&construct, py::arg("log"), py::arg("third_app_flag") = true)
        .def("get_third_app_list", &get_third_app_list,
             "Append the owners of third-party application desktop files to _third_app_list.")
        .def("get_deb_dict", &get_deb_dict,
             "Read the dpkg file lists of the packages of deb_list into deb_dict.")
        .def(
            "get_sys_desktop_list", [m](py::object self) { return get_sys_desktop_list(m, self); },
            "Paths of the shown, non-whitelisted application desktop files.")
        .def(
            "get_deb_name", [m](py::object self) { get_deb_name(m, self); },
            "Give every package of deb_dict a display name in deb_name.")
        .finish();
}

} // namespace waypost::package_roster
