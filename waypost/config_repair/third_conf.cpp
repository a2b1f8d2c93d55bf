// ThirdConf: puts the packages' configuration files back as CONFINFO recorded them. Only a file
// that the row's installed package lists and that the configuration collector's own suffix rule
// names is touched, and never given a set-user-id, set-group-id or sticky mode; a missing file is
// recreated, a changed one kept in the result folder and replaced whole, a mode alone reset. A row
// that cannot be restored is logged and the next one handled.
#include "waypost/core/pyglue.hpp"

#include "waypost/config_repair/classes.hpp"
#include "waypost/config_repair/package_files.hpp"
#include "waypost/config_repair/safe_file.hpp"
#include "waypost/content_scan/file_facts.hpp"
#include "waypost/core/errors.hpp"
#include "waypost/core/text.hpp"
#include "waypost/host_tools/desktop_glue.hpp"
#include "waypost/core/regular_file.hpp"
#include "waypost/host_tools/host_queries.hpp"
#include "waypost/core/run_files.hpp"

#include <cstring>
#include <optional>

namespace waypost::config_repair {

namespace {

namespace third_conf {

const char *const SELECT = "SELECT debname,file,check_sum,mod,info FROM CONFINFO";

std::string text_of(py::handle value)
{
    return fs_of(py::str(value));
}

void failed(const py::object &log, py::handle path, const std::string &reason)
{
    log.attr("info")(line("{}文件内容修复失败", path));
    PyObject *why = PyUnicode_DecodeUTF8(reason.data(), static_cast<Py_ssize_t>(reason.size()),
                                         "replace");
    if (!why)
        throw py::error_already_set();
    log.attr("error")(py::str("{}: {}").format(path, py::reinterpret_steal<py::str>(why)));
}

// The recorded mode to apply, or the reason it must not be applied. The database may have been
// edited: a mode with the set-user-id, set-group-id or sticky bit would hand a file's content
// privileges that no configuration file needs.
std::optional<unsigned> recorded_mode(py::handle mod, std::string &why)
{
    std::optional<unsigned> mode = parse_mode(text_of(mod));
    if (!mode)
        why = "the recorded mode is not octal digits up to 7777";
    else if (*mode & 07000)
        why = "the recorded mode has the set-user-id, set-group-id or sticky bit";
    else
        return mode;
    return std::nullopt;
}

// Where this repair keeps the files it replaces: RESULT/repair-backup/<date-time>, made on first
// use.
struct Backup {
    std::string root;  // the result folder
    std::string stamp; // "20241214-203015"
};

// Keeps the present file before its content is replaced and says where; the reason when no copy
// could be kept (the file is then left as it is).
std::optional<std::string> keep_copy(const Target &target, const Backup &backup,
                                     const py::object &log, py::handle path)
{
    std::string owner_mode, copy;
    try {
        if (!run_files::path_exists(backup.root))
            run_files::make_dirs(backup.root, run_files::PRIVATE_FOLDER);
        copy = target.keep_copy(backup.root, {"repair-backup", backup.stamp}, owner_mode);
    } catch (const Refused &e) {
        return "cannot keep a copy: " + e.reason();
    } catch (const OsError &e) {
        return "cannot keep a copy: " + std::string(e.what());
    }
    log.attr("info")(py::str("{}: the replaced file ({}) is kept as {}")
                         .format(path, py::str(owner_mode), desktop_glue::fs_text(copy)));
    return std::nullopt;
}

// Writes the recorded content over (or in place of) the file, a present file first kept (see
// keep_copy) when `backup` is given; the reason when it must not or could not be written.
std::optional<std::string> restore(Target &target, py::handle info, const std::string &digest,
                                   py::handle mod, const Backup *backup, const py::object &log,
                                   py::handle path)
{
    std::string why;
    std::optional<unsigned> mode = recorded_mode(mod, why);
    if (!mode)
        return why;
    std::string bytes;
    try {
        bytes = encoded(info);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_UnicodeError))
            throw;
        return std::string("the recorded content cannot be written in this encoding: ") + e.what();
    }
    // A file above the whole-file limit was recorded with its checksum and without its text.
    if (bytes.empty() && regular_file::md5_of(bytes) != digest)
        return "its content was not recorded (larger than the whole-file limit), it cannot be "
               "restored";
    // The recorded text may have been decoded with replacements: write it only when it is the
    // recorded file, else every run would corrupt the file anew.
    if (regular_file::md5_of(bytes) != digest)
        return "the recorded content does not give the recorded checksum";
    if (backup)
        if (auto not_kept = keep_copy(target, *backup, log, path))
            return not_kept;
    try {
        target.replace(bytes, *mode);
    } catch (const Refused &e) {
        return e.reason();
    } catch (const OsError &e) {
        return std::string("cannot write: ") + std::strerror(e.err());
    }
    return std::nullopt;
}

void restore_row(const py::object &self, const py::object &log, const py::tuple &row,
                 const Backup &backup)
{
    py::object deb = row[0], path = row[1], check_sum = row[2], mod = row[3], info = row[4];
    if (!py::isinstance<py::str>(path)) {
        failed(log, path, "not a path");
        return;
    }
    std::string fs = fs_of(path);
    std::string package = py::isinstance<py::str>(deb) ? text_of(deb) : std::string();
    if (!valid_package_name(package)) {
        failed(log, path, "the row's package name is not a valid package name");
        return;
    }
    if (!normalised_absolute(fs) || !package_lists(host_tools::DPKG_INFO_DIR, package, fs)) {
        failed(log, path, "not a file that the installed package " + package + " lists");
        return;
    }
    if (!file_facts::is_conf_file(fs)) {
        failed(log, path, "not a configuration file by its name");
        return;
    }
    std::optional<Target> target;
    try {
        target.emplace(fs);
    } catch (const Refused &e) {
        failed(log, path, e.reason());
        return;
    } catch (const OsError &e) {
        failed(log, path, std::strerror(e.err()));
        return;
    }
    std::string digest = recorded_digest(text_of(check_sum));
    if (!target->exists()) {
        log.attr("info")(line("{}文件内容修复", path));
        if (auto why = restore(*target, info, digest, mod, nullptr, log, path))
            failed(log, path, *why);
        return;
    }
    std::string now = text_of(self.attr("init_md5sum")(path));
    if (now.empty()) {
        // No digest is no evidence of a change.
        log.attr("error")(py::str("{}: cannot compute its digest, left as it is").format(path));
        return;
    }
    if (now == digest) {
        py::object current = self.attr("get_file_mod")(path);
        if (!current.not_equal(mod))
            return;
        log.attr("info")(line("{}文件权限修复", path));
        std::string why;
        std::optional<unsigned> mode = recorded_mode(mod, why);
        if (!mode) {
            failed(log, path, why);
            return;
        }
        try {
            target->set_mode(*mode);
        } catch (const Refused &e) {
            failed(log, path, e.reason());
        } catch (const OsError &e) {
            failed(log, path, std::string("cannot set the mode: ") + std::strerror(e.err()));
        }
        return;
    }
    log.attr("info")(line("{}文件内容修复", path));
    if (auto why = restore(*target, info, digest, mod, &backup, log, path))
        failed(log, path, *why);
}

void conf_fix(const py::module_ &m, py::object self)
{
    py::object log = self.attr("log");
    const Backup backup{fs_of(m.attr("result_path")), local_time_text("%Y%m%d-%H%M%S")};
    log.attr("info")(py::str("获取配置文件信息"));
    py::object rows = self.attr("database").attr("select_all")(SELECT);
    for (auto item : rows) {
        py::tuple row = py::reinterpret_borrow<py::object>(item);
        try {
            restore_row(self, log, row, backup);
        } catch (py::error_already_set &e) {
            // One odd row (an unreadable file, a digest or mode the base cannot give) never ends
            // the repair.
            if (!e.matches(PyExc_Exception))
                throw;
            failed(log, row[1], e.what());
        }
    }
}

void run(py::object self) { self.attr("conf_fix")(); }

} // namespace third_conf

} // namespace

void add_third_conf(py::module_ &m, const py::object &base)
{
    pyglue::ClassBuilder(m, "ThirdConf", py::make_tuple(base),
                         "ThirdConf(*args, **kwargs)\n\n"
                         "Restores the packages' configuration files recorded in CONFINFO.")
        .def("run", &third_conf::run, "run()\n\nRuns conf_fix().")
        .def("conf_fix", [m](py::object self) { third_conf::conf_fix(m, self); },
             "conf_fix()\n\nRecreates, rewrites or resets the mode of every recorded configuration "
             "file that its package still lists; logs what it changes. A file whose content is "
             "replaced is first kept in repair-backup/<date-time>/ of the result folder.")
        .finish();
}

} // namespace waypost::config_repair
