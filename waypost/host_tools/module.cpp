// Waypost.host_tools: what the checks ask of the host (result and installation paths, shell command
// output, installed package versions, processor facts), the shared lists of whitelisted desktop
// files and base libraries, the virtualised-application classifier and the one-pass discovery of
// third-party desktop files. Module constants are fixed at first import; the functions look up
// their helpers (`run_command`, `get_cpu_info`, `cpu_info_path`) on the module at call time.
#include "waypost/host_tools/host_queries.hpp"

#include "waypost/core/pyglue.hpp"
#include "waypost/host_tools/desktop_glue.hpp"
#include "waypost/host_tools/functions.hpp"

#include <pybind11/pybind11.h>
#include <string>
#include <vector>

namespace py = pybind11;
namespace ht = waypost::host_tools;
namespace dg = waypost::desktop_glue;

namespace {

py::list string_list(const std::vector<std::string> &items)
{
    py::list out;
    for (const auto &s : items)
        out.append(py::str(s));
    return out;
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
    m.attr("user_home_dir") = dg::fs_text(home);
    m.attr("result_path") = dg::fs_text(ht::result_path_for(home));
    m.attr("opt_path") = py::str(ht::OPT_PATH);
    m.attr("status_file_path") = py::str(ht::STATUS_FILE_PATH);
    m.attr("cpu_info_path") = py::str(ht::CPU_INFO_PATH);

    ht::add_host_queries(m);
    ht::add_desktop_discovery(m);

    m.attr("desktop_whitelist") = string_list(ht::desktop_whitelist());
    m.attr("ignore_lib") = string_list(ht::ignore_lib());
    py::dict types;
    for (const auto &t : ht::virtual_app_types())
        types[py::str(t.key)] = py::str(t.label);
    m.attr("VIRTUAL_APP_TYPES") = types;

    ht::add_run_lock(m);
    ht::add_virtual_app_classifier(m);
}
