// BaseCompare: the base of the comparers. It adds to Base the packages and files under comparison,
// the finding sets (`return_deb_set`, `unfix_deb_set`), the records of the pre-upgrade run and the
// symbol database, and its own ldd reading, asked afresh on every call.
#include "waypost/core/ldd_answer.hpp"
#include "waypost/core/pyglue.hpp"
#include "waypost/probe_base/classes.hpp"

#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace waypost::probe_base {

namespace {

py::object dict_arg(const py::args &a, const py::kwargs &k, const char *name)
{
    py::object v = constructor_arg(a, k, name, py::none());
    return v.is_none() ? py::dict() : v;
}

void construct(py::object self, py::args args, py::kwargs kwargs)
{
    construct_base_collect(self, args, kwargs);
    py::object files = constructor_arg(args, kwargs, "deb_and_files", py::none());
    self.attr("deb_and_files") = files.is_none() ? self.attr("deb_dict") : files;
    self.attr("return_deb_set") = py::set();
    self.attr("unfix_deb_set") = py::set();
    self.attr("deb_json_dict") = dict_arg(args, kwargs, "deb_json_dict");
    self.attr("python_json_dict") = dict_arg(args, kwargs, "python_json_dict");
    self.attr("pyfile_json_dict") = dict_arg(args, kwargs, "pyfile_json_dict");
    self.attr("name_version") = dict_arg(args, kwargs, "name_version");
    self.attr("symbol_db") = constructor_arg(args, kwargs, "symbol_db", py::none());
}

// The comparers' own ldd reading: the same list as the collectors' parser, but asked afresh on
// every call. The collectors' process-wide memo holds pre-upgrade answers (None included); a
// comparison run later in the same process must see the system as it is now. Only what the loader
// itself answered for a file left unchanged is the run's one answer (ldd_memo.hpp). A file that
// vanished, lost its folder or was cut short gives None, never an error: that is what comparers
// ask about.
py::object parse_ldd_res(py::object self, py::object elf_file, py::object pkg_name)
{
    auto files = [&]() -> std::optional<std::vector<std::string>> {
        if (pkg_name.is_none())
            return std::nullopt;
        for (const char *attr : {"deb_and_files", "deb_dict"}) {
            py::object m = py::getattr(self, attr, py::none());
            if (!m.is_none() && m.contains(pkg_name))
                return m[pkg_name].cast<std::vector<std::string>>();
        }
        return std::nullopt;
    };
    return waypost::pyglue::ldd_answer(self, elf_file, files).value;
}

// The packages and files the comparers examine without a result database: every package of
// `deb_and_files` with those of its paths that are regular files now.
py::dict get_filtered_deb_and_files(py::object self)
{
    py::dict out;
    for (auto item : self.attr("deb_and_files").attr("items")()) {
        auto pair = item.cast<py::tuple>();
        py::list kept;
        for (auto f : pair[1]) {
            struct stat st;
            std::string path = py::str(f);
            if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                kept.append(f);
        }
        out[pair[0]] = kept;
    }
    return out;
}

} // namespace

void add_base_compare(py::module_ &m, const py::object &base)
{
    pyglue::ClassBuilder(m, "BaseCompare", py::make_tuple(base),
                         "BaseCompare(database=None, log=None, deb_dict=None, deb_name=None, "
                         "**modes)\n\n"
                         "Base of the comparers: finding sets and mode attributes.")
        .attr("compare_flag", py::bool_(false))
        .init(&construct)
        .def("parse_ldd_res", &parse_ldd_res, py::arg("elf_file"), py::arg("pkg_name") = py::none())
        .def("get_filtered_deb_and_files", &get_filtered_deb_and_files)
        .finish();
}

} // namespace waypost::probe_base
