// DiffSymCompare before the upgrade: the target release's packages of the examined packages'
// dependencies are fetched through the private APT state the target-release collector prepared,
// each unpacked into a private tree of its own, and the symbols the packages' files require are looked up in their
// libraries there. APT and dpkg get every name and version as an argument of their own.
#include "waypost/linkage_verdict/glue.hpp"
#include "waypost/linkage_verdict/sym_compare.hpp"
#include "waypost/linkage_verdict/sym_target_compare.hpp"

#include "waypost/package_inventory/package_facts.hpp"

#include "waypost/core/errors.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <sys/stat.h>

namespace waypost::linkage_verdict::glue::diff_sym_compare {

namespace inv = waypost::package_inventory;

namespace {

inv::AptEnv apt_env(py::handle self)
{
    return inv::AptEnv{text_of(self.attr("source_list_path")), text_of(self.attr("apt_cache"))};
}

// The package files this comparer fetched, kept on the instance for clean_current_path.
py::list fetched_debs(py::handle self)
{
    if (!py::hasattr(self, "_downloaded_debs"))
        self.attr("_downloaded_debs") = py::list();
    return self.attr("_downloaded_debs");
}

void missing_dependency(PyVerdictHost &host, const std::string &package,
                        const std::string &text)
{
    host.log_error(text);
    host.append_status(package, "依赖库缺失", text);
}

} // namespace

py::dict get_deb_depends_dict(py::object self)
{
    py::dict out;
    for (auto row : self.attr("database").attr("select_all")(
             "SELECT deb_name, depend_name, version, relation FROM NEWOSDEPENDINFO")) {
        auto v = py::reinterpret_borrow<py::sequence>(row);
        if (v.size() != 4)
            throw py::value_error("a NEWOSDEPENDINFO row must hold four values");
        if (!out.contains(v[0]))
            out[v[0]] = py::list();
        py::list group;
        group.append(py::make_tuple(v[1], v[2], v[3]));
        out[v[0]].attr("append")(group);
    }
    return out;
}

py::str target_os_deb_version(py::object self, const std::string &deb)
{
    inv::AptEnv env = apt_env(self);
    std::string version;
    {
        py::gil_scoped_release unlocked; // apt-cache runs without any Python object
        version = inv::madison_version(env, deb);
    }
    return py_text(version);
}

void download_deb_depends(py::object self, py::object deb_depends_dict)
{
    PyVerdictHost host(self);
    py::list uniq;
    const std::string cwd = std::filesystem::current_path().string();
    py::list fetched = fetched_debs(self);
    for (auto item : deb_depends_dict.attr("items")()) {
        auto pair = py::reinterpret_borrow<py::tuple>(item);
        std::string package = text_of(pair[0]);
        for (auto group : pair[1]) {
            if (uniq.contains(group))
                continue;
            uniq.append(group);
            py::object name = group[py::int_(0)][py::int_(0)];
            std::string dep = text_of(name);
            std::string version = text_of(self.attr("target_os_deb_version")(name));
            if (version.empty()) {
                missing_dependency(host, package,
                                   "在目标源中未找到包：" + package + " 的 " + dep + " 依赖");
                continue;
            }
            host.log_info("apt download " + dep + "=" + version);
            inv::DownloadResult d;
            {
                inv::AptEnv env = apt_env(self);
                // apt runs without any Python object; the checkpoint takes the GIL back to see an
                // interrupt.
                py::gil_scoped_release unlocked;
                d = inv::apt_download(env, dep, version, cwd, waypost::pyglue::check_signals);
            }
            for (auto &f : d.files)
                fetched.append(py_text(f));
            // A dependency that cannot be fetched cannot be judged: that is a finding, not a note.
            if (d.status != 0)
                missing_dependency(host, package,
                                   "下载 " + package + " 的依赖 " + dep + " 失败:" +
                                       text_of(pyglue::decode(d.err, "utf-8")));
        }
    }
}

void clean_current_path(py::object self)
{
    const std::string cache = text_of(self.attr("deb_cache"));
    std::error_code ec;
    std::filesystem::create_directories(cache, ec);
    if (ec)
        throw OsError(ec.value(), cache, ec.message());
    // Only what this comparer fetched moves: other *.deb files of the working folder are the
    // user's, and the package cache is deleted by the next collector run.
    py::list fetched = fetched_debs(self);
    while (py::len(fetched) > 0) {
        std::string f = text_of(fetched[py::int_(0)]);
        struct stat st;
        if (::lstat(f.c_str(), &st) == 0)
            inv::move_into(f, cache);
        fetched.attr("pop")(0);
    }
}

void unzip_deb(py::object self)
{
    const std::string cache = text_of(self.attr("deb_cache"));
    std::optional<inv::UnpackFailure> failed;
    {
        py::gil_scoped_release unlocked; // dpkg runs without any Python object
        failed = inv::unpack_each(cache);
    }
    if (failed) {
        py::str msg = py::str(py_text("ERROR: 解压安装包" + failed->name + "失败:") +
                              pyglue::decode(failed->err, "utf-8"));
        PyErr_SetObject(PyExc_Exception, msg.ptr());
        throw py::error_already_set();
    }
}

namespace {

// The target release's copy of a recorded library: each candidate path in turn, looked up in
// every package's own tree, the package unpacked last first (as if all were one tree where the
// later package wins). A link in a tree is resolved within that tree. Gives the tree's candidates
// and the file to read, or nothing.
std::optional<std::pair<std::vector<TreeCandidate>, std::string>>
find_in_trees(const std::vector<std::string> &trees, const std::string &path)
{
    for (size_t k = 0;; ++k) {
        bool any = false;
        for (auto tree = trees.rbegin(); tree != trees.rend(); ++tree) {
            auto candidates = tree_candidates(*tree, path);
            if (k >= candidates.size())
                continue;
            any = true;
            if (auto read = resolve_in_tree(*tree, candidates[k].inside))
                return std::make_pair(std::move(candidates), *read);
        }
        if (!any)
            return std::nullopt;
    }
}

} // namespace

void compare_newosinfo_sys_sym(py::object self)
{
    // Each package was unpacked into a tree of its own under this folder.
    const auto trees =
        inv::package_trees(text_of(module_attr("result_path")) + "/cache/deb-cache/deb");
    py::object database = self.attr("database");
    py::dict elf_sym_dict, elf_path_dict;
    for (auto row : database.attr("select_all")("SELECT elf,provide,path,soname FROM NEWOSSYMINFO")) {
        auto v = py::reinterpret_borrow<py::sequence>(row);
        elf_sym_dict[v[0]] = v[1];
        elf_path_dict[v[0]] = v[2];
    }
    py::dict deb_elf_dict, deb_elf_sym_dict;
    for (auto row : database.attr("select_all")("SELECT debname,file,require FROM NEWOSREQUIREINFO")) {
        auto v = py::reinterpret_borrow<py::sequence>(row);
        if (!deb_elf_dict.contains(v[0]))
            deb_elf_dict[v[0]] = py::list();
        deb_elf_dict[v[0]].attr("append")(v[1]);
        deb_elf_sym_dict[v[1]] = py_text_list(lines_of(text_of(v[2])));
    }
    py::object inverted_deb_elf = self.attr("build_inverted_index")(deb_elf_dict);
    py::object inverted_elf_sym = self.attr("build_inverted_index")(deb_elf_sym_dict);
    PyVerdictHost host(self);
    for (auto item : elf_sym_dict.attr("items")()) {
        auto pair = py::reinterpret_borrow<py::tuple>(item);
        auto found = find_in_trees(trees, text_of(elf_path_dict[pair[0]]));
        if (!found)
            continue;
        const auto &[candidates, read] = *found;
        auto now = lines_of(text_of(self.attr("get_nm_provide_res")(py_text(read))));
        std::set<std::string> provided(now.begin(), now.end());
        auto recorded = lines_of(text_of(pair[1]));
        std::set<std::string> lacking;
        for (auto &s : recorded)
            if (!provided.count(s))
                lacking.insert(s);
        std::vector<std::string> reported;
        for (const auto &symbol : lacking) {
            py::str sym = py_text(symbol);
            if (!inverted_elf_sym.contains(sym))
                continue;
            py::object files = inverted_elf_sym[sym];
            host.log_info(text_of(py::str("{}: {} 缺少{}").format(files, py_text(candidates[1].text),
                                                                  sym)));
            for (auto file : files) {
                std::string package = text_of(*py::iter(inverted_deb_elf[file]));
                if (std::find(reported.begin(), reported.end(), package) != reported.end())
                    continue;
                reported.push_back(package);
                host.append_status(package, "符号缺失，存在兼容风险", candidates[0].text);
            }
        }
    }
}

} // namespace waypost::linkage_verdict::glue::diff_sym_compare
