// Kinfold.declared_needs: the static dependency check of one installed package or .deb file, and
// the path-standard checker of its files. The launcher drives it (waypost-depcheck); nothing else
// imports it. The work is native (dep_check.hpp); this file holds the Python surface: the
// console printers (click), the Python-facing results, the logger and Python's ast.
#include "kinfold/declared_needs/dep_check.hpp"
#include "waypost/core/apt.hpp"
#include "waypost/core/content_type.hpp"
#include "waypost/core/elf.hpp"
#include "waypost/core/errors.hpp"
#include "waypost/core/process.hpp"
#include "waypost/core/pyglue.hpp"
#include "waypost/core/regular_file.hpp"
#include "waypost/core/text.hpp"
#include "waypost/core/run_files.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <apt-pkg/fileutl.h>
#include <apt-pkg/tagfile.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

namespace py = pybind11;
namespace dn = kinfold::declared_needs;
using waypost::pyglue::ClassBuilder;

namespace {

// A text argument; bytes or other objects are refused as the interpreter's str methods refuse them.
std::string text(py::handle value, const char *what)
{
    if (!py::isinstance<py::str>(value))
        throw py::type_error(std::string(what) + " must be str, not " +
                             std::string(py::str(value.get_type().attr("__name__"))));
    return value.cast<std::string>();
}

void print_line(const std::string &line) { py::print(py::str(line)); }

py::str decode_out(const std::string &bytes) { return waypost::pyglue::decode_text(bytes); }

// The check's tools (dpkg, dpkg-query, apt-file, find) are not on every desktop: a missing one
// fails like a command that fails.
waypost::ProcessResult run(const std::vector<std::string> &argv)
{
    waypost::ProcessOptions opts;
    opts.capture_stderr = false;
    return waypost::run_tool(argv, opts);
}

// ---- printers ----

void styled(const py::object &output_text, const char *colour)
{
    py::module_ click = py::module_::import("click");
    click.attr("echo")(click.attr("style")(output_text, py::arg("fg") = colour,
                                           py::arg("bold") = true));
}

// ---- declared dependencies ----

py::list first_names(const std::string &field)
{
    py::list out;
    for (const auto &group : waypost::apt::parse_src_depends(field))
        if (!group.empty())
            out.append(py::str(group.front().name));
    return out;
}

py::list get_deb_depend(const py::object &deb)
{
    std::string name = text(deb, "deb");
    auto r = run(dn::with_operand({"dpkg-query", "-W", "-f=${Depends}"}, name));
    return first_names(std::string(py::str(decode_out(r.out))));
}

py::str dpkg_r_deb_to_path(const py::object &deb_name, const py::object &target_dir)
{
    std::string deb = text(deb_name, "deb_name"), dir = text(target_dir, "target_dir");
    print_line("Run dpkg-deb -R " + waypost::shell_quote(deb) + " " + waypost::shell_quote(dir));
    std::vector<std::string> argv = {"dpkg-deb", "-R"};
    if ((!deb.empty() && deb[0] == '-') || (!dir.empty() && dir[0] == '-'))
        argv.push_back("--");
    argv.push_back(deb);
    argv.push_back(dir);
    waypost::ProcessOptions opts;
    waypost::run_process(argv, opts);
    return py::str(dir + "/DEBIAN/control");
}

bool is_file_not_dir(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

py::list get_control_file_info(const py::object &control, const py::object &field)
{
    std::string path = text(control, "control"), key = text(field, "field");
    if (is_file_not_dir(path + "-in"))
        path += "-in";
    else if (is_file_not_dir(path + ".in"))
        path += ".in";
    waypost::apt::ensure_initialised();
    FileFd fd;
    bool ok = fd.Open(path, FileFd::ReadOnly);
    waypost::apt::check_errors(ok);
    pkgTagFile tags(&fd);
    waypost::apt::check_errors();
    pkgTagSection section;
    py::list out;
    while (tags.Step(section)) {
        if (section.Exists(key.c_str()))
            for (auto name : first_names(section.FindS(key.c_str())))
                out.append(name);
    }
    waypost::apt::check_errors();
    return out;
}

// ---- owners, D-Bus, DT_NEEDED ----

std::optional<std::string> owner_of(const std::string &so, const std::set<std::string> &declared)
{
    auto [usr_lib_so, lib_so] = dn::owner_candidates(so);
    for (const std::string &candidate : {usr_lib_so, lib_so}) {
        auto r = run(dn::with_operand({"dpkg", "-S"}, candidate));
        if (r.status != 0)
            continue;
        std::string owner = dn::before_colon(std::string(py::str(decode_out(r.out))));
        if (!declared.count(owner))
            return owner;
    }
    return std::nullopt;
}

std::set<std::string> text_set(const py::iterable &names)
{
    std::set<std::string> out;
    for (auto n : names)
        if (py::isinstance<py::str>(n))
            out.insert(n.cast<std::string>());
    return out;
}

py::object dpkg_S_file(const py::object &so_name, const py::iterable &deb_depends_name)
{
    auto owner = owner_of(text(so_name, "so_name"), text_set(deb_depends_name));
    return owner ? py::object(py::str(*owner)) : py::object(py::none());
}

py::set restricted_bus_names(const py::module_ &m) { return m.attr("dbus_list_set"); }

py::object dbus_under_control(const py::module_ &m, const py::object &elf_file)
{
    std::string path = text(elf_file, "elf_file");
    py::set restricted = restricted_bus_names(m);
    py::set found;
    try {
        for (const std::string &name : dn::bus_names_in(path))
            if (restricted.contains(py::str(name)))
                found.add(py::str(name));
    } catch (const waypost::OsError &) {
        // What strings cannot read holds no name.
    }
    return found.empty() ? py::object(py::none()) : py::object(found);
}

py::list get_objdump_res(const py::object &elf_file)
{
    std::string out = dn::objdump_needed_output(text(elf_file, "elf_file")).text;
    // Strict UTF-8, as the caller expects a decoding error for a name that is not.
    waypost::pyglue::decode(out, "utf-8");
    return py::cast(dn::needed_lines(out));
}

// ---- ELF files of a package ----

py::object parse_file_type(const py::object &file)
{
    auto types = waypost::query_content_types(text(file, "file"));
    if (!types.ok)
        return py::none();
    auto kind = dn::file_kind(types.content, types.fast);
    return kind ? py::object(py::str(*kind)) : py::object(py::none());
}

py::tuple get_elf_depends(const py::object &file, const py::iterable &deb_file_name_list)
{
    std::string path = text(file, "file");
    std::set<std::string> names = text_set(deb_file_name_list);
    dn::ElfDepends deps;
    try {
        deps = dn::elf_depends(path, names, print_line);
    } catch (const dn::NotUtf8 &e) {
        // The single-file call raises the interpreter's own decoding error.
        waypost::pyglue::decode(e.bytes, "utf-8");
        throw;
    }
    return py::make_tuple(py::cast(deps.libs), py::cast(deps.not_found));
}

py::object apt_file_search(const py::object &so_name, const py::iterable &deb_depends_name)
{
    std::string name = text(so_name, "so_name");
    waypost::ProcessResult r = run(dn::with_operand({"apt-file", "search"}, name));
    if (r.status != 0) {
        print_line(" 查询" + name + "对应包名失败,请检查apt-file状态或者手动核对");
        return py::str(name);
    }
    py::list lines = decode_out(r.out).attr("splitlines")();
    std::string package = dn::before_colon(std::string(py::str(lines[0])));
    if (text_set(deb_depends_name).count(package))
        return py::none();
    return py::str(package);
}

// What the last walk of get_deb_elf_depend saw (ELF files, files examined), for the report of
// main_for_collect, which must not call "nothing undeclared" what it could not look at. Cleared
// before main_for_collect asks the module for the walk, so a replaced walk leaves it empty. The
// interpreter lock keeps it to one caller at a time.
std::optional<std::pair<size_t, size_t>> g_last_walk;

py::tuple get_deb_elf_depend(const py::module_ &m, const py::list &deb_depend_list,
                             const py::iterable &deb_file_list)
{
    std::vector<std::string> files;
    for (auto f : deb_file_list)
        files.push_back(text(f, "file"));
    std::set<std::string> restricted = text_set(restricted_bus_names(m));
    std::set<std::string> declared = text_set(deb_depend_list);
    dn::ElfWalkHooks hooks;
    hooks.print = print_line;
    hooks.owner = [&](const std::string &so) { return owner_of(so, declared); };
    hooks.apt_file = [&](const std::string &name) -> std::optional<std::string> {
        py::object r = apt_file_search(py::str(name), deb_depend_list);
        if (r.is_none())
            return std::nullopt;
        return r.cast<std::string>();
    };
    dn::ElfWalkResult walk = dn::walk_elf_files(files, restricted, hooks);
    g_last_walk = std::make_pair(walk.elf_files, walk.examined);

    auto lists = [](const auto &items) {
        py::dict d;
        for (const auto &[k, v] : items)
            d[py::str(k)] = py::cast(v);
        return d;
    };
    auto sets = [](const auto &items) {
        py::dict d;
        for (const auto &[k, v] : items) {
            py::set s;
            for (const auto &n : v)
                s.add(py::str(n));
            d[py::str(k)] = s;
        }
        return d;
    };
    py::dict dbus;
    dbus["deb"] = sets(walk.dbus_deb);
    dbus["depends"] = sets(walk.dbus_depends);
    return py::make_tuple(lists(walk.missing), dbus, lists(walk.apt_file));
}

// ---- unit files ----

py::object parse_service_field(const py::object &service_file)
{
    std::string path = text(service_file, "service_file");
    std::string content = waypost::regular_file::read_whole(path);
    std::string decoded = py::str(waypost::pyglue::decode_text(content));
    auto words = dn::service_dependencies(decoded);
    return words ? py::object(py::cast(*words)) : py::object(py::none());
}

py::dict systemd_service_depend_check(const py::list &pkg_file_list)
{
    py::dict out;
    for (auto item : pkg_file_list) {
        std::string path = text(item, "path");
        if (!dn::is_listed_service(path))
            continue;
        py::object words;
        try {
            words = parse_service_field(py::str(path));
        } catch (const waypost::OsError &e) {
            print_line("跳过" + path + ": " + e.what());
            continue;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_UnicodeDecodeError))
                throw;
            print_line("跳过" + path + ": 不是文本文件");
            continue;
        }
        if (!words.is_none() && !out.contains(py::str(path)))
            out[py::str(path)] = words;
    }
    return out;
}

