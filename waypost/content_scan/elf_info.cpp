// The ELF collector `ElfInfo`: its glue. The walks, dlopen search, texts and closure are native
// (elf_pass.hpp); the file facts and the ldd analysis come from the collector base, prepared by
// worker threads where the instance inherits them unchanged (elf_prefetch.hpp), and the rows go to
// the handle in `database`.
#include "waypost/core/pyglue.hpp"

#include "waypost/content_scan/classes.hpp"
#include "waypost/content_scan/elf_pass.hpp"
#include "waypost/content_scan/elf_prefetch.hpp"

#include "waypost/core/errors.hpp"
#include "waypost/core/text.hpp"

#include <pybind11/stl.h>

#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace py = pybind11;

namespace waypost::content_scan {

namespace {

namespace es = waypost::elf_scan;
using waypost::pyglue::ClassBuilder;

namespace elf_info {

// The collector seen from the native pass: an operation that a subclass or another check base
// defines is asked of the instance; one inherited unchanged from our own bases is taken from the
// workers, which give its answer and the reasons it would have logged, logged here in the pass's
// order. In a pass, an Exception raised by a file operation becomes a FileProblem of that file
// (logged and skipped there); outside a pass it goes to the caller unchanged.
class PyHost final : public es::ElfPassHost {
public:
    PyHost(py::object self, bool file_errors_skip)
        : self_(std::move(self)), skip_(file_errors_skip),
          file_type_(self_.attr("parse_elf_file_type_new")), is_elf_(self_.attr("is_elf")),
          nm_require_(self_.attr("get_nm_require_res")),
          nm_provide_(self_.attr("get_nm_provide_res")), strings_(self_.attr("get_strings_res")),
          md5_(self_.attr("init_md5sum")), ldd_(self_.attr("parse_ldd_res"))
    {
    }

    // The packages of the run, as the pass sees them, keeping the dictionary's own keys.
    std::vector<es::Package> packages;
    std::vector<py::object> package_keys;
    std::vector<py::object> package_files;
    std::array<py::list, es::TABLE_COUNT> rows;

    void load_packages()
    {
        for (auto item : py::dict(self_.attr("deb_dict"))) {
            es::Package p;
            p.name = text_of(item.first);
            py::list files;
            for (auto f : item.second) {
                p.files.push_back(text_of(f));
                p.fs_files.push_back(fs_of(f));
                files.append(f);
            }
            bool clean = true;
            for (const auto &f : p.files)
                clean = clean && is_valid_utf8(f);
            package_at_.emplace(p.name, packages.size());
            clean_package_.push_back(clean);
            packages.push_back(std::move(p));
            package_keys.push_back(py::reinterpret_borrow<py::object>(item.first));
            package_files.push_back(std::move(files));
        }
    }

    // Starts the workers that prepare the answers of the operations the instance takes from the
    // check bases unchanged (a subclass's own operation is always asked through the instance).
    void start_workers(const es::BasenameIndex &index, const std::vector<std::string> &ignore_lib,
                       bool full_scan)
    {
        // One worker for each processor the process may use.
        const size_t workers = es::usable_cpus();
        py::object base = waypost::pyglue::import_sibling(module_ref(), "probe_base", "Base");
        py::object deb_base = module_ref().attr("BaseDebInfo");
        const char *const probe = "Waypost.probe_base";
        const char *const inventory = "Waypost.package_inventory";
        bool any = false;
        auto own = [&](es::Op op, const char *name, const py::object &cls, const char *module) {
            native_[static_cast<size_t>(op)] = inherited(name, cls, module);
            any = any || native_[static_cast<size_t>(op)];
        };
        own(es::Op::FILE_TYPE, "parse_elf_file_type_new", base, probe);
        own(es::Op::IS_ELF, "is_elf", base, probe);
        own(es::Op::NM_REQUIRE, "get_nm_require_res", base, probe);
        own(es::Op::NM_PROVIDE, "get_nm_provide_res", base, probe);
        own(es::Op::STRINGS, "get_strings_res", base, probe);
        own(es::Op::MD5, "init_md5sum", base, probe);
        // The parser asks the base for DT_NEEDED and keeps its memo in the collector base's module.
        own(es::Op::LDD, "parse_ldd_res", deb_base, inventory);
        native_[static_cast<size_t>(es::Op::LDD)] =
            native_[static_cast<size_t>(es::Op::LDD)] &&
            inherited("get_objdump_res", base, probe);
        if (!any)
            return;
        if (native_[static_cast<size_t>(es::Op::LDD)])
            ldd_memo_ = waypost::pyglue::import_sibling(module_ref(), "package_inventory",
                                                        "_ldd_res_cache");
        // The pass waits for the workers with the GIL released: its checkpoint takes it back to
        // see an interrupt (Ctrl-C, or the launcher's SIGTERM), while a worker's loader runs.
        prefetch_ = std::make_unique<es::Prefetch>(packages, index, ignore_lib, full_scan, native_,
                                                   workers, waypost::pyglue::check_signals);
    }

