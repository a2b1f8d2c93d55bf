// The third-party applications of the host: the one-pass discovery of the shown, non-whitelisted
// application desktop files with their owner packages and display names, and the classifier that
// tells a virtualised application (and its kind) by its package name, files and Exec command.
#include "waypost/host_tools/host_queries.hpp"

#include "waypost/core/pyglue.hpp"
#include "waypost/host_tools/desktop_glue.hpp"
#include "waypost/host_tools/functions.hpp"

#include <optional>
#include <string>
#include <vector>

namespace ht = waypost::host_tools;
namespace dg = waypost::desktop_glue;

namespace waypost::host_tools {

namespace {

const char *const IS_VIRTUAL_APP_DOC = "检测应用是否为虚拟化应用类型\n"
                                       ":param pkg_name: 包名\n"
                                       ":param pkg_files: 包内文件列表\n"
                                       ":param desktop_exec: desktop文件的Exec命令（可选）\n"
                                       ":return: (是否虚拟化, 虚拟化类型) "
                                       "如果不是虚拟化应用返回(None, None)";

// A value that the classifier would lower-case or test for a suffix: text only.
std::string classifier_text(py::handle value)
{
    if (!PyUnicode_Check(value.ptr())) {
        PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute 'lower'",
                     Py_TYPE(value.ptr())->tp_name);
        throw py::error_already_set();
    }
    return dg::utf8(value);
}

py::tuple is_virtual_app(py::object pkg_name, py::object pkg_files, py::object desktop_exec)
{
    std::string name = classifier_text(pkg_name);
    std::vector<std::string> files;
    for (auto file : py::iter(pkg_files))
        files.push_back(classifier_text(file));
    std::string exec;
    int truthy = PyObject_IsTrue(desktop_exec.ptr());
    if (truthy < 0)
        throw py::error_already_set();
    if (truthy)
        exec = classifier_text(desktop_exec);
    auto key = ht::classify_virtual_app(name, files, exec);
    if (!key)
        return py::make_tuple(py::none(), py::none());
    return py::make_tuple(true, py::str(*key));
}

py::tuple get_desktop_in_sys(const py::module_ &m, py::object log)
{
    py::list deb_list;
    py::dict deb_name;
    const auto whitelist = dg::whitelist_of(m);
    for (const auto &entry : ht::list_dir(ht::APPLICATIONS_DIR)) {
        if (!ht::is_desktop_candidate(entry, whitelist))
            continue;
        const std::string path = std::string(ht::APPLICATIONS_DIR) + "/" + entry;
        if (dg::skip_unreadable(log, path))
            continue;
        py::object encoding = dg::query_encoding(m, path);
        try {
            auto text = dg::read_text_or_skip(log, path, encoding);
            if (!text)
                continue;
            if (ht::is_hidden(*text)) {
                log.attr("info")(py::str("==========discard NoDisplay desktop:{}")
                                     .format(waypost::pyglue::name_text(entry)));
                continue;
            }
            std::optional<std::string> owner_out;
            {
                // Waiting for dpkg touches no Python object.
                py::gil_scoped_release release;
                owner_out = ht::query_owner(path);
            }
            if (!owner_out)
                continue;
            // Only the owner is decoded: the path dpkg repeats after it may be any bytes.
            py::str owner = waypost::pyglue::decode(ht::owner_prefix(*owner_out), "utf-8");
            if (std::string(owner) == "dpkg-query" || deb_list.contains(owner))
                continue;
            deb_list.append(owner);
            auto again = dg::read_text_or_skip(log, path, encoding);
            if (!again)
                continue;
            auto name = ht::scan_display_name(ht::read_lines(*again));
            if (name)
                deb_name[owner] = py::str(*name);
        } catch (const py::error_already_set &e) {
            if (!dg::is_encoding_problem(e))
                throw;
            dg::log_encoding_skip(log, path);
        }
    }
    return py::make_tuple(deb_list, deb_name);
}

} // namespace

void add_desktop_discovery(py::module_ &m)
{
    m.def(
        "get_desktop_in_sys", [m](py::object log) { return get_desktop_in_sys(m, log); },
        "Owner packages of the third-party application desktop files, with display names.");
}

void add_virtual_app_classifier(py::module_ &m)
{
    m.def("is_virtual_app", &is_virtual_app, IS_VIRTUAL_APP_DOC, py::arg("pkg_name"),
          py::arg("pkg_files"), py::arg("desktop_exec") = py::none());
}

} // namespace waypost::host_tools
