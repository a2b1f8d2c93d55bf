// The recorder's dialogue behind find_exe_open_file: asks for the program until pgrep finds it,
// samples its open files until Ctrl-C and writes the result file under the module's save_path.
// Native work runs without the GIL; the waits take it back between slices to see the interrupt.
#include "kinfold/runtime_needs/classes.hpp"
#include "kinfold/runtime_needs/open_files.hpp"
#include "waypost/core/errors.hpp"
#include "waypost/core/pyglue.hpp"
#include "waypost/core/run_files.hpp"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

namespace kinfold::runtime_needs {

namespace {

namespace rn = kinfold::runtime_needs;

constexpr int SAMPLE_PAUSE_MS = 1000;

// The interpreter's interrupt between slices of every wait: a pending SIGINT raises
// KeyboardInterrupt there.
using waypost::pyglue::check_signals;

// A text (or path-like) as the bytes the system sees, as os.fsencode gives them.
std::string fs_bytes(py::handle text)
{
    PyObject *converted = nullptr;
    if (!PyUnicode_FSConverter(text.ptr(), &converted))
        throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(converted);
}

// The entered text as bytes for pgrep's argument, as os.fsencode gives them (a NUL included: no
// process can match it, so it is simply not found).
std::string entry_bytes(const py::object &entry)
{
    PyObject *encoded = PyUnicode_EncodeFSDefault(py::str(entry).ptr());
    if (!encoded)
        throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(encoded);
}

using waypost::pyglue::fs_text;

// What a command printed, for the terminal: a byte the environment's encoding cannot read shows
// as a replacement character instead of ending the dialogue.
py::str display(const std::string &bytes)
{
    return py::bytes(bytes).attr("decode")(waypost::pyglue::preferred_encoding(), "replace");
}

// Asks until pgrep finds the program; nothing when the user interrupts. End of input reaches the
// caller as input() raises it.
std::optional<rn::FoundProcess> ask_for_program()
{
    py::object input = py::module_::import("builtins").attr("input");
    try {
        for (;;) {
            py::object entry = input("请输入运行中的程序的启动命令：");
            std::string command = entry_bytes(entry);
            std::optional<rn::FoundProcess> found;
            {
                // pgrep runs without the GIL; the checkpoint takes it back to look for signals.
                py::gil_scoped_release release;
                found = rn::find_process(command, check_signals);
            }
            if (found) {
                py::print("=== 成功找到程序");
                py::print("*** ", display(found->listing), " ***");
                return found;
            }
            py::print(py::str("=== {} 未找到请重新输入程序启动命令").format(entry));
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_KeyboardInterrupt))
            throw;
        py::print("\n=== 检测结束。。。");
        return std::nullopt;
    }
}

// Samples once a second until the user interrupts; a sample the interrupt cuts off adds nothing.
rn::OpenFileLines sample_until_interrupted(const std::string &pid)
{
    py::print("=== 开始收集程序动态依赖。。。每秒收集一次");
    py::print("=== 按 ctrl c 停止收集");
    rn::OpenFileLines lines;
    rn::Sampler sampler(pid);
    try {
        // lsof and the pause run without the GIL; the checkpoints take it back.
        py::gil_scoped_release release;
        for (;;) {
            sampler.sample(lines, check_signals);
            rn::wait_with_checkpoints(SAMPLE_PAUSE_MS, check_signals);
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_KeyboardInterrupt))
            throw;
    }
    py::print("\n 收集停止。");
    return lines;
}

void write_result(const py::object &save_path, const std::string &program,
                  const rn::OpenFileLines &lines)
{
    py::print("=== 创建结果存放目录");
    std::string folder = fs_bytes(save_path);
    if (waypost::run_files::path_exists(folder)) {
        py::print("=== 存放目录已存在: ", save_path);
    } else {
        waypost::run_files::make_dirs(folder, waypost::run_files::SHARED_FOLDER);
        py::print("=== 创建完成: ", save_path);
    }
    std::string name = rn::result_file_name(program);
    py::print("=== 保存收集结果: ", fs_text(name));

    // The headings in the environment's text encoding; the paths as lsof printed them.
    std::array<std::string, rn::CATEGORY_COUNT> headings;
    for (std::size_t i = 0; i < rn::CATEGORY_COUNT; ++i)
        headings[i] = py::bytes(
            py::str(rn::CATEGORY_NAMES[i]).attr("encode")(waypost::pyglue::preferred_encoding()));
    waypost::run_files::write_file_replacing(
        folder + "/" + name, rn::render_result(headings, lines.paths(), rn::machine_name()),
        waypost::run_files::SHARED_FILE);
    py::print("=== 保存完成");
}

void find_exe_open_file(const std::string &module_name)
{
    auto found = ask_for_program();
    if (!found)
        return;
    rn::OpenFileLines lines = sample_until_interrupted(found->pid);
    // Read now, not at import: a caller may point save_path elsewhere before the call.
    py::object save_path = py::module_::import(module_name.c_str()).attr("save_path");
    write_result(save_path, found->program, lines);
}

} // namespace

py::str working_directory()
{
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (!cwd)
        waypost::throw_os_error("cannot read the working directory", "");
    return fs_text(cwd.get());
}

void add_open_file_dialogue(py::module_ &m)
{
    std::string module_name = py::str(m.attr("__name__"));
    m.def(
        "find_exe_open_file", [module_name] { find_exe_open_file(module_name); },
        "find_exe_open_file()\n\n"
        "Asks for the start command of a running program, samples its open files once a second\n"
        "until Ctrl-C and writes them by category into <save_path>/<program>_open_file.");
}

} // namespace kinfold::runtime_needs
