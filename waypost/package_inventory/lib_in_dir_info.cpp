// `LibInDirInfo`: compares an older and a newer library directory by the symbols their libraries
// provide, records both sides (OLDLIBINFO, NEWLIBINFO) and writes the comparison and migration
// reports into the result directory. Each file is asked of the base (`parse_file_type`,
// `get_nm_provide_res`, `get_so_name`); the maps, sets and report texts are built natively, and the
// analysis and report steps are called through the object so that a subclass's own are used.
#include "waypost/core/pyglue.hpp"

#include "waypost/core/errors.hpp"
#include "waypost/core/text.hpp"
#include "waypost/package_inventory/classes.hpp"
#include "waypost/package_inventory/lib_in_dir.hpp"

#include <sys/stat.h>
#include <malloc.h>
#include <memory>
#include <string_view>
#include <unordered_map>

namespace py = pybind11;

namespace {

using waypost::pyglue::ClassBuilder;
namespace lid = waypost::lib_in_dir;

// The module (for `result_path`, read when a report is written) and the class (for super()).
py::object g_module;
py::object g_cls;

const char *const TABLE_OLD = "\n"
                              "    CREATE TABLE OLDLIBINFO(\n"
                              "    soname TEXT ,\n"
                              "    file   TEXT    NOT NULL,\n"
                              "    provide  TEXT    NOT NULL);";
const char *const TABLE_NEW = "\n"
                              "    CREATE TABLE NEWLIBINFO(\n"
                              "    soname TEXT,\n"
                              "    file   TEXT    NOT NULL,\n"
                              "    provide  TEXT    NOT NULL);";
const char *const SQL_OLD = "INSERT INTO OLDLIBINFO (soname,file,provide) VALUES (?,?,?)";
const char *const SQL_NEW = "INSERT INTO NEWLIBINFO (soname,file,provide) VALUES (?,?,?)";

py::object super_of(py::handle self) { return py::module_::import("builtins").attr("super")(g_cls, self); }

using waypost::package_inventory::log_error;

std::string type_name(py::handle h) { return py::str(py::type::handle_of(h).attr("__name__")); }

// The UTF-8 bytes of a value that must be a text (what file.write and str.join demand of it).
std::string text_of(py::handle h)
{
    if (!PyUnicode_Check(h.ptr()))
        throw py::type_error("expected a text, not " + type_name(h));
    return py::str(h);
}

// The value in its plain text form, as a format field writes it.
std::string shown(py::handle h) { return py::str(py::module_::import("builtins").attr("format")(h)); }

std::string joined(py::handle items, const char *sep)
{
    std::string out;
    bool first = true;
    for (auto item : items) {
        if (!first)
            out += sep;
        out += text_of(item);
        first = false;
    }
    return out;
}

// A path attribute as the file system sees it (os.fsencode: undecodable bytes kept as they were).
std::string fs_path(py::handle h)
{
    if (!PyUnicode_Check(h.ptr()))
        throw py::type_error("a library directory must be a text, not " + type_name(h));
    py::bytes b = py::reinterpret_steal<py::bytes>(PyUnicode_EncodeFSDefault(h.ptr()));
    if (!b)
        throw py::error_already_set();
    return b;
}

// os.path.exists: any path that stat() accepts, a file as well as a folder; a path that cannot be
// examined (a NUL byte in it included) counts as absent.
bool exists(const std::string &path)
{
    struct stat st;
    return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
}

// Runs one of the base's per-file operations: a file the base cannot answer for (an OSError or an
// undecodable answer) is logged and left out; the pass goes on.
template <typename F> bool per_file(py::handle self, const std::string &path, F &&f)
{
    try {
        f();
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_UnicodeError))
            throw;
        log_error(self, path + ": " + std::string(py::str(e.value())) + ", 跳过");
        return false;
    }
}

// The report in the bytes a text file opened with mode "w" writes: the locale's preferred encoding.
std::string encoded(const std::string &utf8)
{
    const std::string &enc = waypost::pyglue::preferred_encoding();
    if (enc == "utf-8" || enc == "UTF-8")
        return utf8;
    return py::bytes(waypost::pyglue::decode(utf8, "utf-8").attr("encode")(enc));
}

std::string report_path(const char *name)
{
    return text_of(g_module.attr("result_path")) + "/" + name;
}

