// PermissionInfo: owner, group and the nine permission bits of every file that SHELLINFO, ELFINFO
// (executables) and CONFINFO list, in XRW_B. A path with nothing behind it is logged and skipped.
#include "waypost/core/pyglue.hpp"

#include "waypost/content_scan/classes.hpp"
#include "waypost/content_scan/file_facts.hpp"

namespace waypost::content_scan {

namespace {

// The nine flag columns come in the order owner, group, others, each as r, w, x; collect_info
// fills them by position from the permission bits.
const char *const TABLE = R"(
        CREATE TABLE XRW_B(
        debname TEXT NOT NULL,
        file TEXT NOT NULL,
        owner TEXT NOT NULL,
        group1 TEXT NOT NULL,
        owner_r INTEGER NOT NULL,
        owner_w INTEGER NOT NULL,
        owner_x INTEGER NOT NULL,
        group_r INTEGER NOT NULL,
        group_w INTEGER NOT NULL,
        group_x INTEGER NOT NULL,
        others_r INTEGER NOT NULL,
        others_w INTEGER NOT NULL,
        others_x INTEGER NOT NULL);
        )";

// UNION ALL keeps duplicates, so a file listed in more than one of these tables, or twice in one,
// gets a row per listing; from ELFINFO only rows of type 'exe' are taken.
const char *const QUERY = "\n"
                          "        SELECT debname, file FROM SHELLINFO\n"
                          "        UNION ALL\n"
                          "        SELECT debname, file FROM ELFINFO WHERE type='exe'\n"
                          "        UNION ALL\n"
                          "        SELECT debname, file FROM CONFINFO\n"
                          "        ";

// Thirteen placeholders, in the order of the tuple built in collect_info.
const char *const INSERT =
    "INSERT INTO XRW_B(debname, file, owner, group1, owner_r, owner_w, owner_x, group_r, "
    "group_w, group_x, others_r, others_w, others_x) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?)";

namespace permission_info {

// Reads every listed (package, path) pair and inserts one XRW_B row per path that has permission
// facts.
void collect_info(py::object self)
{
    py::object db = self.attr("database");
    for (auto row : db.attr("select_all")(QUERY)) {
        py::object package = row[py::int_(0)];
        py::object path = row[py::int_(1)];
        // Empty facts means nothing could be found at the path; the error is logged and the loop
        // moves to the next row without inserting.
        auto facts = file_facts::permission_facts(fs_of(path));
        if (!facts) {
            self.attr("log").attr("error")(py_text("文件 ") + py::str(path) + py_text(" 不存在"));
            continue;
        }
        // Bit i goes to value 4 + i: bits[0] lands in owner_r and bits[8] in others_x, each stored
        // as "YES" or "NO".
        py::tuple values(13);
        values[0] = package;
        values[1] = path;
        values[2] = fs_text(facts->owner);
        values[3] = fs_text(facts->group);
        for (size_t i = 0; i < 9; ++i)
            values[4 + i] = py::str(facts->bits[i] ? "YES" : "NO");
        db.attr("insert")(INSERT, values);
    }
}

} // namespace permission_info

} // namespace

// Adds PermissionInfo on top of the given base class, with its display name, its table text and
// collect_info as its only own method.
void add_permission_info(py::module_ &m, const py::object &base)
{
    pyglue::ClassBuilder(m, "PermissionInfo", py::make_tuple(base),
                         "PermissionInfo(*args, **kwargs)\n\n"
                         "Records owners and permission bits of scripts, executables and "
                         "configuration files.")
        .attr("name", py_text("收集可执行文件可执行权限"))
        .attr("table", py::str(TABLE))
        .def("collect_info", &permission_info::collect_info,
             "collect_info()\n\nOne XRW_B row per listed file that exists.")
        .finish();
}

} // namespace waypost::content_scan
