// PermissionCompare: owner, group and the nine permission bits recorded in XRW_B against the file
// now, taken by the permission collector's own native reading so the two cannot disagree. One
// status read decides: a file that cannot be looked at is lost.
#include "waypost/content_verdict/content_facts.hpp"
#include "waypost/content_verdict/glue.hpp"

namespace waypost::content_verdict {

namespace permission_compare {

// Thirteen columns in this order: is_XRW unpacks exactly 13 values per row and treats the eleven
// from owner onward as the recorded facts, so a column added or moved here must be matched there.
const char *const SQL = "\n        SELECT debname, file, owner, group1, owner_r, owner_w, owner_x, "
                        "group_r, group_w, group_x, others_r, others_w, others_x\n        FROM "
                        "XRW_B\n        ";

void is_XRW(py::object self)
{
    py::object rows = self.attr("database").attr("select_all")(SQL);
    for (auto row : rows) {
        py::tuple v = values_of(row, 13);
        py::object deb = v[0], path = v[1];
        // An empty result means the path could not be examined; the row then gets only the lost
        // finding, labelled through the roster, and an error log line.
        auto now = file_facts::permission_facts(fs_of(path));
        if (!now) {
            append_status(self, deb, py_text("脚本文件丢失"), path);
            self.attr("log").attr("error")(py::str("脚本文件丢失: {0}").format(path));
            continue;
        }
        // Columns 2 to 12 (owner, group1, then read, write and execute for owner, group and
        // others) are taken as text and passed in query order to permission_changes.
        std::array<std::string, 11> recorded;
        for (size_t i = 0; i < recorded.size(); ++i)
            recorded[i] = text_of(v[i + 2]);
        auto changes = permission_changes(recorded, *now);
        if (changes.empty())
            continue;
        // All changes of one file go into a single finding joined with ", ": changes a and b give
        // the detail "<path>: a, b". A row with no change gives no finding.
        std::string joined;
        for (const auto &c : changes)
            joined += (joined.empty() ? "" : ", ") + c;
        append_status(self, deb, py_text("文件权限变更"),
                      py::str("{0}: {1}").format(path, py_text(joined)));
    }
}

void compare_info(py::object self) { guarded_compare(self, "is_XRW"); }

} // namespace permission_compare

void add_permission_compare(py::module_ &m, const py::object &base)
{
    namespace c = permission_compare;
    pyglue::ClassBuilder b(m, "PermissionCompare", py::make_tuple(base),
                           "PermissionCompare(*args, **kwargs)\n\n"
                           "Reports recorded files lost or with another owner, group or mode.");
    py::handle cls = b.cls();
    b.attr("name", py::str("permission"))
        .attr("description", py_text("文件权限检测"))
        .attr("status", py::list())
        .init([cls](py::object self, py::args args, py::kwargs kwargs) {
            // The class handle is captured so forward_init can look past this class in the
            // instance's MRO and reach BaseCompare's constructor, also for subclasses.
            forward_init(cls, self, args, kwargs);
        }, py::doc("Passes every argument to BaseCompare."))
        .def("is_XRW", &c::is_XRW,
             py::doc("is_XRW()\n\nJudges every XRW_B row against the file now."))
        .def("compare_info", &c::compare_info,
             py::doc("compare_info()\n\nRuns is_XRW() with a database and without deb_json_dict."))
        .finish();
}

} // namespace waypost::content_verdict