// ---- Python imports ----

py::object find_python_file(const py::object &file)
{
    auto types = waypost::query_content_types(text(file, "file"));
    if (!types.ok)
        return py::none();
    std::string content = waypost::strip(types.content);
    auto slash = content.rfind('/');
    std::string sub = slash == std::string::npos ? content : content.substr(slash + 1);
    if (sub == "x-python3" || sub == "x-python")
        return py::bool_(true);
    return py::none();
}

py::list imports_of(const std::string &path)
{
    py::module_ ast = py::module_::import("ast");
    std::string content = waypost::regular_file::read_whole(path);
    py::object tree = ast.attr("parse")(waypost::pyglue::decode(content, "utf-8"));
    py::object import_node = ast.attr("Import"), from_node = ast.attr("ImportFrom");
    py::list imports;
    for (auto node : ast.attr("walk")(tree)) {
        if (py::isinstance(node, import_node)) {
            for (auto alias : node.attr("names"))
                imports.append(alias.attr("name"));
        } else if (py::isinstance(node, from_node)) {
            // "from . import x" names no module: the entry is then ".x".
            py::object module = node.attr("module");
            py::str prefix = module.is_none() ? py::str("") : py::str(module);
            for (auto alias : node.attr("names"))
                imports.append(prefix + py::str(".") + py::str(alias.attr("name")));
        }
    }
    return imports;
}

