// DiffPreupgradeCompare: before the upgrade, the executables with libraries that ldd could not find
// or with required symbols that nothing recorded or linked provides; the two counts on the instance.
#include "waypost/linkage_verdict/classes.hpp"
#include "waypost/linkage_verdict/glue.hpp"

namespace waypost::linkage_verdict::glue {

namespace diff_preupgrade_compare {

// The counters are read through the instance (the class's 0 until it has its own) and written to
// the instance, one executable at a time, so the counts made before a failure remain.
class InstanceCounts final : public CountSink {
public:
    explicit InstanceCounts(py::object self) : self_(std::move(self)) {}
    void add(size_t required, size_t system_libraries) override
    {
        self_.attr("requirenum") = py::object(self_.attr("requirenum")) + py::int_(required);
        self_.attr("lddnum") = py::object(self_.attr("lddnum")) + py::int_(system_libraries);
    }

private:
    py::object self_;
};

void compare_preupgrade_ldd_res(py::object self)
{
    PyVerdictHost host(self);
    InstanceCounts counts(self);
    linkage_verdict::compare_preupgrade_ldd_res(host, counts);
}

void compare_info(py::object self)
{
    if (!has_database(self))
        return;
    self.attr("compare_preupgrade_ldd_res")();
}

} // namespace diff_preupgrade_compare

void add_diff_preupgrade_compare(py::module_ &m, const py::object &base)
{
    namespace c = diff_preupgrade_compare;
    pyglue::ClassBuilder b(m, "DiffPreupgradeCompare", py::make_tuple(base),
                           "Before the upgrade: executables with libraries ldd cannot find or "
                           "with required symbols no recorded or linked library provides.");
    py::handle cls = b.cls();
    b.attr("name", py::str("diff-preupgrade-ldd"))
        .attr("description", py_text("升级前链接不兼容检测"))
        .attr("status", py::list())
        .attr("requirenum", py::int_(0))
        .attr("lddnum", py::int_(0))
        .init([cls](py::object self, py::args args, py::kwargs kwargs) {
            forward_init(cls, self, args, kwargs);
        }, py::doc("Passes every argument to BaseCompare."))
        .def("compare_preupgrade_ldd_res", &c::compare_preupgrade_ldd_res,
             py::doc("Judges every recorded executable and sums requirenum and lddnum."))
        .def("compare_info", &c::compare_info, py::doc("Runs the check when there is a database."))
        .finish();
}

} // namespace waypost::linkage_verdict::glue
