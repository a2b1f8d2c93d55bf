// SelfIncludeCompare: the private copies of base run-time libraries against the system's, from
// the recorded ELFINFO self-inclusion texts or live from the package files.
#include "waypost/linkage_verdict/classes.hpp"
#include "waypost/linkage_verdict/glue.hpp"

namespace waypost::linkage_verdict::glue {

namespace self_include_compare {

// Gathers the recorded self-inclusion texts into sys_lib_in_deb, one set per package, so a text
// recorded twice for a package is kept once; compare_self_include later reads what this leaves
// there.
void get_deb_sys_lib(py::object self)
{
    PyVerdictHost host(self);
    py::object recorded = self.attr("sys_lib_in_deb");
    for (const auto &[package, text] : self_include_texts(host)) {
        py::str pkg = py_text(package);
        // A package seen for the first time gets an empty set before its first text is added to
        // it.
        if (!recorded.contains(pkg))
            recorded[pkg] = py::set();
        recorded[pkg].attr("add")(py_text(text));
    }
}

void compare_self_include(py::object self)
{
    // Copies the Python dict of sets into plain strings and vectors, so the judging itself runs on
    // C++ values only.
    std::vector<std::pair<std::string, std::vector<std::string>>> texts;
    for (auto item : self.attr("sys_lib_in_deb").attr("items")()) {
        auto pair = py::reinterpret_borrow<py::tuple>(item);
        std::vector<std::string> set;
        // The texts follow Python's set iteration order; no other order is kept.
        for (auto t : pair[1])
            set.push_back(text_of(t));
        texts.emplace_back(text_of(pair[0]), std::move(set));
    }
    PyVerdictHost host(self);
    linkage_verdict::compare_self_include(host, texts);
}

// The live variant: the filtered package files and the module's ignore_lib names are handed to the
// C++ comparer, with no database involved.
void no_db_self_include(py::object self)
{
    PackageFiles packages = filtered_files(self);
    std::vector<std::string> ignore_lib;
    for (auto n : module_attr("ignore_lib"))
        ignore_lib.push_back(text_of(n));
    PyVerdictHost host(self);
    linkage_verdict::no_db_self_include(host, packages, ignore_lib);
}

void compare_info(py::object self)
{
    // Both steps are called through self.attr so a subclass's overrides are used; get_deb_sys_lib
    // must run first, or compare_self_include would judge an empty dict.
    if (has_database(self)) {
        self.attr("get_deb_sys_lib")();
        self.attr("compare_self_include")();
    } else {
        self.attr("no_db_self_include")();
    }
}

} // namespace self_include_compare

void add_self_include_compare(py::module_ &m, const py::object &base)
{
    namespace c = self_include_compare;
    pyglue::ClassBuilder b(m, "SelfIncludeCompare", py::make_tuple(base),
                           "Private copies of base run-time libraries against the system's: "
                           "lost system libraries, lost private copies, copies that differ.");
    py::handle cls = b.cls();
    b.attr("name", py::str("self-include"))
        .attr("description", py_text("自包含不规范检测"))
        .attr("status", py::list())
        .init([cls](py::object self, py::args args, py::kwargs kwargs) {
            // The base initialiser runs first, then the instance gets its own empty
            // sys_lib_in_deb, whatever the base set before.
            forward_init(cls, self, args, kwargs);
            self.attr("sys_lib_in_deb") = py::dict();
        }, py::doc("Passes every argument to BaseCompare, then starts sys_lib_in_deb empty."))
        .def("get_deb_sys_lib", &c::get_deb_sys_lib,
             py::doc("Adds the executables' recorded self-inclusion texts to sys_lib_in_deb."))
        .def("compare_self_include", &c::compare_self_include,
             py::doc("Judges the texts of sys_lib_in_deb against the system as it is now."))
        .def("no_db_self_include", &c::no_db_self_include,
             py::doc("Finds and compares the private copies live, without a result database."))
        .def("compare_info", &c::compare_info, py::doc("Runs the variant the database selects."))
        .finish();
}

} // namespace waypost::linkage_verdict::glue