py::dict extract_imports(const py::iterable &file_path_list)
{
    py::dict file_imports;
    for (auto item : file_path_list) {
        py::object path = py::reinterpret_borrow<py::object>(item);
        if (!py::bool_(find_python_file(path)))
            continue;
        std::string p = text(path, "path");
        py::list imports;
        try {
            imports = imports_of(p);
        } catch (const waypost::OsError &e) {
            print_line("跳过" + p + ": " + e.what());
            continue;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_SyntaxError) && !e.matches(PyExc_UnicodeDecodeError) &&
                !e.matches(PyExc_ValueError))
                throw;
            print_line("跳过" + p + ": " + std::string(py::str(e.value())));
            continue;
        }
        if (!imports.empty() && !file_imports.contains(path))
            file_imports[path] = imports;
    }
    return file_imports;
}

py::str get_so_name(const py::object &lib_path)
{
    std::string path = text(lib_path, "lib_path");
    waypost::elf::ElfFacts facts = waypost::elf::read_elf(path, waypost::elf::SONAME);
    if (!facts.is_elf)
        throw waypost::ElfError("Magic number does not match: " + path);
    return py::str(facts.soname.empty() ? waypost::py_basename(path) : facts.soname);
}

// ---- the path-standard checker ----

namespace path_standard_checker {

void construct(py::object self)
{
    py::module_ m = py::module_::import("Kinfold.declared_needs");
    // Shallow copies: an instance's rows are its own, the category lists stay the table's.
    // (py::dict(obj) would share the module's dict itself, not copy it.)
    self.attr("path_mapping") = m.attr("path_mapping").attr("copy")();
    self.attr("path_categories") = m.attr("path_categories").attr("copy")();
}

dn::PathTables tables(const py::object &self)
{
    dn::PathTables t;
    for (auto [k, v] : py::dict(self.attr("path_mapping")))
        t.mapping.emplace_back(k.cast<std::string>(), v.cast<std::string>());
    for (auto [k, v] : py::dict(self.attr("path_categories")))
        t.categories.emplace_back(k.cast<std::string>(), v.cast<std::vector<std::string>>());
    return t;
}

py::tuple verdict_tuple(const dn::PathVerdict &v)
{
    return py::make_tuple(py::bool_(v.violation), py::str(v.original), py::str(v.suggested));
}

py::tuple check_single_file(py::object self, const py::object &file_path)
{
    return verdict_tuple(dn::check_path(tables(self), text(file_path, "file_path")));
}

py::str classify(py::object self, const py::object &file_path)
{
    return py::str(dn::classify_path(tables(self), text(file_path, "file_path")));
}

py::dict check_package_files(py::object self, const py::object &package_name,
                             const py::iterable &file_list)
{
    dn::PathTables t = tables(self);
    py::list violations, compliant;
    for (auto item : file_list) {
        dn::PathVerdict v = dn::check_path(t, text(item, "file_path"));
        if (v.violation) {
            py::dict record;
            record["file_path"] = py::str(v.original);
            record["suggested_path"] = py::str(v.suggested);
            record["category"] = py::str(dn::classify_path(t, v.original));
            record["message"] = py::str(dn::violation_message(v.original, v.suggested));
            violations.append(record);
        } else {
            compliant.append(item);
        }
    }
    py::dict result;
    result["package_name"] = package_name;
    result["total_files"] = py::int_(violations.size() + compliant.size());
    result["violation_count"] = py::int_(violations.size());
    result["compliant_count"] = py::int_(compliant.size());
    result["violations"] = violations;
    result["compliant_files"] = compliant;
    return result;
}

py::dict batch_check_packages(py::object self, const py::dict &package_dict)
{
    py::dict summary;
    summary["total_packages"] = py::int_(py::len(package_dict));
    long long files = 0, total = 0, with = 0;
    py::object by_category = py::module_::import("collections").attr("defaultdict")(
        py::module_::import("builtins").attr("int"));
    py::dict packages;
    for (auto [name, file_list] : package_dict) {
        py::dict result = self.attr("check_package_files")(name, file_list);
        packages[name] = result;
        files += static_cast<long long>(py::len(file_list));
        long long count = result["violation_count"].cast<long long>();
        total += count;
        if (count > 0)
            ++with;
        for (auto record : py::list(result["violations"])) {
            py::object category = record["category"];
            py::object count_so_far = by_category[category];
            by_category[category] = count_so_far + py::int_(1);
        }
    }
    summary["total_files"] = py::int_(files);
    summary["total_violations"] = py::int_(total);
    summary["packages_with_violations"] = py::int_(with);
    summary["violations_by_category"] = by_category;
    py::dict out;
    out["summary"] = summary;
    out["packages"] = packages;
    return out;
}

dn::ReportPackage report_package(const py::handle &name, const py::handle &result)
{
    dn::ReportPackage p;
    p.name = py::str(name);
    p.total_files = result["total_files"].cast<long long>();
    p.compliant_count = result["compliant_count"].cast<long long>();
    p.violation_count = result["violation_count"].cast<long long>();
    for (auto record : result["violations"])
        p.messages.push_back(py::str(record["message"]));
    return p;
}

void write_report(const std::string &path, const std::string &content)
{
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        // A device or the like is written in place; only a regular file is replaced.
        py::object f = py::module_::import("builtins").attr("open")(
            py::str(path), "w", py::arg("encoding") = "utf-8");
        f.attr("write")(py::str(content));
        f.attr("close")();
        return;
    }
    waypost::run_files::write_file_replacing(path, content, waypost::run_files::SHARED_FILE);
}

