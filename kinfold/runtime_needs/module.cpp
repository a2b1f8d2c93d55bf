// Kinfold.runtime_needs: the open-file recorder, an interactive console dialogue. It asks for the
// start command of a running program, samples that process's open files once a second until
// Ctrl-C and writes them by category into <save_path>/<program>_open_file. The prompt, the
// printing and the interrupt are the interpreter's (input, sys.stdout, KeyboardInterrupt;
// open_file_dialogue.cpp); the commands, the sampling and the file are native
// (kinfold/runtime_needs/open_files.hpp). Nothing in the system calls it: the command
// kinfold/runtime_needs/runtime-needs runs it once.
#include "kinfold/runtime_needs/classes.hpp"
#include "waypost/core/pyglue.hpp"

namespace py = pybind11;

PYBIND11_MODULE(runtime_needs, m)
{
    namespace rn = kinfold::runtime_needs;
    waypost::pyglue::register_error_mapping(m);

    py::str cwd = rn::working_directory();
    m.attr("cwd") = cwd;
    m.attr("save_path") = py::str("{}/open_file").format(cwd);

    rn::add_open_file_dialogue(m);
}
