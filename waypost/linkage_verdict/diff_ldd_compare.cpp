// DiffLddCompare: after the upgrade, the recorded executables that are gone or that ldd no longer
// answers for, and those whose recorded direct libraries are not all current; and the executables
// linking a library the symbol database marks as removed.
#include "waypost/linkage_verdict/classes.hpp"
#include "waypost/linkage_verdict/glue.hpp"

namespace waypost::linkage_verdict::glue {

namespace diff_ldd_compare {

// The symbol database asked with the source and version bound as parameters: a quote in either
// never changes the statement.
class SymbolDb final : public RemovedLibraries {
public:
    explicit SymbolDb(py::object self) : self_(std::move(self)) {}

    std::vector<std::pair<std::string, std::string>> sources() override
    {
        std::vector<std::pair<std::string, std::string>> out;
        for (auto item : self_.attr("name_version").attr("items")()) {
            auto pair = py::reinterpret_borrow<py::tuple>(item);
            out.emplace_back(text_of(pair[0]), text_of(pair[1]));
        }
        return out;
    }

    std::vector<Value> removed(const std::string &source, const std::string &version) override
    {
        py::object rows = self_.attr("symbol_db").attr("select_all")(
            "SELECT elf FROM test1 WHERE source=? and version=? and symbol=?",
            py::make_tuple(py_text(source), py_text(version), "shanchu"));
        std::vector<Value> out;
        for (auto row : rows) {
            py::object first = py::reinterpret_borrow<py::object>(row)[py::int_(0)];
            out.push_back(first.is_none() ? Value() : Value(text_of(first)));
        }
        return out;
    }

private:
    py::object self_;
};

void compare_ldd_res(py::object self)
{
    PyVerdictHost host(self);
    linkage_verdict::compare_ldd_res(host);
}

void compare_elf_ldd_with_sym_db(py::object self)
{
    PyVerdictHost host(self);
    SymbolDb sym_db(self);
    linkage_verdict::compare_elf_ldd_with_sym_db(host, sym_db);
}

void compare_info(py::object self)
{
    if (!has_database(self))
        return;
    if (truth_of(self, "compare_flag") || truth_of(self, "deb_json_dict"))
        return;
    self.attr("compare_ldd_res")();
}

} // namespace diff_ldd_compare

void add_diff_ldd_compare(py::module_ &m, const py::object &base)
{
    namespace c = diff_ldd_compare;
    pyglue::ClassBuilder b(m, "DiffLddCompare", py::make_tuple(base),
                           "After the upgrade: recorded executables that are lost or whose "
                           "recorded direct libraries changed.");
    py::handle cls = b.cls();
    b.attr("name", py::str("diff-ldd"))
        .attr("description", py_text("链接不兼容检测"))
        .attr("status", py::list())
        .init([cls](py::object self, py::args args, py::kwargs kwargs) {
            forward_init(cls, self, args, kwargs);
        }, py::doc("Passes every argument to BaseCompare."))
        .def("compare_ldd_res", &c::compare_ldd_res,
             py::doc("Judges every recorded executable against its current ldd answer."))
        .def("compare_elf_ldd_with_sym_db", &c::compare_elf_ldd_with_sym_db,
             py::doc("Finds the executables linking a library the symbol database marks as "
                     "removed from its source package."))
        .def("compare_info", &c::compare_info,
             py::doc("Runs compare_ldd_res() with a database, unless compare_flag or "
                     "deb_json_dict is set."))
        .finish();
}

} // namespace waypost::linkage_verdict::glue
