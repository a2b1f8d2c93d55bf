// DbusListInfo: the D-Bus names among the printable strings of each package's ELF files and of the
// libraries they link directly, in DBUSLISTINFO. The strings come from the check base; the name
// filter, version order and de-duplication are native, memoised per path for one pass.
#include "waypost/core/pyglue.hpp"

#include "waypost/content_scan/classes.hpp"
#include "waypost/content_scan/file_facts.hpp"

#include <map>
#include <set>

namespace waypost::content_scan {

namespace {

// One row per file that has names: dbus holds the names joined by newlines, and flag is "deb" for
// the package's own file or "dep" for a library it links, as collect_info inserts them.
const char *const TABLE = R"(
        CREATE TABLE DBUSLISTINFO(
        debname TEXT NOT NULL,
        file TEXT NOT NULL,
        dbus TEXT NOT NULL,
        flag TEXT NOT NULL);)";

namespace dbus_list_info {

py::object get_file_dbus_list(py::object self, py::object elf_file)
{
    std::vector<std::string> strings;
    // The printable strings come from the check base's get_strings_res; only their text reaches
    // the native name filter.
    for (auto s : self.attr("get_strings_res")(elf_file))
        strings.push_back(text_of(s));
    auto names = file_facts::dbus_names(strings);
    // None rather than an empty list, so collect_info's truth test treats a file without names as
    // nothing to record.
    if (names.empty())
        return py::none();
    return py_text_list(names);
}

void collect_info(py::object self)
{
    py::object db = self.attr("database");
    py::object names_of = self.attr("get_file_dbus_list");
    // A library linked from many packages is read once per pass.
    std::map<std::string, py::object> memo;
    // The memo keys on the path's text and keeps None results too, so a library without names is
    // also read only once.
    auto names = [&](const py::handle &path) {
        std::string key = text_of(path);
        auto it = memo.find(key);
        if (it == memo.end())
            it = memo.emplace(key, names_of(path)).first;
        return it->second;
    };
    auto insert = [&](const py::handle &pkg, const py::handle &path, const py::object &found,
                      const char *flag) {
        db.attr("insert")("INSERT INTO DBUSLISTINFO (debname,file,dbus,flag) VALUES (?,?,?,?)",
                          py::make_tuple(pkg, path, py::str("\n").attr("join")(found), flag));
    };
    for (auto item : py::dict(self.attr("deb_dict"))) {
        // Base names of all the package's own files, taken after the last '/' (a path without one
        // stays whole), passed to get_elf_depends for every file of the package.
        py::list own_names;
        for (auto path : item.second) {
            std::string p = text_of(path);
            own_names.append(py_text(p.substr(p.rfind('/') + 1)));
        }
        // Per package: a library linked by several files of one package gets one "dep" row, while
        // another package linking it gets its own row, its names served from the memo.
        std::set<std::string> seen;
        for (auto path : item.second) {
            std::string type = text_of(self.attr("parse_file_type")(path));
            // Only files the base classes as "lib" or "exe" are scanned; other files are neither
            // searched nor asked for their dependencies.
            if (type != "lib" && type != "exe")
                continue;
            py::object found = names(path);
            if (py::bool_(found))
                insert(item.first, path, found, "deb");
            py::object deps = self.attr("get_elf_depends")(path, own_names);
            // A falsy answer (None or empty) leaves no libraries to walk for this file.
            if (!py::bool_(deps))
                continue;
            for (auto so : deps) {
                if (!seen.insert(text_of(so)).second)
                    continue;
                py::object dep_found = names(so);
                if (py::bool_(dep_found))
                    insert(item.first, so, dep_found, "dep");
            }
        }
    }
}

} // namespace dbus_list_info

} // namespace

void add_dbus_list_info(py::module_ &m, const py::object &base)
{
    pyglue::ClassBuilder(m, "DbusListInfo", py::make_tuple(base),
                         "DbusListInfo(*args, **kwargs)\n\n"
                         "Records the D-Bus names used by the packages' ELF files and their "
                         "direct libraries.")
        .attr("name", py::str("dbuslistinfo"))
        .attr("description", py_text("收集系统包内elf文件及一级依赖所用到的dbus服务"))
        .attr("table", py::str(TABLE))
        .def("collect_info", &dbus_list_info::collect_info,
             "collect_info()\n\nOne DBUSLISTINFO row per file or direct library with names.")
        .def("get_file_dbus_list", &dbus_list_info::get_file_dbus_list, py::arg("elf_file"),
             "get_file_dbus_list(elf_file)\n\nThe file's D-Bus names in version order, each "
             "once, or None.")
        .finish();
}

} // namespace waypost::content_scan
