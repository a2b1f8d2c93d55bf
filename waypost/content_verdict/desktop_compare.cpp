// DesktopCompare: each DESKTOPINFO row's desktop file, program and icons, lost or with another MD5
// now. An icon line that holds no recorded MD5 is still judged for loss; whatever cannot be judged
// is logged and the rest of the rows still are.
#include "waypost/content_verdict/glue.hpp"

namespace waypost::content_verdict {

namespace desktop_compare {

struct Kind {
    const char *changed, *lost, *info_changed, *info_lost, *error_lost;
};
const Kind DESKTOP = {"桌面文件改变", "桌面文件丢失", "desktop_change uncompat package add:{}",
                      "desktop_lost uncompat package add:{}", "desktop文件丢失: {}/{}"};
const Kind PROGRAM = {"程序快捷方式改变", "程序快捷方式丢失", "exec_changes uncompat package add:{}",
                      "exec_lost uncompat package add:{}", "exec文件丢失: {}/{}"};
const Kind ICON = {"图标文件改变", "图标文件丢失", "icon_change uncompat package add:{}",
                   "icon_lost uncompat package add:{}", "icon文件丢失: {}/{}"};

void record(py::handle self, const Kind &kind, bool lost, py::handle deb, py::handle path)
{
    py::object log = self.attr("log");
    log.attr("info")(py_text(lost ? kind.info_lost : kind.info_changed).format(deb));
    self.attr("return_deb_set").attr("add")(deb);
    append_status(self, deb, py_text(lost ? kind.lost : kind.changed), path);
    if (lost)
        log.attr("error")(py_text(kind.error_lost).format(deb, path));
}

// The recorded MD5 (stripped) against the file's MD5 now; a missing file is lost.
void judge(py::handle self, const Kind &kind, py::handle deb, py::handle path, py::handle md5)
{
    if (!exists(path))
        record(self, kind, true, deb, path);
    else if (!md5.attr("strip")().equal(self.attr("init_md5sum")(path)))
        record(self, kind, false, deb, path);
}

void get_desktop_info(py::object self)
{
    py::object rows = self.attr("database").attr("select_all")(
        "SELECT debname,desktop,desktop_md5,exec,exec_md5,icon FROM DESKTOPINFO");
    for (auto row : rows) {
        py::tuple v = values_of(row, 6);
        py::object deb = v[0], desktop = v[1].attr("strip")(), exec_file = v[3].attr("strip")();
        py::str icons = v[5];
        judge(self, DESKTOP, deb, desktop, v[2]);
        judge(self, PROGRAM, deb, exec_file, v[4]);
        if (py::len(icons) == 0)
            continue;
        for (auto line : icons.attr("split")("\n")) {
            py::object stripped = line.attr("strip")();
            if (py::len(stripped) == 0)
                continue;
            py::list parts = stripped.attr("rsplit")(py::none(), 1);
            if (parts.size() == 2) {
                judge(self, ICON, deb, parts[0], parts[1]);
            } else if (!exists(stripped)) {
                record(self, ICON, true, deb, stripped);
            } else {
                // The collector could not read the icon: there is no MD5 to compare with.
                self.attr("log").attr("error")(
                    py::str("图标文件无记录的md5, 未比较: {}/{}").format(deb, stripped));
            }
        }
    }
}

void compare_info(py::object self) { guarded_compare(self, "get_desktop_info"); }

} // namespace desktop_compare

void add_desktop_compare(py::module_ &m, const py::object &base)
{
    namespace c = desktop_compare;
    pyglue::ClassBuilder b(m, "DesktopCompare", py::make_tuple(base),
                           "DesktopCompare(*args, **kwargs)\n\n"
                           "Reports desktop files, their programs and icons lost or changed.");
    py::handle cls = b.cls();
    b.attr("name", py::str("desktop-compare"))
        .attr("description", py_text("桌面文件，程序快捷方式，图标文件检测"))
        .attr("status", py::list())
        .init([cls](py::object self, py::args args, py::kwargs kwargs) {
            forward_init(cls, self, args, kwargs);
        }, py::doc("Passes every argument to BaseCompare."))
        .def("get_desktop_info", &c::get_desktop_info,
             py::doc("get_desktop_info()\n\nJudges every DESKTOPINFO row against the files now."))
        .def("compare_info", &c::compare_info,
             py::doc("compare_info()\n\nRuns get_desktop_info() with a database and without "
                     "deb_json_dict."))
        .finish();
}

} // namespace waypost::content_verdict