py::str generate_report(py::object, const py::object &check_results, const py::object &output_file)
{
    std::string report;
    if (check_results.contains("summary")) {
        py::object s = check_results["summary"];
        dn::ReportSummary summary;
        summary.total_packages = s["total_packages"].cast<long long>();
        summary.packages_with_violations = s["packages_with_violations"].cast<long long>();
        summary.total_files = s["total_files"].cast<long long>();
        summary.total_violations = s["total_violations"].cast<long long>();
        for (auto [k, v] : py::dict(s["violations_by_category"]))
            summary.by_category.emplace_back(py::str(k), v.cast<long long>());
        std::vector<dn::ReportPackage> packages;
        for (auto [name, result] : py::dict(check_results["packages"]))
            packages.push_back(report_package(name, result));
        report = dn::batch_report(summary, packages);
    } else {
        report = dn::package_report(report_package(check_results["package_name"], check_results));
    }
    if (py::bool_(output_file))
        write_report(text(output_file, "output_file"), report);
    return py::str(report);
}

py::list get_suggested_fix_commands(py::object, const py::object &package_result)
{
    std::vector<std::pair<std::string, std::string>> moves;
    for (auto record : package_result["violations"])
        moves.emplace_back(text(record["file_path"], "file_path"),
                           text(record["suggested_path"], "suggested_path"));
    return py::cast(dn::fix_commands(moves));
}

} // namespace path_standard_checker