    void file_reached(int walk, size_t package, size_t file) override
    {
        if (prefetch_)
            prefetch_->reached(walk, package, file);
    }

    std::string file_type(const std::string &path) override
    {
        if (auto a = native(es::Op::FILE_TYPE, "parse_elf_file_type_new", path))
            return std::move(a->text);
        return text_of(call("parse_elf_file_type_new", file_type_, path));
    }
    bool is_elf(const std::string &path) override
    {
        if (auto a = native(es::Op::IS_ELF, "is_elf", path))
            return a->flag;
        return py::bool_(call("is_elf", is_elf_, path));
    }
    std::string nm_require(const std::string &path) override
    {
        if (auto a = native(es::Op::NM_REQUIRE, "get_nm_require_res", path))
            return std::move(a->text);
        return text_of(call("get_nm_require_res", nm_require_, path));
    }
    std::string nm_provide(const std::string &path) override
    {
        if (auto a = native(es::Op::NM_PROVIDE, "get_nm_provide_res", path))
            return std::move(a->text);
        return text_of(call("get_nm_provide_res", nm_provide_, path));
    }
    std::vector<std::string> strings(const std::string &path) override
    {
        if (auto a = native(es::Op::STRINGS, "get_strings_res", path))
            return std::move(a->list);
        std::vector<std::string> out;
        for (auto s : call("get_strings_res", strings_, path))
            out.push_back(text_of(s));
        return out;
    }
    std::string md5(const std::string &path) override
    {
        if (auto a = native(es::Op::MD5, "init_md5sum", path))
            return std::move(a->text);
        return text_of(call("init_md5sum", md5_, path));
    }
    std::optional<std::vector<std::string>> ldd(const std::string &path,
                                                const std::string *package) override
    {
        py::object pkg = package ? py::object(py_text(*package)) : py::object(py::none());
        if (auto known = native_ldd(path, package, pkg))
            return std::move(*known);
        py::object r = guarded("parse_ldd_res", [&] { return ldd_(py_text(path), pkg); });
        if (r.is_none())
            return std::nullopt;
        std::vector<std::string> out;
        for (auto e : r)
            out.push_back(text_of(e));
        return out;
    }

    std::optional<es::VirtualApp> virtual_app(size_t index) override
    {
        py::object pkg = package_keys[index];
        py::object desktop_exec = elf_info_ref().attr("_desktop_exec_map").attr("get")(pkg, py::none());
        py::object result = module_ref().attr("is_virtual_app")(pkg, package_files[index], desktop_exec);
        // Python's unpacking of exactly two values.
        py::list values(result);
        if (values.size() != 2)
            throw py::value_error(values.size() > 2
                                      ? "too many values to unpack (expected 2)"
                                      : "not enough values to unpack (expected 2, got " +
                                            std::to_string(values.size()) + ")");
        if (!py::bool_(values[0]))
            return std::nullopt;
        py::object key = values[1];
        py::object label = module_ref().attr("VIRTUAL_APP_TYPES").attr("get")(key, key);
        return es::VirtualApp{text_of(key), text_of(label)};
    }

    void log_info(const std::string &text) override { self_.attr("log").attr("info")(py_text(text)); }

    void log_skip(const std::string &path, const std::string &reason) override
    {
        self_.attr("log").attr("error")(py_text("跳过文件 " + path + ": " + reason));
    }

    void progress_step() override
    {
        py::object controller = self_.attr("qam_process");
        py::object value = self_.attr("progress_percect");
        if (!py::bool_(controller) || !py::bool_(value))
            return;
        value = value + py::int_(1);
        self_.attr("progress_percect") = value;
        controller.attr("send_progress_signal")(value);
    }

