// The check's module functions, in the module's order: the package's declared dependencies, the
// owners, D-Bus names and DT_NEEDED entries of its ELF files, its unit files, the console printers
// (click), single ELF files and Python imports. Each takes text arguments, calls the native work
// (dep_check.hpp) and hands back Python values.
#include "kinfold/declared_needs/classes.hpp"
#include "kinfold/declared_needs/dep_check.hpp"
#include "waypost/core/apt.hpp"
#include "waypost/core/content_type.hpp"
#include "waypost/core/elf.hpp"
#include "waypost/core/errors.hpp"
#include "waypost/core/pyglue.hpp"
#include "waypost/core/regular_file.hpp"
#include "waypost/core/text.hpp"

#include <apt-pkg/fileutl.h>
#include <apt-pkg/tagfile.h>

#include <set>
#include <sys/stat.h>

namespace kinfold::declared_needs {

namespace dn = kinfold::declared_needs;

namespace {

// Every dpkg, dpkg-query and apt-file reply goes through pyglue's decode_text, so it becomes a
// Python str before it is split or matched.
py::str decode_out(const std::string &bytes) { return waypost::pyglue::decode_text(bytes); }

// ---- printers ----

void styled(const py::object &output_text, const char *colour)
{
    // click is imported on each call; bold is always on, and red_print, blue_print and green_print
    // differ only in the colour passed here.
    py::module_ click = py::module_::import("click");
    click.attr("echo")(click.attr("style")(output_text, py::arg("fg") = colour,
                                           py::arg("bold") = true));
}

// ---- declared dependencies ----

py::list first_names(const std::string &field)
{
    py::list out;
    // Each comma group of the field adds only the name of its first entry, and an empty group adds
    // nothing, so alternatives after the first are never reported.
    for (const auto &group : waypost::apt::parse_src_depends(field))
        if (!group.empty())
            out.append(py::str(group.front().name));
    return out;
}

py::list get_deb_depend(const py::object &deb)
{
    std::string name = text(deb, "deb");
    // -f=${Depends} makes dpkg-query print that one field of the installed package; the exit
    // status is not looked at, so a failing query is parsed like an empty field.
    auto r = run(dn::with_operand({"dpkg-query", "-W", "-f=${Depends}"}, name));
    return first_names(std::string(py::str(decode_out(r.out))));
}

py::str dpkg_r_deb_to_path(const py::object &deb_name, const py::object &target_dir)
{
    std::string deb = text(deb_name, "deb_name"), dir = text(target_dir, "target_dir");
    // The quoting is only for the printed line; the command itself runs from argv with no shell.
    print_line("Run dpkg-deb -R " + waypost::shell_quote(deb) + " " + waypost::shell_quote(dir));
    std::vector<std::string> argv = {"dpkg-deb", "-R"};
    // One "--" goes before both operands when either starts with '-', so a deb or folder named
    // "-x" is not read as an option of dpkg-deb.
    if ((!deb.empty() && deb[0] == '-') || (!dir.empty() && dir[0] == '-'))
        argv.push_back("--");
    argv.push_back(deb);
    argv.push_back(dir);
    waypost::ProcessOptions opts;
    waypost::run_process(argv, opts);
    // The path is where dpkg-deb -R puts the control file under the target folder; it is built
    // from dir, not checked to exist.
    return py::str(dir + "/DEBIAN/control");
}

// stat follows links, so a link to a regular file counts; a missing path or a folder gives false.
bool is_file_not_dir(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

py::list get_control_file_info(const py::object &control, const py::object &field)
{
    std::string path = text(control, "control"), key = text(field, "field");
    // A "control-in", then a "control.in", beside the named file wins over it; with both present,
    // "control-in" is read.
    if (is_file_not_dir(path + "-in"))
        path += "-in";
    else if (is_file_not_dir(path + ".in"))
        path += ".in";
    // FileFd and pkgTagFile report failures on apt's error stack; check_errors after each step
    // turns a pending error into an exception before parsing goes on.
    waypost::apt::ensure_initialised();
    FileFd fd;
    bool ok = fd.Open(path, FileFd::ReadOnly);
    waypost::apt::check_errors(ok);
    pkgTagFile tags(&fd);
    waypost::apt::check_errors();
    pkgTagSection section;
    py::list out;
    // Every stanza is read, and the first names from each stanza that has the field are appended
    // in order, duplicates kept.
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
    // owner_candidates gives the /usr and the bare spelling, /usr first: "/usr/lib/a.so" gives
    // "/usr/lib/a.so", then "/lib/a.so".
    auto [usr_lib_so, lib_so] = dn::owner_candidates(so);
    for (const std::string &candidate : {usr_lib_so, lib_so}) {
        auto r = run(dn::with_operand({"dpkg", "-S"}, candidate));
        // A failing dpkg -S (no owner for this spelling) goes on to the other spelling.
        if (r.status != 0)
            continue;
        // dpkg -S answers "package: path"; cutting at the first colon turns "pkg:amd64: /lib/a.so"
        // into "pkg".
        std::string owner = dn::before_colon(std::string(py::str(decode_out(r.out))));
        // A declared owner does not end the search; nullopt means no spelling has an owner, or
        // every owner found is declared.
        if (!declared.count(owner))
            return owner;
    }
    return std::nullopt;
}

std::set<std::string> text_set(const py::iterable &names)
{
    // Items that are not str are dropped without an error, and repeated names collapse into one.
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

// dbus_list_set is read from the module on each call, so a set assigned to the module later is the
// one used.
py::set restricted_bus_names(const py::module_ &m) { return m.attr("dbus_list_set"); }

py::object dbus_under_control(const py::module_ &m, const py::object &elf_file)
{
    std::string path = text(elf_file, "elf_file");
    py::set restricted = restricted_bus_names(m);
    py::set found;
    try {
        // bus_names_in gives the file's strings shaped like bus names; only those in the module's
        // restricted set are kept.
        for (const std::string &name : dn::bus_names_in(path))
            if (restricted.contains(py::str(name)))
                found.add(py::str(name));
    } catch (const waypost::OsError &) {
        // What strings cannot read holds no name.
    }
    // None, not an empty set, when nothing restricted turns up, and also when the file cannot be
    // read.
    return found.empty() ? py::object(py::none()) : py::object(found);
}

py::list get_objdump_res(const py::object &elf_file)
{
    std::string path = text(elf_file, "elf_file");
    // The interpreter's signal check is the checkpoint of the bounded run, so an interrupt can end
    // a wait on objdump.
    dn::NeededListing listing = dn::objdump_needed_output(path, waypost::pyglue::check_signals);
    // A timeout is printed as a line, and the empty listing it leaves is returned as usual.
    if (!listing.time_out.empty())
        print_line(path + ": " + listing.time_out);
    std::string out = std::move(listing.text);
    // Strict UTF-8, as the caller expects a decoding error for a name that is not.
    waypost::pyglue::decode(out, "utf-8");
    // "libc.so.6\n" gives ["libc.so.6"]; each line is stripped of its blanks.
    return py::cast(dn::needed_lines(out));
}

// ---- ELF files of a package ----

py::object parse_file_type(const py::object &file)
{
    // A failed query gives None, and so does a pair of types that file_kind does not count as
    // library or program.
    auto types = waypost::query_content_types(text(file, "file"));
    if (!types.ok)
        return py::none();
    auto kind = dn::file_kind(types.content, types.fast);
    return kind ? py::object(py::str(*kind)) : py::object(py::none());
}

py::tuple get_elf_depends(const py::object &file, const py::iterable &deb_file_name_list)
{
    std::string path = text(file, "file");
    // The package's file names keep ldd results for the package's own libraries out of deps.libs.
    std::set<std::string> names = text_set(deb_file_name_list);
    dn::ElfDepends deps;
    try {
        deps = dn::elf_depends(path, names, print_line, waypost::pyglue::check_signals);
    } catch (const dn::NotUtf8 &e) {
        // The single-file call raises the interpreter's own decoding error.
        waypost::pyglue::decode(e.bytes, "utf-8");
        throw;
    }
    // A tuple (libs, not_found): resolved library paths, and the names ldd could not find.
    return py::make_tuple(py::cast(deps.libs), py::cast(deps.not_found));
}

py::object apt_file_search(const py::object &so_name, const py::iterable &deb_depends_name)
{
    std::string name = text(so_name, "so_name");
    waypost::ProcessResult r = run(dn::with_operand({"apt-file", "search"}, name));
    // On a failing apt-file the so name itself is returned, so get_deb_elf_depend's hook files
    // that name under itself as its package.
    if (r.status != 0) {
        print_line(" 查询" + name + "对应包名失败,请检查apt-file状态或者手动核对");
        return py::str(name);
    }
    py::list lines = decode_out(r.out).attr("splitlines")();
    // Only the first line of the answer counts; "libq1: /usr/lib/libq.so.1" gives "libq1", and a
    // declared package gives None.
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
    // The hooks tie the native walk to dpkg -S and apt-file, each judged against the declared
    // names; print and checkpoint go through the interpreter.
    dn::ElfWalkHooks hooks;
    hooks.print = print_line;
    hooks.checkpoint = waypost::pyglue::check_signals;
    hooks.owner = [&](const std::string &so) { return owner_of(so, declared); };
    hooks.apt_file = [&](const std::string &name) -> std::optional<std::string> {
        py::object r = apt_file_search(py::str(name), deb_depend_list);
        if (r.is_none())
            return std::nullopt;
        return r.cast<std::string>();
    };
    dn::ElfWalkResult walk = dn::walk_elf_files(files, restricted, hooks);
    // Recorded only after the walk returns; a walk that throws leaves the value main_for_collect
    // reset.
    g_last_walk = std::make_pair(walk.elf_files, walk.examined);

    // The walk's items keep first-seen order, and the dict built here keeps that order.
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
    // The tuple holds owner to libraries, {"deb": file to bus names, "depends": library to bus
    // names}, and apt-file package to names.
    return py::make_tuple(lists(walk.missing), dbus, lists(walk.apt_file));
}

// ---- unit files ----

py::object parse_service_field(const py::object &service_file)
{
    std::string path = text(service_file, "service_file");
    // The whole file is read, then decoded as text, before the dependency lines are picked out.
    std::string content = waypost::regular_file::read_whole(path);
    std::string decoded = py::str(waypost::pyglue::decode_text(content));
    auto words = dn::service_dependencies(decoded);
    // None when no Requires, Requisite or BindsTo line has a value.
    return words ? py::object(py::cast(*words)) : py::object(py::none());
}

py::dict systemd_service_depend_check(const py::list &pkg_file_list)
{
    py::dict out;
    for (auto item : pkg_file_list) {
        std::string path = text(item, "path");
        // Only .service paths under /lib/systemd/system are read; other paths are skipped without
        // a line.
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
        // When the list repeats a path, its first entry stays.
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
    // The content type "text/x-python3" gives the subtype "x-python3"; a type with no slash is
    // compared whole.
    std::string content = waypost::strip(types.content);
    auto slash = content.rfind('/');
    std::string sub = slash == std::string::npos ? content : content.substr(slash + 1);
    if (sub == "x-python3" || sub == "x-python")
        return py::bool_(true);
    // None rather than False for other files; extract_imports only tests truth.
    return py::none();
}

py::list imports_of(const std::string &path)
{
    py::module_ ast = py::module_::import("ast");
    std::string content = waypost::regular_file::read_whole(path);
    // The text is decoded as strict UTF-8 before parsing, so a file that is not UTF-8 fails here
    // and extract_imports skips it.
    py::object tree = ast.attr("parse")(waypost::pyglue::decode(content, "utf-8"));
    py::object import_node = ast.attr("Import"), from_node = ast.attr("ImportFrom");
    py::list imports;
    // ast.walk reaches imports inside functions and blocks too; "import a.b as c" gives "a.b", and
    // "from x.y import z" gives "x.y.z".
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
        // The original item, not its text, is the key of the result dict.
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
            // Any failure to decode or parse (RecursionError or MemoryError on deep nesting or a
            // long operator chain too) skips this one file; an interrupt still ends the check.
            if (!e.matches(PyExc_Exception))
                throw;
            std::string reason = py::str(e.value());
            // Syntax and value errors show only their message; others get the class name in front,
            // as "RecursionError: " plus the message, or the bare name when the message is empty.
            if (!e.matches(PyExc_SyntaxError) && !e.matches(PyExc_ValueError)) {
                std::string kind = py::str(e.type().attr("__name__"));
                reason = reason.empty() ? kind : kind + ": " + reason;
            }
            print_line("跳过" + p + ": " + reason);
            continue;
        }
        // A file with no imports is left out; a repeated path keeps its first entry.
        if (!imports.empty() && !file_imports.contains(path))
            file_imports[path] = imports;
    }
    return file_imports;
}

py::str get_so_name(const py::object &lib_path)
{
    std::string path = text(lib_path, "lib_path");
    // Only the SONAME is read. A file without the ELF magic raises ElfError, and an ELF with no
    // SONAME falls back to its base name: "/x/libq.so.1" gives "libq.so.1".
    waypost::elf::ElfFacts facts = waypost::elf::read_elf(path, waypost::elf::SONAME);
    if (!facts.is_elf)
        throw waypost::ElfError("Magic number does not match: " + path);
    return py::str(facts.soname.empty() ? waypost::py_basename(path) : facts.soname);
}


} // namespace

// A reference, so the entry can reset the record before the walk and read it after.
std::optional<std::pair<size_t, size_t>> &last_walk() { return g_last_walk; }

// get_deb_elf_depend and dbus_under_control capture the module, so they read dbus_list_set from it
// on each call; pos_only makes elf_file positional only.
void add_check_functions(py::module_ &m)
{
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
}

} // namespace kinfold::declared_needs
