// The check's entry: the click callback that tells an installed package from a .deb file or a
// folder, and main_for_collect, which unpacks or lists the package in a private folder under the
// working folder, runs the check through the module's own functions (so a replaced one is used)
// and logs what it found.
#include "kinfold/declared_needs/classes.hpp"
#include "kinfold/declared_needs/dep_check.hpp"
#include "waypost/core/apt.hpp"
#include "waypost/core/errors.hpp"
#include "waypost/core/pyglue.hpp"
#include "waypost/core/run_files.hpp"
#include "waypost/core/text.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace kinfold::declared_needs {

namespace dn = kinfold::declared_needs;

namespace {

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
    last_walk().reset();
    py::tuple result = m.attr("get_deb_elf_depend")(deb_depends, file_list);
    py::object missing_depends = result[0], apt_file_depend = result[2];
    // ELF files listed, none of them examined (no objdump on this desktop, say): empty results
    // mean nothing.
    const size_t unexamined = last_walk() && last_walk()->second == 0 ? last_walk()->first : 0;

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

} // namespace

void add_check_entry(py::module_ &m)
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

} // namespace kinfold::declared_needs
