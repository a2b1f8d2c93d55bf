// DlopenCompare: prints how many dlopen records the ELF collector wrote; it records no finding.
#include "waypost/linkage_verdict/classes.hpp"
#include "waypost/linkage_verdict/glue.hpp"

namespace waypost::linkage_verdict::glue {

namespace dlopen_compare {

void get_dlopen_info(py::object self)
{
    py::object rows = self.attr("database").attr("select_all")("select debname,elf,dlopen FROM DLOPENINFO");
    // Through Python's standard output, so it interleaves with and is captured like print().
    py::print(py::len(rows));
}

void compare_info(py::object self)
{
    if (!has_database(self) || truth_of(self, "deb_json_dict"))
        return;
    self.attr("get_dlopen_info")();
}

} // namespace dlopen_compare

void add_dlopen_compare(py::module_ &m, const py::object &base)
{
    namespace c = dlopen_compare;
    pyglue::ClassBuilder b(m, "DlopenCompare", py::make_tuple(base),
                           "Prints the number of recorded dlopen records.");
    py::handle cls = b.cls();
    b.attr("name", py::str("dlopen_compare"))
        .attr("description", py_text("dlopen动态链接库检测"))
        .attr("status", py::list())
        .init([cls](py::object self, py::args args, py::kwargs kwargs) {
            forward_init(cls, self, args, kwargs);
        }, py::doc("Passes every argument to BaseCompare."))
        .def("get_dlopen_info", &c::get_dlopen_info,
             py::doc("Prints the number of DLOPENINFO rows on standard output."))
        .def("compare_info", &c::compare_info,
             py::doc("Prints the count with a database and without deb_json_dict."))
        .finish();
}

} // namespace waypost::linkage_verdict::glue
