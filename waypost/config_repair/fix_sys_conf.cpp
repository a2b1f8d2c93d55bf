// FixSysConf: restores the system configuration files that the launcher lists in `sys_conf_dict`,
// with ThirdConf's tests and checked writes. The entries are the launcher's own, so any failure
// (a refused path included) ends the repair with an error.
#include "waypost/core/pyglue.hpp"

#include "waypost/config_repair/classes.hpp"
#include "waypost/config_repair/safe_file.hpp"

namespace waypost::config_repair {

namespace {

namespace fix_sys_conf {

// Raises a Python PermissionError that carries the path and the Refused reason, so a refused path
// ends the loop over the entries like any other failure.
[[noreturn]] void raise_refused(py::handle path, const std::string &reason)
{
    py::str message = py::str("refused to restore {}: {}").format(path, reason);
    PyErr_SetObject(PyExc_PermissionError, message.ptr());
    throw py::error_already_set();
}

unsigned mode_of(py::handle path, py::handle mod)
{
    // The recorded value is made text first, so the integer 644 and the string "644" both parse as
    // octal: 6*64 + 4*8 + 4 = 420, mode 0644.
    std::optional<unsigned> mode = parse_mode(fs_of(py::str(mod)));
    if (!mode)
        throw py::value_error(
            py::str("the mode {!r} for {} is not octal digits up to 7777").format(mod, path));
    return *mode;
}

void rewrite(Target &target, py::handle path, py::handle entry)
{
    // Content and mode are both checked before anything is written, so an entry that cannot be
    // encoded, or that has a bad mode, raises with the file left untouched.
    std::string bytes = encoded(entry["content"]);
    unsigned mode = mode_of(path, entry["mod"]);
    try {
        target.replace(bytes, mode);
    } catch (const Refused &e) {
        raise_refused(path, e.reason());
    }
}

void restore_entry(const py::object &self, const py::object &log, py::handle entry)
{
    py::object path = entry["file"];
    std::optional<Target> target;
    try {
        target.emplace(fs_of(path));
    } catch (const Refused &e) {
        raise_refused(path, e.reason());
    }
    // This branch is also taken when a folder on the way is missing; replace then fails with that
    // folder's errno.
    if (!target->exists()) {
        log.attr("info")(line("{}文件内容修复", path));
        rewrite(*target, path, entry);
        return;
    }
    std::string now = fs_of(py::str(self.attr("init_md5sum")(path)));
    // An empty digest gives nothing to compare, so it is an error rather than a reason to rewrite.
    if (now.empty()) {
        PyErr_SetObject(PyExc_OSError,
                        py::str("cannot compute the digest of {}").format(path).ptr());
        throw py::error_already_set();
    }
    if (now == recorded_digest(fs_of(py::str(entry["md5"])))) {
        py::object current = self.attr("get_file_mod")(path);
        py::object mod = entry["mod"];
        // Compared with Python's !=; only an unequal value leads to a mode change, and the content
        // is left as it is.
        if (!current.not_equal(mod))
            return;
        log.attr("info")(line("{}文件权限修复", path));
        unsigned mode = mode_of(path, mod);
        try {
            target->set_mode(mode);
        } catch (const Refused &e) {
            raise_refused(path, e.reason());
        }
        return;
    }
    log.attr("info")(line("{}文件内容修复", path));
    rewrite(*target, path, entry);
}

// Entries are handled in the dict's order; the first exception ends the loop, and later entries
// are not restored.
void fix_system_conf(py::object self)
{
    py::object log = self.attr("log");
    py::object entries = self.attr("sys_conf_dict");
    for (auto entry : entries.attr("values")())
        restore_entry(self, log, entry);
}

void run(py::object self)
{
    // The class default set below is an empty dict, so run does nothing until `sys_conf_dict`
    // holds entries.
    if (py::bool_(self.attr("sys_conf_dict")))
        self.attr("fix_system_conf")();
}

} // namespace fix_sys_conf

} // namespace

void add_fix_sys_conf(py::module_ &m, const py::object &base)
{
    pyglue::ClassBuilder(m, "FixSysConf", py::make_tuple(base),
                         "FixSysConf(*args, **kwargs)\n\n"
                         "Restores the system configuration files listed in `sys_conf_dict`.")
        .attr("name", py::str("fix-system-config-file"))
        .attr("sys_conf_dict", py::dict())
        .def("run", &fix_sys_conf::run,
             "run()\n\nRuns fix_system_conf() when `sys_conf_dict` is not empty.")
        .def("fix_system_conf", &fix_sys_conf::fix_system_conf,
             "fix_system_conf()\n\nRestores each listed file: content, mode, or a missing file.")
        .finish();
}

} // namespace waypost::config_repair
