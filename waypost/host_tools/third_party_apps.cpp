// Waypost.host_tools: what the checks ask of the host (result and installation paths, shell command
// output, installed package versions, processor facts), the shared lists of whitelisted desktop
// files and base libraries, the virtualised-application classifier and the one-pass discovery of
// third-party desktop files. Module constants are fixed at first import; the functions look up
// their helpers (`run_command`, `get_cpu_info`, `cpu_info_path`) on the module at call time.
#include "waypost/host_tools/host_queries.hpp"

#include "waypost/core/errors.hpp"
#include "waypost/core/private_lock.hpp"
#include "waypost/core/pyglue.hpp"
#include "waypost/core/text.hpp"
#include "waypost/host_tools/desktop_glue.hpp"

#include <pybind11/pybind11.h>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
namespace ht = waypost::host_tools;
namespace dg = waypost::desktop_glue;

namespace {

const char *const IS_VIRTUAL_APP_DOC = "检测应用是否为虚拟化应用类型\n"
                                       ":param pkg_name: 包名\n"
                                       ":param pkg_files: 包内文件列表\n"
                                       ":param desktop_exec: desktop文件的Exec命令（可选）\n"
                                       ":return: (是否虚拟化, 虚拟化类型) "
                                       "如果不是虚拟化应用返回(None, None)";

py::str run_command(py::object command)
{
    std::string cmd = dg::fs_bytes(command);
    if (cmd.find('\0') != std::string::npos)
        throw py::value_error("embedded null byte");
    std::string out;
    {
        // Waiting for the child touches no Python object.
        py::gil_scoped_release release;
        out = ht::run_command_bytes(cmd);
    }
    return waypost::pyglue::decode_text(out);
}

py::str get_package_version(const py::module_ &m, py::object package_name)
{
    // The name goes in as one quoted shell word, so it can never run as shell text.
    std::string name = dg::fs_bytes(py::str(package_name));
    py::object out = m.attr("run_command")(dg::fs_str(ht::package_version_command(name)));
    return py::str(waypost::strip(dg::utf8(out)));
}

py::str get_cpu_info(const py::module_ &m, py::str field)
{
    std::string path = dg::fs_bytes(m.attr("cpu_info_path"));
    std::string text = dg::utf8(waypost::pyglue::decode_text(ht::read_file(path)));
    return py::str(ht::cpu_info_field(text, dg::utf8(field)));
}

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

py::list string_list(const std::vector<std::string> &items)
{
    py::list out;
    for (const auto &s : items)
        out.append(py::str(s));
    return out;
}

// The run lock of a result folder: (descriptor, "") when this run took it, after writing `holder`
// into the file (closing the descriptor releases it); (None, what the holder wrote) when another
// run holds it.
py::tuple private_lock(py::object path, const std::string &holder)
{
    std::string fs = dg::fs_bytes(path);
    std::string held_by;
    std::optional<waypost::PrivateLock> lock = waypost::PrivateLock::try_take(fs, &held_by);
    if (!lock)
        return py::make_tuple(py::none(), dg::fs_str(held_by));
    lock->describe(holder);
    return py::make_tuple(lock->release(), py::str(""));
}

} // namespace

PYBIND11_MODULE(host_tools, m)
{
    waypost::pyglue::register_error_mapping(m);
    py::options options;
    options.disable_function_signatures();

    m.attr("subprocess") = py::module_::import("subprocess");
    m.attr("os") = py::module_::import("os");

    const std::string home = ht::current_home();
    m.attr("user_home_dir") = dg::fs_str(home);
    m.attr("result_path") = dg::fs_str(ht::result_path_for(home));
    m.attr("opt_path") = py::str(ht::OPT_PATH);
    m.attr("status_file_path") = py::str(ht::STATUS_FILE_PATH);
    m.attr("cpu_info_path") = py::str(ht::CPU_INFO_PATH);

    // No py::arg on the query functions: they take their arguments by position only.
    m.def(
        "get_cpu_info", [m](py::str field) { return get_cpu_info(m, field); },
        "Value of the first line of the processor-information file that begins with the field.");
    m.def(
        "get_cpu_model_name", [m]() { return m.attr("get_cpu_info")("model name"); },
        "The processor's model name, or \"\".");
    m.def("run_command", &run_command,
          "Run a shell command line and return its standard output as text.");
    m.def(
        "get_package_version", [m](py::object name) { return get_package_version(m, name); },
        "Installed version of a package, or \"\".");
    m.def(
        "get_desktop_in_sys", [m](py::object log) { return get_desktop_in_sys(m, log); },
        "Owner packages of the third-party application desktop files, with display names.");

    m.attr("desktop_whitelist") = string_list(ht::desktop_whitelist());
    m.attr("ignore_lib") = string_list(ht::ignore_lib());
    py::dict types;
    for (const auto &t : ht::virtual_app_types())
        types[py::str(t.key)] = py::str(t.label);
    m.attr("VIRTUAL_APP_TYPES") = types;

    m.def("private_lock", &private_lock,
          "private_lock(path, holder)\n\nTakes, without waiting, the lock on the file `path` that "
          "only this account can open (created 0600, a link at the name refused). Returns "
          "(descriptor, '') after writing `holder` into it, or (None, what the holder wrote) when "
          "another process holds it.",
          py::arg("path"), py::arg("holder"));
    m.def("is_virtual_app", &is_virtual_app, IS_VIRTUAL_APP_DOC, py::arg("pkg_name"),
          py::arg("pkg_files"), py::arg("desktop_exec") = py::none());
}