void add_path_checker(py::module_ &m)
{
    namespace c = path_standard_checker;
    ClassBuilder(m, "PathStandardChecker")
        .init(&c::construct)
        .def("check_single_file", &c::check_single_file, py::arg("file_path"))
        .def("check_package_files", &c::check_package_files, py::arg("package_name"),
             py::arg("file_list"))
        .def("batch_check_packages", &c::batch_check_packages, py::arg("package_dict"))
        .def("_classify_path", &c::classify, py::arg("file_path"))
        .def("generate_report", &c::generate_report, py::arg("check_results"),
             py::arg("output_file") = py::none())
        .def("get_suggested_fix_commands", &c::get_suggested_fix_commands,
             py::arg("package_result"))
        .finish();
}

// ---- package selection and the check's entry ----

py::object install_or_deb_func(const py::object &, const py::object &, const py::object &deb)
{
    if (!py::bool_(deb))
        return py::none();
    py::module_ os_path = py::module_::import("os.path");
    if (py::bool_(os_path.attr("isdir")(deb)))
        return py::make_tuple(2, deb);
    std::string value = text(deb, "deb");
    py::module_ m = py::module_::import("Kinfold.declared_needs");
    if (waypost::ends_with(value, ".deb")) {
        if (py::bool_(os_path.attr("exists")(deb)))
            return py::make_tuple(1, deb);
        m.attr("red_print")(py::str("{} 软件包不存在，请检查路径是否正确！").format(deb));
        return py::int_(-1);
    }
    waypost::apt::ensure_initialised();
    waypost::apt::Cache cache;
    if (cache.has_package(value))
        return py::make_tuple(0, deb);
    m.attr("red_print")(py::str("** {} ** 未在系统中找到").format(deb));
    m.attr("red_print")(py::str("请输入 .deb 结尾的软件包或已安装的软件包"));
    return py::int_(-1);
}

