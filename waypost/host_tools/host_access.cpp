// What the checks ask of the host: shell command output, installed package versions, processor
// facts, the run lock of a result folder that only this account can open, and whether a folder's
// path is one no other account can redirect.
#include "waypost/host_tools/host_queries.hpp"

#include "waypost/core/checked_folder.hpp"
#include "waypost/core/private_lock.hpp"
#include "waypost/core/process.hpp"
#include "waypost/core/pyglue.hpp"
#include "waypost/core/text.hpp"
#include "waypost/host_tools/desktop_glue.hpp"
#include "waypost/host_tools/functions.hpp"

#include <optional>
#include <string>

namespace ht = waypost::host_tools;
namespace dg = waypost::desktop_glue;

namespace waypost::host_tools {

namespace {

py::str run_command(py::object command)
{
    std::string cmd = dg::fs_bytes(command);
    if (cmd.find('\0') != std::string::npos)
        throw py::value_error("embedded null byte");
    std::string out;
    try {
        // Waiting for the child touches no Python object; the checkpoint takes the GIL back.
        py::gil_scoped_release release;
        out = ht::run_command_bytes(cmd, waypost::pyglue::check_signals);
    } catch (const waypost::ProcessTimeout &) {
        // Said in the run's log, then answered as a command that failed and printed nothing.
        py::module_::import("logging").attr("getLogger")("waypost").attr("error")(
            py::str("run_command: ") +
            waypost::pyglue::name_text(
                waypost::ran_past("the command " + cmd, waypost::FILE_COMMAND_TIME_LIMIT)));
        return py::str("");
    }
    return waypost::pyglue::decode_text(out);
}

py::str get_package_version(const py::module_ &m, py::object package_name)
{
    // The name goes in as one quoted shell word, so it can never run as shell text.
    std::string name = dg::fs_bytes(py::str(package_name));
    py::object out = m.attr("run_command")(dg::fs_text(ht::package_version_command(name)));
    return py::str(waypost::strip(dg::utf8(out)));
}

py::str get_cpu_info(const py::module_ &m, py::str field)
{
    std::string path = dg::fs_bytes(m.attr("cpu_info_path"));
    std::string text = dg::utf8(waypost::pyglue::decode_text(ht::read_file(path)));
    return py::str(ht::cpu_info_field(text, dg::utf8(field)));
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
        return py::make_tuple(py::none(), dg::fs_text(held_by));
    lock->describe(holder);
    return py::make_tuple(lock->release(), py::str(""));
}

} // namespace

void add_host_queries(py::module_ &m)
{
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
        "_end_leftover_processes",
        [] {
            waypost::pyglue::log_containment_note();
            py::gil_scoped_release release;
            waypost::end_leftover_processes();
        },
        "_end_leftover_processes()\n\nEnds and reaps whatever the commands run on packages left "
        "below this process (the launcher's last step).");
}

void add_run_lock(py::module_ &m)
{
    m.def("private_lock", &private_lock,
          "private_lock(path, holder)\n\nTakes, without waiting, the lock on the file `path` that "
          "only this account can open (created 0600, a link at the name refused). Returns "
          "(descriptor, '') after writing `holder` into it, or (None, what the holder wrote) when "
          "another process holds it.",
          py::arg("path"), py::arg("holder"));
    m.def(
        "path_refusal",
        [](py::object path) {
            std::string fs = waypost::pyglue::fs_path(path);
            std::string refusal;
            {
                // A walk over the file system: no Python object is touched.
                py::gil_scoped_release release;
                refusal = waypost::path_refusal(fs);
            }
            return dg::fs_text(refusal);
        },
        "path_refusal(path)\n\nWhy a folder at `path` is refused for what another account could "
        "change on the way to it (a link of another account's, a folder another account owns or "
        "can write, a sticky one excepted), as one sentence beginning 'refused: '; '' when nothing "
        "there is refused. Nothing is made; a missing folder ends the walk, unless a '..' follows "
        "it (FileNotFoundError naming it, as the kernel has it).",
        py::arg("path"));
}

} // namespace waypost::host_tools
