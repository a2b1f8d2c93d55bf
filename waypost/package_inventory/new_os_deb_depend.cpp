// NewOsDebDepend: records what each package needs from the target release (NEWOSINFO,
// NEWOSSYMINFO, NEWOSREQUIREINFO, NEWOSDEPENDINFO) through a private APT environment under the
// result folder: its own source list, package cache and downloads, never the system's.
#include "waypost/core/pyglue.hpp"

#include "waypost/package_inventory/package_facts.hpp"

#include "waypost/core/apt.hpp"
#include "waypost/core/errors.hpp"
#include "waypost/core/ldd.hpp"
#include "waypost/core/ldd_result.hpp"
#include "waypost/core/process.hpp"
#include "waypost/core/text.hpp"
#include "waypost/package_inventory/classes.hpp"

#include <pybind11/stl.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace waypost::package_inventory {

namespace {

namespace inv = waypost::package_inventory;
namespace ldd = waypost::ldd;

// Set at import: BaseDebInfo, which the constructor names for super().
py::object g_base_deb_info;

// The methods, apart from the native steps of the same names.
namespace new_os_deb_depend {

// One NEWOSINFO row is written per library that a package's lib or exe file depends on: the ldd
// column takes that library's path and provide is always written as an empty text.
const char *const TABLE = "\n"
                          "    CREATE TABLE NEWOSINFO(\n"
                          "    debname   TEXT    NOT NULL,\n"
                          "    file   TEXT    NOT NULL,\n"
                          "    ldd     TEXT    NOT NULL,\n"
                          "    soname TEXT    NOT NULL,\n"
                          "    provide  TEXT    NOT NULL);";
// One NEWOSSYMINFO row per distinct library path met during get_deb_elf_depend, with elf holding
// the path's last component.
const char *const TABLE_SYM = "\n"
                              "    CREATE TABLE NEWOSSYMINFO(\n"
                              "    path   TEXT    NOT NULL,\n"
                              "    elf   TEXT    NOT NULL,\n"
                              "    soname TEXT    NOT NULL,\n"
                              "    provide  TEXT    NOT NULL);";
// One NEWOSREQUIREINFO row per file of a package whose parse_file_type is "lib" or "exe", holding
// get_nm_require_res of that file.
const char *const TABLE_REQUIRE = "\n"
                                  "    CREATE TABLE NEWOSREQUIREINFO(\n"
                                  "    debname   TEXT    NOT NULL,\n"
                                  "    file   TEXT    NOT NULL,\n"
                                  "    require  TEXT    NOT NULL);";
// version and relation may be empty: groups added for a library's owning package carry empty texts
// in both.
const char *const TABLE_DEPEND = "\n"
                                 "    CREATE TABLE NEWOSDEPENDINFO(\n"
                                 "    deb_name TEXT NOT NULL,\n"
                                 "    depend_name TEXT NOT NULL,\n"
                                 "    version TEXT,\n"
                                 "    relation TEXT);";

// Each statement's placeholder count matches its column list; the tuples built in
// get_deb_elf_depend and save_deb_depends_to_db follow the same column order.
const char *const SQL_REQUIRE = "INSERT INTO NEWOSREQUIREINFO (debname,file,require) VALUES (?,?,?)";
const char *const SQL_INFO = "INSERT INTO NEWOSINFO (debname,file,ldd,soname,provide) VALUES (?,?,?,?,?)";
const char *const SQL_SYM = "INSERT INTO NEWOSSYMINFO (path,elf,soname,provide) VALUES (?,?,?,?)";
const char *const SQL_DEPEND =
    "INSERT INTO NEWOSDEPENDINFO (deb_name, depend_name, version, relation) VALUES (?, ?, ?, ?)";

// Reads the attribute through str(), so it works on whatever the instance or class holds at the
// moment of the call.
std::string text_attr(py::handle self, const char *name) { return py::str(self.attr(name)); }

// Built afresh on each call, so later changes to source_list_path or apt_cache reach the next apt
// step.
inv::AptEnv env(py::handle self)
{
    return {text_attr(self, "source_list_path"), text_attr(self, "apt_cache")};
}

// The base's init runs first, so source_list_path is derived from target_source as it stands after
// that init.
void construct(py::object self, py::args args, py::kwargs kwargs)
{
    init_next(g_base_deb_info, self, args, kwargs);
    // Three folders above the module file: the installation's base, beside the package folder.
    std::string module_file = py::str(py::module_::import("Waypost.package_inventory").attr("__file__"));
    // For example, "/a/b/Waypost/package_inventory/m.so" gives "/a/b/Waypost/package_inventory",
    // then "/a/b/Waypost", then "/a/b".
    std::string base = ldd::py_dirname(ldd::py_dirname(ldd::py_dirname(module_file)));
    self.attr("source_list_path") = inv::source_list_path(text_attr(self, "target_source"), base);
    // apt_conf is taken once here and is not refreshed if apt_cache or source_list_path change
    // later.
    self.attr("apt_conf") = env(self).conf_text();
    // What download_deb_depends found out per dependency (NEWOSDEPENDINFO has no columns for it),
    // and the package files it fetched, which clean_current_path alone may move.
    self.attr("download_records") = py::list();
    self.attr("_downloaded_debs") = py::list();
}

// Without a target source nothing is created or collected; the commit comes only after
// collect_info returns, so an exception inside collect_info propagates before it.
void run(py::object self)
{
    if (text_attr(self, "target_source").empty())
        return;
    self.attr("create_table")();
    self.attr("collect_info")();
    self.attr("database").attr("commit")();
}

// The four table texts are read from the instance, so a subclass or instance value overrides the
// class defaults.
void create_table(py::object self)
{
    for (const char *t : {"table", "table_sym", "table_require", "table_depend"})
        self.attr("database").attr("create_table")(self.attr(t));
}

// Repeats run's empty-target check so a direct call is also a no-op; a failed apt_init skips the
// collection.
void collect_info(py::object self)
{
    if (text_attr(self, "target_source").empty())
        return;
    if (py::bool_(self.attr("apt_init")()))
        self.attr("get_deb_elf_depend")();
}

// Compares with Python equality, one scan per check, which is how the uniq lists below find
// repeats.
bool contains_item(const py::list &list, py::handle item)
{
    return PySequence_Contains(list.ptr(), item.ptr()) == 1;
}

// Walks deb_dict (package to file list): records each lib or exe file's requirements, adds the
// owner of any newly seen library as an extra dependency group, then writes one symbol row per
// library and hands the groups to save_deb_depends_to_db.
void get_deb_elf_depend(py::object self)
{
    self.attr("deb_cache_init")();
    // uniq_so_depends spans all packages, so a library already checked for one package is not
    // looked up again for a later one.
    py::list uniq_so_depends;
    py::dict sym_elf, deb_depends_dict;
    py::object db = self.attr("database");
    for (auto item : py::dict(self.attr("deb_dict"))) {
        py::object deb = py::reinterpret_borrow<py::object>(item.first);
        py::object files = py::reinterpret_borrow<py::object>(item.second);
        self.attr("log").attr("info")(py::str("正在获取{}的依赖").format(deb));
        py::object groups;
        try {
            groups = self.attr("get_deb_depend")(deb);
        } catch (py::error_already_set &e) {
            // One package whose Depends field libapt cannot read does not end the pass.
            if (!e.matches(PyExc_ValueError))
                throw;
            log_error(self, std::string(py::str("{}: Depends: {}").format(deb, e.value())));
            groups = py::list();
        }
        deb_depends_dict[deb] = groups;
        py::list only_names;
        // The first alternative's name of each group: for
        // [[("libc6","2.3",">=")],[("a","",""),("b","","")]] this gives ["libc6","a"].
        for (auto g : groups)
            only_names.append(g[py::int_(0)][py::int_(0)]);
        py::list file_names;
        for (auto f : files)
            file_names.append(py::str(ldd::py_basename(std::string(py::str(f)))));
        for (auto f : files) {
            py::object file = py::reinterpret_borrow<py::object>(f);
            std::string kind = py::str(self.attr("parse_file_type")(file));
            // Only libraries and executables are examined; every other file type is skipped.
            if (kind != "lib" && kind != "exe")
                continue;
            db.attr("insert")(SQL_REQUIRE, py::make_tuple(deb, file, self.attr("get_nm_require_res")(file)));
            py::object so_list = self.attr("get_elf_depends")(file, file_names);
            // An empty or None answer means there is nothing to record for this file.
            if (!py::bool_(so_list))
                continue;
            py::list sos(so_list);
            for (auto so : sos) {
                if (contains_item(uniq_so_depends, so))
                    continue;
                uniq_so_depends.append(so);
                // only_names holds the names from the package's own Depends field; owners appended
                // below are not added to it.
                py::object owner = self.attr("dpkg_S_file")(so, only_names);
                if (!owner.is_none())
                {
                    py::list added;
                    added.append(py::make_tuple(owner, py::str(""), py::str("")));
                    // Mutates the same groups list stored above, so the new single-alternative
                    // group is saved with the rest.
                    deb_depends_dict[deb].attr("append")(added);
                }
            }
            for (auto so : sos) {
                // get_nm_provide_res runs once per distinct library path, however many files
                // depend on it.
                if (!sym_elf.contains(so))
                    sym_elf[so] = self.attr("get_nm_provide_res")(so);
                db.attr("insert")(SQL_INFO, py::make_tuple(deb, file, so, self.attr("get_so_name")(so),
                                                           py::str("")));
            }
        }
    }
    // Written after the whole pass, when sym_elf holds every library found.
    for (auto item : sym_elf) {
        py::object path = py::reinterpret_borrow<py::object>(item.first);
        db.attr("insert")(SQL_SYM, py::make_tuple(path, py::str(ldd::py_basename(std::string(py::str(path)))),
                                                  self.attr("get_so_name")(path), item.second));
    }
    // Called through the object so a subclass's own save step is used.
    self.attr("save_deb_depends_to_db")(deb_depends_dict);
}

// Every alternative of every group becomes its own row: a group [("x","",""),("y","1",">=")] under
// package p gives rows (p,x,"","") and (p,y,"1",">=").
void save_deb_depends_to_db(py::object self, py::object deb_depends_dict)
{
    py::object db = self.attr("database");
    for (auto item : deb_depends_dict.attr("items")()) {
        py::tuple pair = item.cast<py::tuple>();
        for (auto group : pair[1]) {
            for (auto alt : group) {
                // Exactly three values, as a tuple unpacking would demand.
                py::tuple t = py::tuple(py::reinterpret_borrow<py::object>(alt));
                if (t.size() != 3)
                    throw py::value_error("expected 3 values to unpack, got " + std::to_string(t.size()));
                db.attr("insert")(SQL_DEPEND, py::make_tuple(pair[0], t[0], t[1], t[2]));
            }
        }
    }
}

// The same state fills both fields: 0 when the target source has no version for the dependency, 1
// after a successful download; a failed download adds no record.
void record(py::object self, py::handle deb, py::handle name, int state)
{
    py::dict rec;
    rec["debname"] = deb;
    rec["depend"] = name;
    rec["depend_state"] = state;
    rec["download_state"] = state;
    self.attr("download_records").attr("append")(rec);
}

// Downloads the first alternative of each distinct group into the working folder; a group repeated
// under several packages is fetched and recorded only under the first package listing it.
void download_deb_depends(py::object self, py::object deb_depends_dict)
{
    py::list uniq;
    // Taken once, before any download, and passed to apt_download for every dependency.
    const std::string cwd = std::filesystem::current_path().string();
    for (auto item : deb_depends_dict.attr("items")()) {
        py::tuple pair = item.cast<py::tuple>();
        for (auto group : pair[1]) {
            if (contains_item(uniq, group))
                continue;
            uniq.append(group);
            py::object name = group[py::int_(0)][py::int_(0)];
            std::string version = py::str(self.attr("target_os_deb_version")(name));
            if (version.empty()) {
                log_error(self, std::string(py::str("在目标源中未找到包：{} 的 {} 依赖").format(pair[0], name)));
                record(self, pair[0], name, 0);
                continue;
            }
            self.attr("log").attr("info")(py::str("apt download {}={}").format(name, version));
            inv::DownloadResult d;
            {
                // The environment and the name are made while the GIL is still held, since both
                // read Python objects.
                auto e = env(self);
                std::string n = py::str(name);
                // apt runs without any Python object; the checkpoint takes the GIL back to see an
                // interrupt.
                py::gil_scoped_release unlocked;
                d = inv::apt_download(e, n, version, cwd, waypost::pyglue::check_signals);
            }
            // Fetched files are remembered even when the status is a failure, so
            // clean_current_path can still move them.
            for (auto &f : d.files)
                self.attr("_downloaded_debs").attr("append")(f);
            if (d.status != 0) {
                self.attr("log").attr("info")(py::str("下载安装包失败:") + waypost::pyglue::decode(d.err, "utf-8"));
                continue;
            }
            record(self, pair[0], name, 1);
        }
    }
}

// Empties or creates deb_cache before get_deb_elf_depend's pass; recreate_dir's answer is not used
// here.
void deb_cache_init(py::object self) { inv::recreate_dir(text_attr(self, "deb_cache")); }

// Moves into deb_cache the package files download_deb_depends fetched into the working folder;
// other *.deb files there are not ours and stay where they are.
void clean_current_path(py::object self)
{
    const std::string cwd = std::filesystem::current_path().string();
    const std::string cache = text_attr(self, "deb_cache");
    py::list fetched = self.attr("_downloaded_debs");
    // The entry is popped only after its move, so if move_into throws, that file and all later
    // ones stay in the list; a file outside cwd or already gone is dropped without moving.
    while (py::len(fetched) > 0) {
        std::string f = py::str(fetched[py::int_(0)]);
        // symlink_status makes a dangling symbolic link count as present.
        if (ldd::py_dirname(f) == cwd && std::filesystem::exists(std::filesystem::symlink_status(f)))
            inv::move_into(f, cache);
        fetched.attr("pop")(0);
    }
}

// Unpacks the package files in deb_cache; a reported failure becomes a plain Exception naming the
// package, with dpkg's error output decoded as UTF-8.
void unzip_deb(py::object self)
{
    const std::string cache = text_attr(self, "deb_cache");
    std::optional<inv::UnpackFailure> failed;
    {
        py::gil_scoped_release unlocked; // dpkg runs without any Python object
        failed = inv::unpack_each(cache);
    }
    if (failed) {
        py::str msg = py::str("ERROR: 解压安装包{}失败:").format(failed->name) +
                      waypost::pyglue::decode(failed->err, "utf-8");
        PyErr_SetObject(PyExc_Exception, msg.ptr());
        throw py::error_already_set();
    }
}

// Keeps the finished APT cache by renaming apt_cache to apt_cache-TARGET-YYMMDD-HHMM.
void apt_quit(py::object self)
{
    char now[32];
    std::time_t t = std::time(nullptr);
    std::strftime(now, sizeof now, "%y%m%d-%H%M", std::localtime(&t));
    // A target given as a list file is named by its file name (without ".list"), so the kept
    // cache stays beside apt_cache instead of pointing into folders that do not exist.
    std::string target = text_attr(self, "target_source");
    // For "/srv/lists/foo.list" the name becomes "foo"; a target without a slash is used as it is,
    // ".list" and all.
    if (target.find('/') != std::string::npos) {
        target = ldd::py_basename(target);
        if (waypost::ends_with(target, ".list"))
            target.resize(target.size() - 5);
    }
    const std::string from = text_attr(self, "apt_cache");
    const std::string to = from + "-" + target + "-" + now;
    // A failed rename becomes an OS error naming both paths.
    if (::rename(from.c_str(), to.c_str()) != 0)
        waypost::throw_os_error("cannot rename " + from + " to", to);
}

// recreate_dir answers true when the folder was already there, which picks the log line; the
// outcome then rests on apt_update, called through the object.
bool apt_init(py::object self)
{
    if (!inv::recreate_dir(text_attr(self, "apt_cache")))
        self.attr("log").attr("info")("原先没有缓存目录，创建apt缓存目录成功");
    else
        self.attr("log").attr("info")("原先有缓存目录，删除apt缓存目录，重新创建apt缓存目录成功");
    return py::bool_(self.attr("apt_update")());
}

bool apt_update(py::object self)
{
    int status;
    {
        auto e = env(self);
        // The password is read before the GIL is released, since it comes from a Python attribute.
        std::string password = text_attr(self, "password");
        // sudo and apt run without any Python object; the checkpoint takes the GIL back to see an
        // interrupt.
        py::gil_scoped_release unlocked;
        status = inv::apt_update(e, password, waypost::pyglue::check_signals);
    }
    // A failed update makes apt_init false, so collect_info skips the package pass.
    if (status != 0) {
        log_error(self, "更新软件源失败，请检查源地址是否正确, 跳过该项检查");
        return false;
    }
    self.attr("log").attr("info")("软件源配置成功");
    return true;
}

// Gives an empty text when madison finds no version, which download_deb_depends treats as absent
// from the target source.
py::str version_lookup(py::object self, const std::string &deb)
{
    std::string v;
    {
        auto e = env(self);
        py::gil_scoped_release unlocked; // apt-cache runs without any Python object
        v = inv::madison_version(e, deb);
    }
    return waypost::pyglue::decode(v, "utf-8");
}

py::str new_os_deb_version(py::object self, const std::string &deb)
{
    auto e = env(self);
    // The quoted command is only logged; the lookup itself is the same as target_os_deb_version's.
    std::string shown = "apt-cache madison ";
    for (auto &o : e.options())
        shown += " " + waypost::shell_quote(o);
    self.attr("log").attr("debug")("Run " + shown + " " + waypost::shell_quote(deb));
    return version_lookup(self, deb);
}

py::str target_os_deb_version(py::object self, const std::string &deb) { return version_lookup(self, deb); }

// Reads the Depends field of the package through dpkg-query and returns one list per dependency
// group, each alternative as a (name, version, relation) tuple.
py::list get_deb_depend(py::object, const std::string &deb)
{
    std::string text;
    {
        py::gil_scoped_release unlocked; // dpkg-query runs without any Python object
        text = inv::installed_depends(deb);
    }
    py::list out;
    for (const auto &group : waypost::apt::parse_src_depends(text)) {
        py::list g;
        for (const auto &a : group)
            g.append(py::make_tuple(a.name, a.version, a.relation));
        out.append(g);
    }
    return out;
}

// Asks dpkg for the owner of the "/usr" form first, then of the form without it: "/lib/libz.so.1"
// tries "/usr/lib/libz.so.1", then "/lib/libz.so.1"; "/usr/lib/libz.so" tries itself, then
// "/lib/libz.so".
py::object dpkg_S_file(py::object, const std::string &so_name, py::object deb_depends_name)
{
    std::string usr_lib_so = so_name, lib_so = so_name;
    if (waypost::starts_with(so_name, "/usr"))
        lib_so = so_name.substr(4);
    else
        usr_lib_so = "/usr" + so_name;
    for (const std::string &diff_so : {usr_lib_so, lib_so}) {
        std::optional<std::string> owner;
        {
            py::gil_scoped_release unlocked; // dpkg runs without any Python object
            owner = inv::dpkg_owner(diff_so);
        }
        if (!owner)
            continue;
        py::str depend = waypost::pyglue::decode_text(*owner);
        // An owner already among the package's dependency names is passed over, and the other form
        // is tried; None when neither gives a new owner.
        if (!deb_depends_name.contains(depend))
            return depend;
    }
    return py::none();
}

} // namespace new_os_deb_depend

} // namespace