// The call's unpack folder: a fresh private folder (0700) that this call creates under the working
// folder, "<save_path>/tmp.XXXXXX/"; nothing that was there before is emptied or removed. The
// working folder is created private when missing; one that another account could change (its
// owner, or anyone but the owner when it may be written by group or others without the sticky
// bit) is refused, since a folder made in it could be swapped for a link between our steps.
void check_working_folder(const std::string &save_path)
{
    if (save_path.empty())
        throw py::value_error("工作目录不能为空");
    if (!waypost::run_files::path_exists(save_path))
        waypost::run_files::make_dirs(save_path, waypost::run_files::PRIVATE_FOLDER);
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(save_path.c_str(), nullptr),
                                                     &std::free);
    if (!real)
        waypost::throw_os_error("cannot resolve the working folder", save_path);
    if (std::string(real.get()) == "/")
        throw py::value_error("工作目录不能是根目录: " + save_path);
    struct stat st;
    if (::stat(real.get(), &st) != 0)
        waypost::throw_os_error("cannot read the working folder", save_path);
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        waypost::throw_os_error("the working folder is not a folder", save_path);
    }
    const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX);
    if ((st.st_uid != ::geteuid() && st.st_uid != 0) || others_write)
        throw py::value_error("工作目录可被其他用户修改，拒绝使用: " + save_path);
}

std::string make_unpack_folder(const std::string &save_path)
{
    std::string name = save_path + "/tmp.XXXXXX";
    if (!::mkdtemp(name.data()))
        waypost::throw_os_error("cannot create the unpack folder", save_path);
    return name + "/";
}

// The regular files of the unpacked package, leaving out its control area: the DEBIAN test looks
// only at the part of each path below the unpack folder.
// The lines of a file listing (find, dpkg -L). A path whose name is not UTF-8 cannot be judged or
// shown as text: it is skipped with a line saying so, and the others are kept.
std::vector<std::string> listed_paths(const std::string &out)
{
    std::vector<std::string> paths;
    for (const std::string &line : waypost::split(out, "\n")) {
        if (line.empty())
            continue;
        if (!waypost::is_valid_utf8(line)) {
            print_line("跳过" + waypost::backslash_escape_invalid_utf8(line) + ": 文件名不是UTF-8");
            continue;
        }
        paths.push_back(line);
    }
    return paths;
}

std::vector<std::string> unpacked_files(const std::string &unpack)
{
    std::string start = unpack;
    if (!start.empty() && start[0] == '-')
        start = "./" + start;
    auto r = run({"find", start, "-type", "f"});
    std::vector<std::string> files;
    for (const std::string &line : listed_paths(r.out)) {
        std::string below = waypost::starts_with(line, start) ? line.substr(start.size()) : line;
        if (waypost::contains(below, "DEBIAN"))
            continue;
        files.push_back(line);
    }
    return files;
}

std::vector<std::string> installed_files(const std::string &name)
{
    auto r = run(dn::with_operand({"dpkg", "-L"}, name));
    return listed_paths(r.out);
}

