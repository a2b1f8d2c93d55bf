// SysInfo: one SYSINFO row per fact of the system, in a fixed order. An OS file that is missing or
// cannot be read (no right, not a regular file, not text in the locale's encoding) is logged with
// its reason and gives no row; every other fact is still recorded.
#include "waypost/core/pyglue.hpp"
#include "waypost/core/qt_package.hpp"
#include "waypost/platform_scan/classes.hpp"
#include "waypost/platform_scan/system_facts.hpp"

#include <string>
#include <utility>
#include <vector>

namespace waypost::platform_scan {

namespace {

const char *const TABLE = "\n    CREATE TABLE SYSINFO(\n    field   TEXT    NOT NULL,\n"
                          "    value   TEXT    NOT NULL);";
const char *const SQL = "insert into SYSINFO (field, value) values (?, ?)";

py::object g_class;

using waypost::pyglue::fs_text;

void insert(py::object self, const char *field, py::object value)
{
    self.attr("database").attr("insert")(self.attr("SQL"), py::make_tuple(py::str(field), value));
}

void log_error(py::object self, const std::string &text)
{
    self.attr("log").attr("error")(py::str(text));
}

namespace sys_info {

void construct(py::object self, py::args args, py::kwargs kwargs)
{
    py::module_::import("builtins").attr("super")(g_class, self).attr("__init__")(*args, **kwargs);
}

// The file's text as a text-mode read in the locale's encoding gives it, or None after an error
// line saying why there is none.
py::object os_file_text(py::object self, const char *path)
{
    OsFile f;
    {
        // Reading the file touches no Python object.
        py::gil_scoped_release unlocked;
        f = read_os_file(path);
    }
    switch (f.kind) {
    case OsFile::MISSING:
        log_error(self, std::string(path) + " 文件不存在");
        return py::none();
    case OsFile::UNREADABLE:
        log_error(self, std::string(path) + " 文件无法读取: " + f.reason);
        return py::none();
    case OsFile::CONTENT:
        break;
    }
    try {
        return pyglue::decode_text(f.content);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_UnicodeError))
            throw;
        log_error(self, std::string(path) + " 文件无法读取: " + std::string(py::str(e.value())));
        return py::none();
    }
}

void get_tavro_info(py::object self)
{
    const std::pair<const char *, const char *> files[] = {{"tavro-build", TAVRO_BUILD_PATH},
                                                           {"tavro-version", TAVRO_VERSION_PATH}};
    for (const auto &[field, path] : files) {
        py::object text = os_file_text(self, path);
        if (!text.is_none())
            insert(self, field, text);
    }
}

void get_base_lib_version(py::object self)
{
    // Both versions first, then both rows: a failed query leaves neither row written.
    py::object version_of = module_ref().attr("get_package_version");
    py::object glibc = version_of("libc6");
    py::object qt = qt_gui_version(version_of);
    insert(self, "Glibc", glibc);
    insert(self, "Qt", qt);
}

void get_hardware_info(py::object self)
{
    Uname u = host_uname();
    // The bit width of the running interpreter's own executable, read from its ELF header.
    py::object executable = py::module_::import("sys").attr("executable");
    std::string exe;
    if (PyUnicode_Check(executable.ptr())) {
        PyObject *b = PyUnicode_EncodeFSDefault(executable.ptr());
        if (!b)
            throw py::error_already_set();
        exe = py::reinterpret_steal<py::bytes>(b);
    }
    py::object cpu = module_ref().attr("get_cpu_model_name")();
    insert(self, "Kernel_Release", fs_text(u.release));
    insert(self, "Arch", fs_text(u.machine));
    insert(self, "System_Bit", py::str(executable_bits(exe)));
    insert(self, "Cpu", cpu);
}

void collect_info(py::object self)
{
    self.attr("get_tavro_info")();
    self.attr("get_base_lib_version")();
    self.attr("get_hardware_info")();
}

} // namespace sys_info

} // namespace

void add_sys_info(py::module_ &m, py::object base_collect)
{
    py::module_::import("atexit").attr("register")(
        py::cpp_function([] { g_class = py::object(); }));
    g_class =
        pyglue::ClassBuilder(m, "SysInfo", py::make_tuple(base_collect),
                             "SysInfo(*args, **kwargs)\n\n"
                             "Records the system's own facts in SYSINFO: OS build and "
                             "version, glibc and Qt versions, kernel, machine, bit width, CPU.")
            .attr("name", py::str("收集系统信息"))
            .attr("SQL", py::str(SQL))
            .attr("table", py::str(TABLE))
            .init(&sys_info::construct, "Passes every argument to the collector base.")
            .def("collect_info", &sys_info::collect_info,
                 "collect_info() -> None\n\nRecords the OS files, the base libraries and "
                 "the hardware, in this order.")
            .def("get_tavro_info", &sys_info::get_tavro_info,
                 "get_tavro_info() -> None\n\nThe rows tavro-build and tavro-version.")
            .def("get_base_lib_version", &sys_info::get_base_lib_version,
                 "get_base_lib_version() -> None\n\nThe rows Glibc and Qt.")
            .def("get_hardware_info", &sys_info::get_hardware_info,
                 "get_hardware_info() -> None\n\nThe rows Kernel_Release, Arch, System_Bit "
                 "and Cpu.")
            .finish();
}

} // namespace waypost::platform_scan