    void high_permission(size_t index, const std::string &path) override
    {
        py::object map = self_.attr("High_permission_file");
        py::object pkg = package_keys[index];
        if (!map.contains(pkg))
            map[pkg] = py::list();
        map[pkg].attr("append")(py_text(path));
    }

    std::optional<std::string> memo_find(const std::string &lib,
                                         const std::set<std::string> &visited) override
    {
        py::object memo = self_.attr("_symbol_cache");
        py::tuple key = memo_key(lib, visited);
        if (!memo.contains(key))
            return std::nullopt;
        return text_of(memo[key]);
    }

    void memo_store(const std::string &lib, const std::set<std::string> &visited,
                    const std::string &text) override
    {
        self_.attr("_symbol_cache")[memo_key(lib, visited)] = py_text(text);
    }

    void add_row(es::Table table, std::vector<std::string> &&values) override
    {
        py::tuple row(values.size());
        for (size_t i = 0; i < values.size(); ++i)
            row[i] = shared_text(std::move(values[i]));
        rows[static_cast<size_t>(table)].append(std::move(row));
    }

    void insert_batch(es::Table table) override
    {
        auto t = static_cast<size_t>(table);
        self_.attr("database").attr("insert_batch")(es::INSERT_SQL[t], rows[t]);
        rows[t] = py::list();
    }

private:
    // Whether the instance's `name` is the one `cls` defines, and that one is our own native
    // operation of `module` (a platform's base of the same name may answer differently).
    bool inherited(const char *name, const py::object &cls, const char *module)
    {
        py::object inst = py::getattr(self_, "__dict__", py::none());
        if (!inst.is_none() && inst.contains(name))
            return false;
        py::object mine = py::getattr(self_.get_type(), name, py::none());
        py::object theirs = py::getattr(cls, name, py::none());
        if (mine.is_none() || !mine.is(theirs) || !PyCFunction_Check(mine.ptr()))
            return false;
        py::object where = py::getattr(mine, "__module__", py::none());
        return !where.is_none() && text_of(where) == module;
    }

    // The prepared answer of an inherited operation, with the reasons the base would have logged
    // logged now; none when the operation goes through the instance.
    std::optional<es::Answer> native(es::Op op, const char *name, const std::string &path,
                                     size_t package = es::NO_PACKAGE)
    {
        if (!prefetch_ || !native_[static_cast<size_t>(op)] || !is_valid_utf8(path))
            return std::nullopt;
        es::Answer a;
        {
            // Waiting for a worker or reading the file touches no Python object.
            py::gil_scoped_release unlocked;
            a = prefetch_->take(op, path, package);
        }
        if (a.failed)
            return std::nullopt;
        guarded(name, [&] {
            for (const auto &r : a.reasons) {
                if (!r.from_base) {
                    self_.attr("log").attr("error")(py_text(r.text));
                    continue;
                }
                py::object log = py::getattr(self_, "log", py::none());
                if (!log.is_none())
                    log.attr("error")(py_text(r.text));
            }
            return py::none();
        });
        return a;
    }

    // parse_ldd_res as the collector base answers it: from its memo, else from a prepared run that
    // then goes into the memo. None: the instance's own parser is asked.
    std::optional<std::optional<std::vector<std::string>>>
    native_ldd(const std::string &path, const std::string *package, const py::object &pkg)
    {
        if (!prefetch_ || !native_[static_cast<size_t>(es::Op::LDD)] || !is_valid_utf8(path))
            return std::nullopt;
        size_t index = es::NO_PACKAGE;
        if (package) {
            auto it = package_at_.find(*package);
            if (it == package_at_.end() || !clean_package_[it->second])
                return std::nullopt;
            index = it->second;
        }
        py::tuple key = py::make_tuple(py_text(path), pkg);
        py::object value;
        if (ldd_memo_.contains(key)) {
            value = ldd_memo_[key];
        } else {
            auto a = native(es::Op::LDD, "parse_ldd_res", path, index);
            if (!a)
                return std::nullopt;
            if (a->ldd) {
                value = py_text_list(*a->ldd);
            } else {
                value = py::none();
            }
            if (a->memoisable)
                ldd_memo_[key] = value;
        }
        if (value.is_none())
            return std::optional<std::vector<std::string>>();
        std::vector<std::string> out;
        for (auto e : value)
            out.push_back(text_of(e));
        return std::optional<std::vector<std::string>>(std::move(out));
    }