// Sets the module's BaseDebInfo, clears it at interpreter exit, and registers the class with its
// cache folders under result_path.
void add_new_os_deb_depend(py::module_ &m, const py::object &base_deb_info)
{
    g_base_deb_info = base_deb_info;
    py::module_::import("atexit").attr("register")(
        py::cpp_function([] { g_base_deb_info = py::object(); }));
    namespace nd = new_os_deb_depend;
    // Read once at registration, so the cache paths follow result_path as it was at import time.
    const std::string cache_path = std::string(py::str(m.attr("result_path"))) + "/cache";
    pyglue::ClassBuilder(m, "NewOsDebDepend", py::make_tuple(base_deb_info),
                         "NewOsDebDepend(*args, **kwargs)\n\nRecords what each package needs from "
                         "the target release, through a private APT environment.")
        .attr("target_source", py::str(""))
        .attr("password", py::str(""))
        .attr("cache_path", py::str(cache_path))
        .attr("apt_cache", py::str(cache_path + "/apt-cache"))
        .attr("deb_cache", py::str(cache_path + "/deb-cache"))
        .attr("table", py::str(nd::TABLE))
        .attr("table_sym", py::str(nd::TABLE_SYM))
        .attr("table_require", py::str(nd::TABLE_REQUIRE))
        .attr("table_depend", py::str(nd::TABLE_DEPEND))
        .init(&nd::construct)
        .def("run", &nd::run)
        .def("create_table", &nd::create_table)
        .def("collect_info", &nd::collect_info)
        .def("get_deb_elf_depend", &nd::get_deb_elf_depend)
        .def("save_deb_depends_to_db", &nd::save_deb_depends_to_db)
        .def("download_deb_depends", &nd::download_deb_depends)
        .def("deb_cache_init", &nd::deb_cache_init)
        .def("clean_current_path", &nd::clean_current_path)
        .def("unzip_deb", &nd::unzip_deb)
        .def("apt_quit", &nd::apt_quit)
        .def("apt_init", &nd::apt_init)
        .def("apt_update", &nd::apt_update)
        .def("new_os_deb_version", &nd::new_os_deb_version)
        .def("get_deb_depend", &nd::get_deb_depend)
        .def("dpkg_S_file", &nd::dpkg_S_file)
        .def("target_os_deb_version", &nd::target_os_deb_version)
        .finish();
}

} // namespace waypost::package_inventory