py::object collect(const py::module_ &m, const py::object &package, const std::string &unpack,
                   const py::object &log, const py::object &out_put_flag);

py::object main_for_collect(const py::module_ &m, const py::object &package,
                            const py::object &save_path, const py::object &log,
                            const py::object &out_put_flag)
{
    m.attr("unpack_folder") = py::none();
    check_working_folder(text(save_path, "save_path"));
    if (py::isinstance<py::int_>(package) && package.cast<long long>() == -1)
        return py::none();
    const std::string unpack = make_unpack_folder(text(save_path, "save_path"));
    // The caller lists the unpacked tree and removes the folder when it is done with it; a call
    // that fails removes it at once.
    m.attr("unpack_folder") = py::str(unpack);
    try {
        return collect(m, package, unpack, log, out_put_flag);
    } catch (...) {
        std::error_code ec;
        std::filesystem::remove_all(unpack, ec);
        m.attr("unpack_folder") = py::none();
        throw;
    }
}

py::object collect(const py::module_ &m, const py::object &package, const std::string &unpack,
                   const py::object &log, const py::object &out_put_flag)
{
    py::sequence pair = package;
    if (py::len(pair) != 2)
        throw py::value_error("the package selection must be a pair (kind, path or name)");
    py::object kind = pair[0], value = pair[1];
    std::string target = text(value, "package");

    py::list deb_depends;
    std::vector<std::string> files;
    if (py::int_(1).equal(kind)) {
        py::object control = m.attr("dpkg_r_deb_to_path")(value, py::str(unpack));
        deb_depends = m.attr("get_control_file_info")(control, "Depends");
        files = unpacked_files(unpack);
    } else {
        deb_depends = m.attr("get_deb_depend")(value);
        files = installed_files(target);
    }
    py::list file_list = py::cast(files);
    m.attr("systemd_service_depend_check")(file_list);
    g_last_walk.reset();
    py::tuple result = m.attr("get_deb_elf_depend")(deb_depends, file_list);
    py::object missing_depends = result[0], apt_file_depend = result[2];
    // ELF files listed, none of them examined (no objdump on this desktop, say): empty results
    // mean nothing.
    const size_t unexamined =
        g_last_walk && g_last_walk->second == 0 ? g_last_walk->first : 0;

    if (py::bool_(out_put_flag)) {
        py::object info = log.attr("info");
        info(py::str(" 软件包: " + waypost::py_basename(target)));
        info(py::str(" control 文件内依赖"));
        if (deb_depends.empty())
            info(py::str(" 无依赖"));
        for (auto name : deb_depends)
            info(py::str(" {}").format(name));
        if (files.empty()) {
            // Nothing was examined: saying "all written to control" would be a false all-clear.
            log.attr("error")(py::str(" 未找到软件包的文件，未检查包内文件的依赖: " + target));
        } else {
            auto entries = [&](const py::object &mapping, const char *none) {
                if (py::len(mapping) == 0 && unexamined > 0)
                    log.attr("error")(py::str(" 包内" + std::to_string(unexamined) +
                                              "个ELF文件均未能检查(objdump或ldd无法运行或失败)，"
                                              "依赖未知"));
                else if (py::len(mapping) == 0)
                    info(py::str(none));
                for (auto [k, v] : py::dict(mapping))
                    info(py::str("{}: {}").format(k, py::repr(v)));
            };
            info(py::str(" 包内文件的一级依赖 "));
            entries(missing_depends, "已写入control依赖");
            info(py::str(" 包内文件的缺失依赖对应包 "));
            entries(apt_file_depend, "无缺失或已写入control依赖");
        }
    }
    return py::make_tuple(deb_depends, missing_depends, apt_file_depend);
}