namespace lib_in_dir_info {

void construct(py::object self, py::args args, py::kwargs kwargs)
{
    super_of(self).attr("__init__")(*args, **kwargs);
}

void create_table(py::object self)
{
    py::object db = self.attr("database");
    db.attr("create_table")(self.attr("table_old"));
    db.attr("create_table")(self.attr("table_new"));
}

py::object path_init(py::object self)
{
    py::object old_path = self.attr("old_path"), new_path = self.attr("new_path");
    const char *failure = nullptr;
    if (old_path.equal(py::str("")))
        failure = "低版本路径为空";
    else if (new_path.equal(py::str("")))
        failure = "高版本路径为空";
    else if (!exists(fs_path(old_path)))
        failure = "低版本路径不存在";
    else if (!exists(fs_path(new_path)))
        failure = "高版本路径不存在";
    if (failure) {
        log_error(self, failure);
        return py::none();
    }
    return py::int_(1);
}

void run(py::object self)
{
    if (py::bool_(self.attr("path_init")()))
        super_of(self).attr("run")();
}

py::list get_dir_so_list(py::object self, py::object so_dir)
{
    std::string dir = fs_path(so_dir);
    lid::Listing listing;
    {
        py::gil_scoped_release unlocked; // find runs without any Python object
        listing = lid::list_regular_files(dir);
    }
    // Folders find could not read: their libraries are missing from the comparison, so say so.
    if (!listing.errors.empty())
        log_error(self, py::str(py::bytes(waypost::rstrip(listing.errors)).attr("decode")("utf-8", "replace")));
    py::list out;
    for (auto &path : listing.paths) {
        // The base, the table and the reports take texts: a name that is not UTF-8 can't be one.
        if (!waypost::is_valid_utf8(path)) {
            log_error(self, waypost::backslash_escape_invalid_utf8(path) + ": 文件名不是 UTF-8, 跳过");
            continue;
        }
        py::str p(path);
        py::object kind;
        if (!per_file(self, path, [&] { kind = self.attr("parse_file_type")(p); }))
            continue;
        // The listed name as it is: find prints no padding, so blanks at either end belong to the
        // file's own name and stripping them would name another file.
        if (kind.equal(py::str("lib")))
            out.append(p);
    }
    return out;
}

// One side: each listed library's row, its symbol lines and key.
void read_side(py::object self, py::object paths, const char *sql, lid::Side &side)
{
    py::object db = self.attr("database");
    for (auto item : paths) {
        py::object path = py::reinterpret_borrow<py::object>(item);
        std::string p = text_of(path);
        py::object text, soname;
        if (!per_file(self, p, [&] {
                text = self.attr("get_nm_provide_res")(path);
                soname = self.attr("get_so_name")(path);
            }))
            continue;
        side.add(lid::library_key(text_of(soname), p), p, waypost::splitlines(text_of(text)));
        db.attr("insert")(sql, py::make_tuple(soname, path, text));
    }
}

// Hands out one Python text per distinct key, so the maps share them.
class Texts {
public:
    py::str get(const std::string &s)
    {
        auto it = cache_.find(s);
        if (it == cache_.end())
            it = cache_.emplace(s, py::str(s)).first;
        return it->second;
    }

private:
    std::unordered_map<std::string, py::str> cache_;
};

// One Python text per distinct symbol line, shared by both sides' dicts: the same line read on
// the two sides is one object.
py::dict sym_to_lib_dict(const lid::Side &side, Texts &keys, py::dict &lines)
{
    py::dict out;
    for (const auto &[line, libs] : side.sym_to_lib()) {
        py::list l(libs.size());
        for (size_t i = 0; i < libs.size(); ++i)
            l[i] = keys.get(libs[i]);
        py::str text(line.data(), line.size());
        PyObject *shared = PyDict_SetDefault(lines.ptr(), text.ptr(), text.ptr());
        if (!shared)
            throw py::error_already_set();
        out[py::handle(shared)] = l;
    }
    return out;
}

py::dict path_dict(const lid::Side &side, Texts &keys)
{
    py::dict out;
    for (const auto &lib : side.libraries())
        out[keys.get(lib.key)] = py::str(lib.path);
    return out;
}

void collect_info(py::object self)
{
    py::object old_list = self.attr("get_dir_so_list")(self.attr("old_path"));
    py::object new_list = self.attr("get_dir_so_list")(self.attr("new_path"));
    // The native sides live only until their verdicts and dicts are made: the analysis and the
    // reports work from the dicts alone.
    auto old_side = std::make_unique<lid::Side>(), new_side = std::make_unique<lid::Side>();
    read_side(self, old_list, SQL_OLD, *old_side);
    read_side(self, new_list, SQL_NEW, *new_side);

    Texts keys;
    py::dict res_dict;
    for (const auto &v : lid::compare_sides(*old_side, *new_side)) {
        if (!v.status.empty()) {
            res_dict[keys.get(v.key)] = py::str(v.status);
            continue;
        }
        py::list lost;
        for (const auto &line : v.lost)
            lost.append(py::str(line));
        res_dict[keys.get(v.key)] = lost;
    }
    // Each side is let go as soon as its dicts are made, its memory handed back at once.
    py::dict lines;
    py::dict old_sym_to_lib = sym_to_lib_dict(*old_side, keys, lines);
    py::dict old_paths = path_dict(*old_side, keys);
    old_side.reset();
    ::malloc_trim(0);
    py::dict new_sym_to_lib = sym_to_lib_dict(*new_side, keys, lines);
    py::dict new_paths = path_dict(*new_side, keys);
    new_side.reset();
    lines = py::dict();
    ::malloc_trim(0);
    py::object migration =
        self.attr("analyze_symbol_migration")(old_sym_to_lib, new_sym_to_lib, old_paths, new_paths);
    self.attr("save_results")(res_dict, migration);
}

// The UTF-8 form of a text, held by the text itself (valid while it lives).
std::string_view utf8_view(py::handle h)
{
    if (!PyUnicode_Check(h.ptr()))
        throw py::type_error("expected a text, not " + type_name(h));
    Py_ssize_t size = 0;
    const char *p = PyUnicode_AsUTF8AndSize(h.ptr(), &size);
    if (!p)
        throw py::error_already_set();
    return {p, static_cast<size_t>(size)};
}

// Views into the mapping's own texts, which the caller's dicts keep alive for the analysis.
lid::SymbolIndex symbol_index(py::object mapping)
{
    lid::SymbolIndex out;
    for (auto item : mapping.attr("items")()) {
        auto pair = item.cast<py::tuple>();
        std::vector<std::string_view> libs;
        for (auto lib : pair[1])
            libs.push_back(utf8_view(lib));
        out.emplace_back(utf8_view(pair[0]), std::move(libs));
    }
    return out;
}

lid::PathMap path_map(py::object mapping)
{
    lid::PathMap out;
    for (auto item : mapping.attr("items")()) {
        auto pair = item.cast<py::tuple>();
        out.emplace(text_of(pair[0]), text_of(pair[1]));
    }
    return out;
}

py::list text_list(const std::vector<std::string> &v)
{
    py::list out(v.size());
    for (size_t i = 0; i < v.size(); ++i)
        out[i] = py::str(v[i]);
    return out;
}

py::dict analyze_symbol_migration(py::object, py::object old_sym_to_lib, py::object new_sym_to_lib,
                                  py::object old_so_path_dict, py::object new_so_path_dict)
{
    auto m = lid::analyze_migration(symbol_index(old_sym_to_lib), symbol_index(new_sym_to_lib),
                                    path_map(old_so_path_dict), path_map(new_so_path_dict));
    py::list migrated, missing, duplicated;
    for (const auto &e : m.migrated) {
        py::dict d;
        d["symbol"] = py::str(e.symbol);
        d["from_lib"] = py::str(e.from_lib);
        d["to_lib"] = py::str(e.to_lib);
        d["old_path"] = py::str(e.old_path);
        d["new_path"] = py::str(e.new_path);
        migrated.append(d);
    }
    for (const auto &e : m.missing) {
        py::dict d;
        d["symbol"] = py::str(e.symbol);
        d["old_libs"] = text_list(e.old_libs);
        d["old_paths"] = text_list(e.old_paths);
        missing.append(d);
    }
    for (const auto &e : m.duplicated) {
        py::dict d;
        d["symbol"] = py::str(e.symbol);
        d[e.old_version ? "old_libs" : "new_libs"] = text_list(e.libs);
        d["type"] = py::str(e.old_version ? "old_version" : "new_version");
        duplicated.append(d);
    }
    py::dict out;
    out["migrated_symbols"] = migrated;
    out["missing_symbols"] = missing;
    out["duplicated_symbols"] = duplicated;
    return out;
}

void save_results(py::object self, py::object res_dict, py::object migration_analysis)
{
    const std::string path = report_path("so_in_dir_compare_res.txt");
    std::string out = "=== 库级别比较结果 ===\n";
    for (auto item : res_dict.attr("items")()) {
        auto pair = item.cast<py::tuple>();
        out += text_of(pair[0]) + "\n";
        if (py::isinstance<py::list>(pair[1]))
            out += "   缺失符号：" + joined(pair[1], ",") + "\n";
        else
            out += "    " + text_of(pair[1]) + "\n";
    }
    out += "\n\n=== 符号分析 ===\n";
    py::object migrated = migration_analysis["migrated_symbols"];
    if (py::bool_(migrated)) {
        out += "\n的符号:\n";
        for (auto e : migrated) {
            out += "  符号: " + shown(e["symbol"]) + "\n";
            out += "    从: " + shown(e["from_lib"]) + " (" + shown(e["old_path"]) + ")\n";
            out += "    到: " + shown(e["to_lib"]) + " (" + shown(e["new_path"]) + ")\n";
        }
    }
    py::object missing = migration_analysis["missing_symbols"];
    if (py::bool_(missing)) {
        out += "\n缺失的符号 (" + std::to_string(py::len(missing)) + " 个):\n";
        for (auto e : missing) {
            out += "  符号: " + shown(e["symbol"]) + "\n";
            out += "    原属于: " + joined(e["old_libs"], ", ") + "\n";
        }
    }
    py::object duplicated = migration_analysis["duplicated_symbols"];
    if (py::bool_(duplicated)) {
        out += "\n重复定义的符号:\n";
        for (auto e : duplicated) {
            out += "  符号: " + shown(e["symbol"]) + "\n";
            if (py::object(e["type"]).equal(py::str("old_version")))
                out += "    在旧版本中重复定义于: " + joined(e["old_libs"], ", ") + "\n";
            else
                out += "    在新版本中重复定义于: " + joined(e["new_libs"], ", ") + "\n";
        }
    }
    lid::replace_file(path, encoded(out));
    self.attr("log").attr("info")("结果保存至 " + path);
    self.attr("generate_migration_report")(migration_analysis);
}

void generate_migration_report(py::object self, py::object migration_analysis)
{
    const std::string path = report_path("symbol_migration_report.txt");
    py::object migrated = migration_analysis["migrated_symbols"];
    std::string out = "=== 符号迁移统计报告 ===\n\n";
    out += "迁移的符号数量: " + std::to_string(py::len(migrated)) + "\n";
    out += "缺失的符号数量: " + std::to_string(py::len(migration_analysis["missing_symbols"])) + "\n";
    out += "重复定义的符号数量: " + std::to_string(py::len(migration_analysis["duplicated_symbols"])) +
           "\n";
    // Grouped by the target library's own object, as a mapping keyed by it groups them.
    py::dict by_target;
    for (auto e : migrated) {
        py::object to = e["to_lib"];
        by_target[to] = by_target.contains(to) ? py::int_(py::int_(by_target[to]) + py::int_(1))
                                               : py::int_(1);
    }
    if (py::len(by_target) > 0) {
        out += "\n按目标库统计:\n";
        for (auto item : by_target)
            out += "  " + shown(item.first) + ": " + std::string(py::str(item.second)) + " 个符号迁入\n";
    }
    lid::replace_file(path, encoded(out));
    self.attr("log").attr("info")("统计报告保存至 " + path);
}

} // namespace lib_in_dir_info

} // namespace