    // The one Python text of a row text. Rows repeat the same large texts many times (a library's
    // symbols in every row of a program that links it, the same set of system libraries behind
    // every program of a package), so each distinct text is made once and every row holding it
    // shares that object. The map lives as long as the rows.
    py::str shared_text(std::string &&text)
    {
        auto it = texts_.find(text);
        if (it == texts_.end()) {
            py::str made = py_text(text);
            it = texts_.emplace(std::move(text), std::move(made)).first;
        }
        return it->second;
    }

    static py::tuple memo_key(const std::string &lib, const std::set<std::string> &visited)
    {
        return py::make_tuple(py_text(lib), py::frozenset(py_text_list(visited)));
    }

    template <typename F> py::object guarded(const char *op, F &&f)
    {
        try {
            return f();
        } catch (py::error_already_set &e) {
            if (!skip_ || !e.matches(PyExc_Exception))
                throw;
            throw es::FileProblem(std::string(op) + ": " + e.what());
        }
    }

    py::object call(const char *op, const py::object &method, const std::string &path)
    {
        return guarded(op, [&] { return method(py_text(path)); });
    }

    py::object self_;
    bool skip_;
    py::object file_type_, is_elf_, nm_require_, nm_provide_, strings_, md5_, ldd_;
    std::unordered_map<std::string, py::str> texts_;
    std::unordered_map<std::string, size_t> package_at_;
    std::vector<bool> clean_package_; // every file name is plain UTF-8 text
    std::array<bool, es::OP_COUNT> native_{};
    py::object ldd_memo_;
    // Last: its workers read the packages above, so it stops before they go.
    std::unique_ptr<es::Prefetch> prefetch_;
};

es::BasenameIndex index_of(py::object self)
{
    es::BasenameIndex index;
    for (auto item : py::dict(self.attr("_basename_index"))) {
        auto &paths = index[text_of(item.first)];
        for (auto p : item.second)
            paths.push_back(text_of(p));
    }
    return index;
}

void construct(py::object self, py::args args, py::kwargs kwargs)
{
    // (qam_process=None, progress_percect=None, full_scan=False, *args, **kwargs), as Python
    // binds them: the first three positionals, or by keyword, never both.
    static const char *const OWN[] = {"qam_process", "progress_percect", "full_scan"};
    py::object own[3] = {py::none(), py::none(), py::bool_(false)};
    py::dict rest_kw;
    for (auto item : kwargs)
        rest_kw[item.first] = item.second;
    for (size_t i = 0; i < 3; ++i) {
        bool positional = i < args.size();
        if (positional)
            own[i] = args[i];
        if (rest_kw.contains(OWN[i])) {
            if (positional)
                throw py::type_error(std::string("__init__() got multiple values for argument '") +
                                     OWN[i] + "'");
            own[i] = rest_kw.attr("pop")(OWN[i]);
        }
    }
    py::list rest;
    for (size_t i = 3; i < args.size(); ++i)
        rest.append(args[i]);
    super_of(elf_info_ref(), self).attr("__init__")(*py::tuple(rest), **rest_kw);

    self.attr("qam_process") = own[0];
    self.attr("progress_percect") = own[1];
    self.attr("full_scan") = own[2];
    self.attr("_basename_index") = py::dict();
    self.attr("_build_basename_index")();
    self.attr("_symbol_cache") = py::dict();
    self.attr("log").attr("info")(py::bool_(own[2]) ? "全量扫描已开启" : "进行ELF简易扫描");
}

void build_basename_index(py::object self)
{
    py::object index = self.attr("_basename_index");
    index.attr("clear")();
    for (auto item : py::dict(self.attr("deb_dict")))
        for (auto path : item.second) {
            py::str name = py_text(std::string(es::file_name(text_of(path))));
            if (!index.contains(name))
                index[name] = py::list();
            index[name].attr("append")(path);
        }
}

py::object resolve_lib_path(py::object self, py::object lib_name, py::object pkg_name)
{
    py::object index = self.attr("_basename_index");
    py::str name = py_text(std::string(es::file_name(text_of(lib_name))));
    if (!index.contains(name))
        return lib_name;
    py::object candidates = index[name];
    py::object deb_dict = self.attr("deb_dict");
    if (py::bool_(pkg_name) && deb_dict.contains(pkg_name)) {
        py::object own = deb_dict[pkg_name];
        for (auto c : candidates)
            if (own.contains(c))
                return py::reinterpret_borrow<py::object>(c);
        return py::none();
    }
    return candidates[py::int_(0)];
}

void create_table(py::object self)
{
    py::object db = self.attr("database");
    for (const char *text : {es::TABLE_ELF, es::TABLE_EXE, es::TABLE_SO, es::TABLE_SYM,
                             es::TABLE_DLOPEN, es::TABLE_SKIP})
        db.attr("create_table")(text);
}

void collect_elf_file(py::object self)
{
    // The index and the list outlive the host, whose workers read them.
    const es::BasenameIndex index = index_of(self);
    std::vector<std::string> ignore_lib;
    for (auto n : module_ref().attr("ignore_lib"))
        ignore_lib.push_back(text_of(n));
    es::PassOptions options;
    options.full_scan = py::bool_(self.attr("full_scan"));
    PyHost host(self, true);
    host.load_packages();
    host.start_workers(index, ignore_lib, options.full_scan);
    es::FullScan full(host, index);
    es::collect_elf_files(host, host.packages, index, ignore_lib, options, full);
}

void collect_info(py::object self) { self.attr("collect_elf_file")(); }

std::string collect_full_dep_symbols(py::object self, py::object lib_path, py::object visited)
{
    if (visited.is_none())
        visited = py::set();
    std::set<std::string> chain;
    for (auto v : visited)
        chain.insert(text_of(v));
    PyHost host(self, false);
    const es::BasenameIndex index = index_of(self);
    es::FullScan full(host, index);
    std::string text = full.collect(text_of(lib_path), chain);
    for (const auto &v : chain)
        visited.attr("add")(py_text(v));
    return text;
}

py::object run(py::object self)
{
    super_of(elf_info_ref(), self).attr("run")();
    return self.attr("progress_percect");
}

} // namespace elf_info

} // namespace

void add_elf_info(py::module_ &m, const py::object &base_deb_info)
{
    elf_info_ref() =
        ClassBuilder(m, "ElfInfo", py::make_tuple(base_deb_info),
                     "ElfInfo(qam_process=None, progress_percect=None, full_scan=False, *args, "
                     "**kwargs)\n\n"
                     "Records the linkage of every ELF file of every package: required and "
                     "provided symbols, direct and system libraries, dlopen use, virtualised "
                     "applications skipped; one progress step per package.")
            .attr("name", py::str("elfinfo"))
            .attr("description", py_text("收集软件包内可执行文件链接信息"))
            .attr("table", py::str(es::TABLE_ELF))
            .attr("table_exe", py::str(es::TABLE_EXE))
            .attr("table_so", py::str(es::TABLE_SO))
            .attr("table_sym", py::str(es::TABLE_SYM))
            .attr("table_dlopen", py::str(es::TABLE_DLOPEN))
            .attr("table_skip", py::str(es::TABLE_SKIP))
            .attr("_desktop_exec_map", py::dict())
            .init(&elf_info::construct,
                  "Takes the progress controller, the start value and the full-scan flag, then "
                  "passes the other arguments to the collector base.")
            .def("_build_basename_index", &elf_info::build_basename_index,
                 "构建 basename -> full_path 索引，加速库文件查找")
            .def("_resolve_lib_path", &elf_info::resolve_lib_path, py::arg("lib_name"),
                 py::arg("pkg_name") = py::none(), "使用索引快速解析库路径 - O(1) 查找")
            .def("create_table", &elf_info::create_table, "Creates the six ELF tables.")
            .def("collect_elf_file", &elf_info::collect_elf_file,
                 "Walks every package and writes the rows of the six ELF tables.")
            .def("collect_info", &elf_info::collect_info, "Runs collect_elf_file().")
            .def("_collect_full_dep_symbols", &elf_info::collect_full_dep_symbols,
                 py::arg("lib_path"), py::arg("visited") = py::none(),
                 "递归收集库的所有层级依赖符号（全量依赖符号收集）\n"
                 ":param lib_path: 库文件路径\n"
                 ":param visited: 已访问的库路径集合，用于防止循环依赖\n"
                 ":return: 该库及其所有层级依赖库提供的符号文本")
            .def("run", &elf_info::run,
                 "Creates the tables, runs the collection and returns the progress value.")
            .finish();
}

} // namespace waypost::content_scan