void add_entry(py::module_ &m)
{
    m.def("install_or_deb_func", &install_or_deb_func, py::arg("ctx"), py::arg("param"),
          py::arg("deb"),
          "click 的 --package 参数回调：判断输入的是系统内包、.deb 包还是文件夹\n"
          "    return:\n"
          "        (0, package): 系统内包\n"
          "        (1, package): .deb包\n"
          "        (2, package): 文件夹\n"
          "        -1: 失败");
    py::module_ self = m;
    m.def(
        "main_for_collect",
        [self](const py::object &package, const py::object &save_path, const py::object &log,
               const py::object &out_put_flag) {
            return main_for_collect(self, package, save_path, log, out_put_flag);
        },
        py::arg("package"), py::arg("save_path"), py::arg("log"),
        py::arg("out_put_flag") = true);
}
} // namespace

PYBIND11_MODULE(declared_needs, m)
{
    waypost::pyglue::register_error_mapping(m);
    py::options options;
    options.disable_function_signatures();

    // What the module takes in, in this order, before the checker and the functions.
    for (const char *name : {"os", "shutil", "subprocess", "ast", "click"})
        m.attr(name) = py::module_::import(name);
    m.attr("defaultdict") = py::module_::import("collections").attr("defaultdict");
    py::module_ typing = py::module_::import("typing");
    for (const char *name : {"Dict", "List", "Tuple", "Optional"})
        m.attr(name) = typing.attr(name);
    for (const char *name : {"dbus_list_set", "path_mapping", "path_categories"})
        m.attr(name) = waypost::pyglue::import_sibling(m, "needs_tables", name);

    add_path_checker(m);

    m.def("dpkg_r_deb_to_path", &dpkg_r_deb_to_path, py::arg("deb_name"), py::arg("target_dir"));
    m.def("get_control_file_info", &get_control_file_info, py::arg("control"), py::arg("field"),
          "获取control内相关依赖\n    :param control: control文件路径\n"
          "    :param field: control文件内关键字如Build-Depends、Depends\n"
          "    :return: 解析后的关键字内容");
    m.def("get_deb_depend", &get_deb_depend, py::arg("deb"), "获取已经安装的包的依赖");
    m.def("dpkg_S_file", &dpkg_S_file, py::arg("so_name"), py::arg("deb_depends_name"));
    m.def("get_objdump_res", &get_objdump_res, py::arg("elf_file"), py::pos_only());
    py::module_ self = m;
    m.def(
        "get_deb_elf_depend",
        [self](const py::list &deb_depend_list, const py::iterable &deb_file_list) {
            return get_deb_elf_depend(self, deb_depend_list, deb_file_list);
        },
        py::arg("deb_depend_list"), py::arg("deb_file_list"),
        "\n    获取并下载需要检测的deb包的Depends依赖，及包内elf文件的一级依赖且该依赖不在软件包内。\n    ");
    m.def(
        "dbus_under_control",
        [self](const py::object &elf_file) { return dbus_under_control(self, elf_file); },
        py::arg("elf_file"), py::pos_only());
    m.def("parse_service_field", &parse_service_field, py::arg("service_file"));
    m.def("systemd_service_depend_check", &systemd_service_depend_check, py::arg("pkg_file_list"));
    m.def("red_print", [](const py::object &t) { styled(t, "red"); }, py::arg("output_text"));
    m.def("blue_print", [](const py::object &t) { styled(t, "blue"); }, py::arg("output_text"));
    m.def("green_print", [](const py::object &t) { styled(t, "green"); }, py::arg("output_text"));

    m.def("parse_file_type", &parse_file_type, py::arg("file"));
    m.def("get_elf_depends", &get_elf_depends, py::arg("file"), py::arg("deb_file_name_list"));
    m.def("get_so_name", &get_so_name, py::arg("lib_path"));
    m.def("apt_file_search", &apt_file_search, py::arg("so_name"), py::arg("deb_depends_name"));
    m.def("find_python_file", &find_python_file, py::arg("file"));
    m.def("extract_imports", &extract_imports, py::arg("file_path_list"));

    add_entry(m);
    // The private unpack folder of the last main_for_collect call (None when it made none).
    m.attr("unpack_folder") = py::none();
}
