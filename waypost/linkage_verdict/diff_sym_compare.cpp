// DiffSymCompare: the symbols the packages' ELF files need that their libraries no longer provide.
// After the upgrade against the system (or the launcher's symbol texts), from what the ELF
// collector recorded; the native comparison is in sym_compare.hpp.
#include "waypost/linkage_verdict/classes.hpp"
#include "waypost/linkage_verdict/glue.hpp"
#include "waypost/linkage_verdict/sym_compare.hpp"
#include "waypost/linkage_verdict/sym_db_compare.hpp"
#include "waypost/linkage_verdict/sym_target_compare.hpp"

#include "waypost/core/text.hpp"

namespace waypost::linkage_verdict::glue {

namespace diff_sym_compare {

// The small columns of every row first, then the two symbol texts of each file's first row alone:
// the texts are never all held at once, and equal texts are held once.
const char *ELF_ROWS = "SELECT rowid,debname,file,ldd_sys,self_include FROM ELFINFO";
const char *ELF_TEXTS =
    "SELECT ldd_sys_provide,ldd_sys_full_provide FROM ELFINFO WHERE rowid = ?";

class PyProvided final : public ProvidedSymbols {
public:
    explicit PyProvided(py::object self) : self_(std::move(self)) {}
    std::string provided(const std::string &path) override
    {
        return text_of(self_.attr("get_nm_provide_res")(py_text(path)));
    }

private:
    py::object self_;
};

void construct(py::handle cls, py::object self, py::args args, py::kwargs kwargs)
{
    forward_init(cls, self, args, kwargs);
    std::string target = text_of(self.attr("target_source"));
    std::string list_path;
    if (!target.empty() && ends_with(target, ".list")) {
        list_path = target;
    } else {
        std::string root = waypost::py_dirname(waypost::py_dirname(waypost::py_dirname(text_of(module_attr("__file__")))));
        list_path = root + "/conf/symdiff/apt_config/" + target + ".list";
    }
    self.attr("source_list_path") = py_text(list_path);
    self.attr("apt_conf") = py_text(" -o Dir::Etc::sourceparts=  -o Dir::Etc::sourcelist=" +
                                     list_path + "  -o Dir::Cache=" +
                                     text_of(self.attr("apt_cache")));
    for (const char *name : {"deb_exe_file", "exe_file_sys_sym", "exe_file_sys_lib",
                             "exe_file_self_include", "exe_file_full_provide"})
        self.attr(name) = py::dict();
}

// `text` itself, or the equal text met before (kept in `texts`).
py::object shared_text(py::dict &texts, py::handle text)
{
    PyObject *kept = PyDict_SetDefault(texts.ptr(), text.ptr(), text.ptr());
    if (!kept)
        throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(kept);
}

void get_lib_sym(py::object self)
{
    // Every row is read before the maps change: a database error leaves them as they were.
    py::object database = self.attr("database");
    py::list rows = database.attr("select_all")(ELF_ROWS);
    py::dict files, sys_lib, sys_sym, full, self_include, texts;
    py::dict known = self.attr("exe_file_sys_lib");
    for (auto row : rows) {
        auto values = py::reinterpret_borrow<py::sequence>(row);
        if (values.size() != 5)
            throw py::value_error("an ELFINFO row must hold five values");
        py::object package = values[1], file = values[2];
        if (!files.contains(package))
            files[package] = py::list();
        files[package].attr("append")(file);
        if (known.contains(file) || sys_lib.contains(file))
            continue;
        py::list found = database.attr("select_all")(ELF_TEXTS, py::make_tuple(values[0]));
        if (found.size() != 1)
            throw py::value_error("an ELFINFO row changed while it was read");
        auto provided = py::reinterpret_borrow<py::sequence>(found[0]);
        sys_lib[file] = py::bool_(values[3]) ? py_text_list(lines_of(text_of(values[3]))) : py::list();
        sys_sym[file] = shared_text(texts, provided[0]);
        full[file] = py::bool_(provided[1]) ? shared_text(texts, provided[1]) : py::str("");
        self_include[file] = py::bool_(values[4]) ? py::object(values[4]) : py::str("");
    }
    py::dict deb_exe_file = self.attr("deb_exe_file");
    for (auto item : files) {
        if (!deb_exe_file.contains(item.first))
            deb_exe_file[item.first] = py::list();
        deb_exe_file[item.first].attr("extend")(item.second);
    }
    self.attr("exe_file_sys_lib").attr("update")(sys_lib);
    self.attr("exe_file_sys_sym").attr("update")(sys_sym);
    self.attr("exe_file_full_provide").attr("update")(full);
    self.attr("exe_file_self_include").attr("update")(self_include);
}

// A Python text as UTF-8: a view of the object's own bytes when it is ASCII, else a copy made in
// `copy` (lone surrogates kept as text_of keeps them).
std::string_view text_view(py::handle text, std::string &copy)
{
    if (PyUnicode_Check(text.ptr()) && PyUnicode_IS_ASCII(text.ptr())) {
        Py_ssize_t size = 0;
        const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        if (!utf8)
            throw py::error_already_set();
        return {utf8, static_cast<size_t>(size)};
    }
    copy = text_of(text);
    return copy;
}

// Matches the recorded files one at a time, in the order get_lib_sym recorded them: only one
// file's symbol text is ever converted, and files sharing one text object (get_lib_sym holds
// equal texts once) have it matched against the same libraries once.
void match_each_file(py::handle self, SymbolMatcher &matcher)
{
    py::dict sys_lib = self.attr("exe_file_sys_lib");
    py::dict sys_sym = self.attr("exe_file_sys_sym");
    py::dict self_include = self.attr("exe_file_self_include");
    py::list kept;
    for (auto item : self.attr("deb_exe_file").attr("items")()) {
        auto pair = py::reinterpret_borrow<py::tuple>(item);
        std::string package = text_of(pair[0]);
        for (auto file : pair[1]) {
            std::string path = text_of(file), sym_copy, own_copy;
            RecordedElf elf;
            elf.path = path;
            for (auto lib : sys_lib[file])
                elf.sys_libs.push_back(text_of(lib));
            py::object sym = sys_sym[file];
            elf.sys_sym = text_view(sym, sym_copy);
            if (elf.sys_sym.data() != sym_copy.data()) {
                // A view of the object itself: the object is its id, kept alive while ids count.
                elf.text_id = sym.ptr();
                kept.append(sym);
            }
            py::object own = self_include.attr("get")(file, "");
            if (py::bool_(own))
                elf.self_include = text_view(own, own_copy);
            matcher.match(package, elf);
        }
    }
}

void host_match_sym(py::object self)
{
    PyVerdictHost host(self);
    PyProvided symbols(self);
    SymbolMatcher matcher(host, symbols, nullptr);
    match_each_file(self, matcher);
}

void compare_json_sym(py::object self)
{
    std::unordered_map<std::string, std::string> supplied;
    for (auto item : self.attr("deb_json_dict").attr("items")()) {
        auto pair = py::reinterpret_borrow<py::tuple>(item);
        supplied.emplace(text_of(pair[0]), text_of(pair[1]));
    }
    PyVerdictHost host(self);
    PyProvided symbols(self);
    SymbolMatcher matcher(host, symbols, &supplied);
    match_each_file(self, matcher);
}

void compare_info(py::object self)
{
    if (!has_database(self))
        return;
    // The mode flag is the one on BaseCompare itself, not a copy on a subclass or the instance.
    if (py::bool_(module_attr("BaseCompare").attr("compare_flag"))) {
        py::object depends = self.attr("get_deb_depends_dict")();
        self.attr("download_deb_depends")(depends);
        self.attr("clean_current_path")();
        self.attr("unzip_deb")();
        self.attr("compare_newosinfo_sys_sym")();
        return;
    }
    self.attr("get_lib_sym")();
    if (truth_of(self, "deb_json_dict"))
        self.attr("compare_json_sym")();
    else
        self.attr("host_match_sym")();
}

} // namespace diff_sym_compare

void add_diff_sym_compare(py::module_ &m, const py::object &base)
{
    namespace c = diff_sym_compare;
    pyglue::ClassBuilder b(m, "DiffSymCompare", py::make_tuple(base),
                           "Symbols the packages' ELF files need that their libraries no longer "
                           "provide: after the upgrade, before it, and against the symbol "
                           "database.");
    py::handle cls = b.cls();
    // The cache folders follow the result folder as it is when the module loads.
    std::string cache_path = text_of(module_attr("result_path")) + "/cache";
    b.attr("target_source", py::str(""))
        .attr("name", py::str("diff-sym"))
        .attr("description", py_text("符号不兼容检测"))
        .attr("status", py::list())
        .attr("cache_path", py_text(cache_path))
        .attr("apt_cache", py_text(cache_path + "/apt-cache"))
        .attr("deb_cache", py_text(cache_path + "/deb-cache"))
        .init([cls](py::object self, py::args args, py::kwargs kwargs) {
            c::construct(cls, self, args, kwargs);
        }, py::doc("Passes every argument to BaseCompare, then fixes the target release's source "
                   "list and APT options and starts the per-file maps empty."))
        .def("get_lib_sym", &c::get_lib_sym,
             py::doc("Loads every ELFINFO row into the per-package and per-file maps."))
        .def("host_match_sym", &c::host_match_sym,
             py::doc("Recorded symbols of each file against its system libraries now."))
        .def("compare_json_sym", &c::compare_json_sym,
             py::doc("As host_match_sym, with the libraries deb_json_dict names taken from it."))
        .def("compare_newosinfo_sys_sym", &c::compare_newosinfo_sys_sym,
             py::doc("Required symbols against the target release's libraries in the unpacked "
                     "tree."))
        .def("compare_symbol", &c::compare_symbol, py::arg("elf"), py::arg("elf_sym"),
             py::arg("deb"), py::arg("version"),
             py::doc("compare_symbol(elf, elf_sym, deb, version) -> bool\n\nTrue when elf_sym "
                     "holds a symbol the symbol database's list of the library at version "
                     "lacks."))
        .def("host_match_sym_with_sym_db", &c::host_match_sym_with_sym_db,
             py::doc("Judges every recorded library the symbol database knows and records the "
                     "packages linking a failing one."))
        .def("compare_info", &c::compare_info,
             py::doc("Runs the target-release, JSON-input or system mode."))
        .def("target_os_deb_version", &c::target_os_deb_version, py::arg("deb"),
             py::doc("target_os_deb_version(deb) -> str\n\nThe version the target sources list "
                     "first for deb, or '' when they list none."))
        .def("get_deb_depends_dict", &c::get_deb_depends_dict,
             py::doc("The recorded Depends entries of the target release, by package."))
        .def("clean_current_path", &c::clean_current_path,
             py::doc("Moves the package files this comparer fetched into deb_cache."))
        .def("unzip_deb", &c::unzip_deb, py::doc("Unpacks every package of deb_cache into its tree."))
        .def("download_deb_depends", &c::download_deb_depends, py::arg("deb_depends_dict"),
             py::doc("Fetches the target release's version of every dependency into the working "
                     "folder; records the ones it cannot."))
        .finish();
}

} // namespace waypost::linkage_verdict::glue
