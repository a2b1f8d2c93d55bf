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

const char *ELF_QUERY =
    "SELECT debname,file,ldd_sys,ldd_sys_provide,ldd_sys_full_provide,self_include FROM ELFINFO";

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

void get_lib_sym(py::object self)
{
    // All rows are fetched before any is handled: a database error leaves the maps as they were.
    py::list rows = self.attr("database").attr("select_all")(ELF_QUERY);
    py::dict deb_exe_file = self.attr("deb_exe_file");
    py::dict sys_lib = self.attr("exe_file_sys_lib");
    py::dict sys_sym = self.attr("exe_file_sys_sym");
    py::dict full = self.attr("exe_file_full_provide");
    py::dict self_include = self.attr("exe_file_self_include");
    for (auto row : rows) {
        auto values = py::reinterpret_borrow<py::sequence>(row);
        if (values.size() != 6)
            throw py::value_error("an ELFINFO row must hold six values");
        py::object package = values[0], file = values[1];
        if (!deb_exe_file.contains(package))
            deb_exe_file[package] = py::list();
        deb_exe_file[package].attr("append")(file);
        if (sys_lib.contains(file))
            continue;
        sys_lib[file] = py::bool_(values[2]) ? py_text_list(lines_of(text_of(values[2]))) : py::list();
        sys_sym[file] = values[3];
        full[file] = py::bool_(values[4]) ? py::object(values[4]) : py::str("");
        self_include[file] = py::bool_(values[5]) ? py::object(values[5]) : py::str("");
    }
}

std::vector<RecordedPackage> recorded(py::handle self)
{
    py::dict sys_lib = self.attr("exe_file_sys_lib");
    py::dict sys_sym = self.attr("exe_file_sys_sym");
    py::dict self_include = self.attr("exe_file_self_include");
    std::vector<RecordedPackage> out;
    for (auto item : self.attr("deb_exe_file").attr("items")()) {
        auto pair = py::reinterpret_borrow<py::tuple>(item);
        RecordedPackage package{text_of(pair[0]), {}};
        for (auto file : pair[1]) {
            RecordedElf elf;
            elf.path = text_of(file);
            for (auto lib : sys_lib[file])
                elf.sys_libs.push_back(text_of(lib));
            elf.sys_sym = text_of(sys_sym[file]);
            py::object own = self_include.attr("get")(file, "");
            elf.self_include = py::bool_(own) ? text_of(own) : "";
            package.files.push_back(std::move(elf));
        }
        out.push_back(std::move(package));
    }
    return out;
}

void host_match_sym(py::object self)
{
    auto packages = recorded(self);
    PyVerdictHost host(self);
    PyProvided symbols(self);
    match_recorded_symbols(host, symbols, packages, nullptr);
}

void compare_json_sym(py::object self)
{
    auto packages = recorded(self);
    std::unordered_map<std::string, std::string> supplied;
    for (auto item : self.attr("deb_json_dict").attr("items")()) {
        auto pair = py::reinterpret_borrow<py::tuple>(item);
        supplied.emplace(text_of(pair[0]), text_of(pair[1]));
    }
    PyVerdictHost host(self);
    PyProvided symbols(self);
    match_recorded_symbols(host, symbols, packages, &supplied);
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
