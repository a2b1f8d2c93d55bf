// DesktopInfo: every package's icon files, then one DESKTOPINFO row per desktop file under
// /usr/share/applications (its MD5, the program its Exec line starts with that program's MD5, the
// icon files its Icon line names with theirs), and the program of each package's desktop entry in
// ElfInfo's Exec map. A desktop file that cannot be read or decoded is skipped with a logged reason;
// commands get package text as single arguments (desktop_pass.hpp).
#include "waypost/core/pyglue.hpp"

#include "waypost/content_scan/classes.hpp"
#include "waypost/content_scan/desktop_pass.hpp"
#include "waypost/content_scan/file_facts.hpp"
#include "waypost/core/errors.hpp"
#include "waypost/core/text.hpp"
#include "waypost/host_tools/desktop_glue.hpp"

#include <cstring>
#include <optional>

namespace waypost::content_scan {

namespace {

namespace dp = desktop_pass;
namespace dg = desktop_glue;

const char *const TABLE = "\n"
                          "    CREATE TABLE DESKTOPINFO(\n"
                          "    debname TEXT NOT NULL,\n"
                          "    desktop TEXT NOT NULL,\n"
                          "    desktop_md5 TEXT NOT NULL,\n"
                          "    exec TEXT NOT NULL,\n"
                          "    exec_md5 TEXT NOT NULL,\n"
                          "    icon TEXT NOT NULL);";

const char *const INSERT = "INSERT INTO DESKTOPINFO (debname, desktop, desktop_md5, exec, "
                           "exec_md5, icon) VALUES (?,?,?,?,?,?)";

// The listing of /usr/share/icons is taken once per desktop pass, at its first icon search, and
// shared by the searches of that pass; an icon search outside a pass lists on its own.
struct IconListing {
    bool in_pass = false;
    std::optional<std::string> listing;
};
IconListing &icon_listing_state()
{
    static IconListing state;
    return state;
}

class PassScope {
public:
    PassScope() : saved_(icon_listing_state())
    {
        icon_listing_state() = IconListing{true, std::nullopt};
    }
    ~PassScope() { icon_listing_state() = std::move(saved_); }
    PassScope(const PassScope &) = delete;
    PassScope &operator=(const PassScope &) = delete;
    PassScope(PassScope &&) = delete;
    PassScope &operator=(PassScope &&) = delete;

private:
    IconListing saved_;
};

std::string listing_for_search()
{
    IconListing &state = icon_listing_state();
    if (state.in_pass && state.listing)
        return *state.listing;
    std::string listing;
    {
        // Walking the icon tree touches no Python object; the checkpoint takes the GIL back to
        // let an interrupt end it.
        py::gil_scoped_release release;
        listing = dp::icon_listing(pyglue::check_signals);
    }
    if (state.in_pass)
        state.listing = listing;
    return listing;
}

void log_skip(const py::object &self, const py::handle &path, const py::handle &reason)
{
    self.attr("log").attr("error")(py::str("Skipping file {}: {}").format(path, reason));
}

namespace desktop_info {

void construct(py::object self, py::args args, py::kwargs kwargs)
{
    super_of(desktop_info_ref(), self).attr("__init__")(*args, **kwargs);
    self.attr("desktop_with_icon") = py::dict();
    self.attr("icon_in_deb") = py::dict();
}

py::tuple parse_icon_in_desktop(py::object self, py::object desktop_file)
{
    const std::string path = dg::fs_bytes(desktop_file);
    // Read before the encoding is asked for: a file that cannot be read fails with its own reason,
    // not with the unknown encoding `file` then reports.
    const std::string bytes = host_tools::read_file(path);
    // The path goes to `file` as one quoted word; its answer names the encoding.
    py::object encoding =
        self.attr("run_command")(dg::fs_text(host_tools::encoding_query_command(path)));
    if (!PyUnicode_Check(encoding.ptr()))
        throw py::type_error("the encoding name must be text");
    dp::DesktopKeys keys = dp::desktop_keys(
        dg::utf8(pyglue::decode_text(bytes, dg::utf8(encoding).c_str())));
    for (const auto &line : keys.lines_without_value)
        self.attr("log").attr("info")(
            py::str("Ignoring line without \"=\" in {}: {}").format(desktop_file, py_text(line)));
    return py::make_tuple(py_text(keys.icon), py_text(keys.exe));
}

py::tuple parse_exe_str(py::object self, py::object exe_str)
{
    const std::string value = text_of(exe_str);
    if (auto quoted = dp::quoted_program(value)) {
        py::str path = py_text(*quoted);
        return py::make_tuple(path, self.attr("init_md5sum")(path));
    }
    py::str command = py_text(dp::command_text(value));
    const std::string fs_command = fs_of(command);
    if (dp::is_regular_file(fs_command))
        return py::make_tuple(command, self.attr("init_md5sum")(command));
    std::string found;
    // An empty command names no program: nothing to ask `which` or dpkg about.
    if (!fs_command.empty()) {
        // Waiting for which and dpkg touches no Python object; the checkpoint takes the GIL back
        // to let an interrupt end them.
        py::gil_scoped_release release;
        found = dp::which_path(fs_command, pyglue::check_signals);
        if (found.empty())
            found = dp::package_program(fs_command, pyglue::check_signals);
    }
    if (found.empty())
        return py::make_tuple(py::str(""), py::int_(-1));
    py::str path = fs_text(found);
    return py::make_tuple(path, self.attr("init_md5sum")(path));
}

py::object try_find_icon(py::object, py::object icon_name)
{
    const std::string name = fs_of(icon_name);
    // An empty name would keep every icon: it searches nothing.
    if (name.empty())
        return py::none();
    const std::string listing = listing_for_search();
    std::optional<std::vector<std::string>> matches;
    {
        // Matching the listing touches no Python object.
        py::gil_scoped_release release;
        matches = dp::match_icons(listing, name);
    }
    if (!matches)
        return py::none();
    py::list out;
    for (const auto &line : *matches)
        out.append(fs_text(line));
    return py::object(std::move(out));
}

// Appends "PATH MD5\n" to `lines`. An icon whose MD5 cannot be computed (unreadable, gone) is left
// out with a logged reason: a line without its MD5 could not be split by the comparer.
void add_icon_line(const py::object &self, py::list &lines, const py::handle &path)
{
    py::object md5 = self.attr("init_md5sum")(path);
    if (!PyUnicode_Check(md5.ptr()) || py::len(md5) == 0) {
        self.attr("log").attr("error")(
            py::str("Leaving out icon {}: its MD5 could not be computed").format(path));
        return;
    }
    lines.append(py::str("{} {}\n").format(path, md5));
}

// True, after the reason is logged, when reading the desktop file failed the way one odd file
// may: it cannot be opened or read, its encoding is unknown, or its bytes do not decode.
bool skipped_unreadable(const py::object &self, const py::handle &path, py::error_already_set &e)
{
    if (dg::is_encoding_problem(e)) {
        self.attr("log").attr("error")(
            py::str("Skipping file {} due to encoding issues").format(path));
        return true;
    }
    if (e.matches(PyExc_OSError)) {
        py::object reason = e.value().attr("strerror");
        log_skip(self, path, reason.is_none() ? py::str(e.value()) : reason);
        return true;
    }
    return false;
}

void get_deb_desktop(py::object self)
{
    PassScope pass;
    py::object db = self.attr("database");
    py::object icon_in_deb = self.attr("icon_in_deb");
    for (auto item : py::dict(self.attr("deb_dict"))) {
        for (auto path : item.second) {
            const std::string text = text_of(path);
            if (!ends_with(text, ".desktop") || !starts_with(text, "/usr/share/applications"))
                continue;
            py::object keys;
            try {
                keys = self.attr("parse_icon_in_desktop")(path);
            } catch (py::error_already_set &e) {
                if (!skipped_unreadable(self, path, e))
                    throw;
                continue;
            }
            py::object desktop_md5 = self.attr("init_md5sum")(path);
            py::object icon = keys[py::int_(0)];
            py::object exe = keys[py::int_(1)];
            py::object resolved = self.attr("parse_exe_str")(exe);
            py::object exe_path = resolved[py::int_(0)];
            py::object exe_md5 = resolved[py::int_(1)];
            // The map is reached through the module's name, as module code reaches its globals.
            module_ref().attr("ElfInfo").attr("_desktop_exec_map")[item.first] =
                py::bool_(exe_path) ? exe_path : exe;

            py::list lines;
            bool named = py::bool_(icon);
            for (auto icon_path : icon_in_deb[item.first])
                if (named && py::reinterpret_borrow<py::object>(icon_path).contains(icon))
                    add_icon_line(self, lines, icon_path);
            if (lines.empty()) {
                py::object found = self.attr("try_find_icon")(icon);
                if (!found.is_none())
                    for (auto icon_path : found)
                        add_icon_line(self, lines, icon_path);
            }
            py::object icons = py::str("").attr("join")(lines).attr("strip")();
            db.attr("insert")(INSERT, py::make_tuple(item.first, path, desktop_md5, exe_path,
                                                     exe_md5, icons));
        }
    }
}

void get_icon(py::object self)
{
    py::dict deb_dict(self.attr("deb_dict"));
    py::object icon_in_deb = self.attr("icon_in_deb");
    for (auto item : deb_dict)
        if (!icon_in_deb.contains(item.first))
            icon_in_deb[item.first] = py::list();
    for (auto item : deb_dict) {
        for (auto path : item.second) {
            const std::string fs = fs_of(path);
            if (!file_facts::readable(fs)) {
                add_high_permission(self, item.first, path);
                continue;
            }
            bool is_icon = false;
            try {
                is_icon = file_facts::image_type(fs).has_value();
            } catch (const OsError &e) {
                // Gone since the read test, a directory or a FIFO: no icon, and no end of the pass.
                log_skip(self, path, py::str(std::strerror(e.err())));
                continue;
            }
            const std::string name = text_of(path);
            if (is_icon || ends_with(name, ".svg") || ends_with(name, ".ico"))
                icon_in_deb[item.first].attr("append")(path);
        }
    }
}

void collect_info(py::object self)
{
    self.attr("get_icon")();
    self.attr("get_deb_desktop")();
}

} // namespace desktop_info

} // namespace

void add_desktop_info(py::module_ &m, const py::object &base)
{
    namespace di = desktop_info;
    pyglue::ClassBuilder builder(m, "DesktopInfo", py::make_tuple(base),
                                 "DesktopInfo(*args, **kwargs)\n\n"
                                 "Records the packages' desktop files with their programs and "
                                 "icons, and hands each package's program to ElfInfo.");
    desktop_info_ref() = builder.cls();
    builder.attr("name", py::str("desktop-icon"))
        .attr("description", py_text("收集升级前应用桌面文件及图标文件信息"))
        .attr("table", py::str(TABLE))
        .init(&di::construct, "Passes the arguments to the collector base, then sets "
                              "desktop_with_icon and icon_in_deb to new empty dictionaries.")
        .def("parse_icon_in_desktop", &di::parse_icon_in_desktop, py::arg("desktop_file"),
             "parse_icon_in_desktop(desktop_file)\n\n"
             "The last Icon and Exec values of the desktop file, stripped, as (icon, exec).")
        .def("parse_exe_str", &di::parse_exe_str, py::arg("exe_str"),
             "parse_exe_str(exe_str)\n\n"
             "The program an Exec value starts and its MD5, or (\"\", -1) when none is found.")
        .def("get_deb_desktop", &di::get_deb_desktop,
             "get_deb_desktop()\n\n"
             "One DESKTOPINFO row per desktop file under /usr/share/applications; sets each "
             "package's program in ElfInfo._desktop_exec_map.")
        .def("get_icon", &di::get_icon,
             "get_icon()\n\n"
             "Gathers each package's icon files into icon_in_deb; unreadable files go to "
             "High_permission_file.")
        .def("try_find_icon", &di::try_find_icon, py::arg("icon_name"),
             "try_find_icon(icon_name)\n\n"
             "The files under /usr/share/icons whose path contains the name (as text, not as "
             "a pattern), or None.")
        .def("collect_info", &di::collect_info,
             "collect_info()\n\nRuns get_icon(), then get_deb_desktop().")
        .finish();
}

} // namespace waypost::content_scan