namespace waypost::package_inventory {

void add_lib_in_dir_info(py::module_ &m, const py::object &base_collect)
{
    namespace li = lib_in_dir_info;
    g_module = m;
    // The documentation texts below are the methods' whole __doc__.
    py::options options;
    options.disable_function_signatures();
    g_cls = ClassBuilder(m, "LibInDirInfo", py::make_tuple(base_collect),
                         "LibInDirInfo(*args, **kwargs)\n\n"
                         "Compares the libraries of an older (old_path) and a newer (new_path) "
                         "directory by the symbols they provide; records both sides in OLDLIBINFO "
                         "and NEWLIBINFO and writes the comparison and migration reports.")
                .attr("old_path", py::str(""))
                .attr("new_path", py::str(""))
                .attr("table_old", py::str(TABLE_OLD))
                .attr("table_new", py::str(TABLE_NEW))
                .init(&li::construct, "Passes every argument to BaseCollect.")
                .def("create_table", &li::create_table, "Creates OLDLIBINFO and NEWLIBINFO.")
                .def("path_init", &li::path_init,
                     "1 when both directories are set and exist, else None after one error record.")
                .def("run", &li::run, "Checks the two directories, then creates the tables and collects.")
                .def("collect_info", &li::collect_info,
                     "Records both sides, judges each library and writes the reports.")
                .def("analyze_symbol_migration", &li::analyze_symbol_migration,
                     py::arg("old_sym_to_lib"), py::arg("new_sym_to_lib"), py::arg("old_so_path_dict"),
                     py::arg("new_so_path_dict"), "分析符号从一个库迁移到另一个库的情况")
                .def("save_results", &li::save_results, py::arg("res_dict"),
                     py::arg("migration_analysis"), "保存所有分析结果")
                .def("generate_migration_report", &li::generate_migration_report,
                     py::arg("migration_analysis"), "生成迁移统计报告")
                .def("get_dir_so_list", &li::get_dir_so_list, py::arg("so_dir"),
                     "The shared libraries under so_dir, as find lists its regular files.")
                .finish();
    // Our references must not outlive the interpreter.
    py::module_::import("atexit").attr("register")(py::cpp_function([] {
        g_module = py::object();
        g_cls = py::object();
    }));
}

} // namespace waypost::package_inventory
