// BaseCollect: the base of the collectors. It adds the package dictionaries (`deb_dict`, and
// `deb_name` with each package's display name) to Base; run() creates the collector's table, then
// collects.
#include "waypost/core/pyglue.hpp"
#include "waypost/probe_base/classes.hpp"

namespace waypost::probe_base {

namespace {

void create_table(py::object self) { self.attr("database").attr("create_table")(self.attr("table")); }

void run(py::object self)
{
    self.attr("create_table")();
    self.attr("collect_info")();
}

} // namespace

void construct_base_collect(py::object self, py::args args, py::kwargs kwargs)
{
    construct_base(self, args, kwargs);
    py::object deb_dict = constructor_arg(args, kwargs, "deb_dict", py::none());
    if (deb_dict.is_none())
        deb_dict = py::dict();
    py::object deb_name = constructor_arg(args, kwargs, "deb_name", py::none());
    if (deb_name.is_none()) {
        // Without display names every package shows under its own name.
        py::dict names;
        for (auto k : deb_dict)
            names[k] = k;
        deb_name = names;
    }
    self.attr("deb_dict") = deb_dict;
    self.attr("deb_name") = deb_name;
}

void add_base_collect(py::module_ &m, const py::object &base)
{
    pyglue::ClassBuilder(m, "BaseCollect", py::make_tuple(base),
                         "BaseCollect(database=None, log=None, deb_dict=None, deb_name=None)\n\n"
                         "Base of the collectors: run() creates the table, then collects.")
        .init(&construct_base_collect)
        .def("create_table", &create_table)
        .def("run", &run)
        .finish();
}

} // namespace waypost::probe_base
