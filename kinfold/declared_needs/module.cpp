// Kinfold.declared_needs: the static dependency check of one installed package or .deb file, and
// the path-standard checker of its files. The launcher drives it (waypost-depcheck); nothing else
// imports it. The work is native (dep_check.hpp); the glue files hold the Python surface: the
// checker class (path_standard_checker.cpp), the check's functions and console printers (click;
// check_functions.cpp) and its entry (check_entry.cpp), with the logger and Python's ast.
#include "kinfold/declared_needs/classes.hpp"
#include "waypost/core/pyglue.hpp"

namespace py = pybind11;

namespace kinfold::declared_needs {

std::string text(py::handle value, const char *what)
{
    if (!py::isinstance<py::str>(value))
        throw py::type_error(std::string(what) + " must be str, not " +
                             std::string(py::str(value.get_type().attr("__name__"))));
    return value.cast<std::string>();
}

void print_line(const std::string &line) { py::print(py::str(line)); }

waypost::ProcessResult run(const std::vector<std::string> &argv)
{
    waypost::ProcessOptions opts;
    opts.capture_stderr = false;
    return waypost::run_tool(argv, opts);
}

} // namespace kinfold::declared_needs

PYBIND11_MODULE(declared_needs, m)
{
    namespace dn = kinfold::declared_needs;
    waypost::pyglue::register_error_mapping(m);
    py::options options;
    options.disable_function_signatures();

    // What the module takes in, in this order, before the checker and the functions.
    for (const char *name : {"os", "shutil", "subprocess", "ast", "click"})
        m.attr(name) = py::module_::import(name);
    m.attr("defaultdict") = py::module_::import("collections").attr("defaultdict");
    py::module_ typing = py::module_::import("typing");
    for (const char *name : {"Dict", "List", "Tuple", "Optional"})
        m.attr(name) = typing.attr(name);
    for (const char *name : {"dbus_list_set", "path_mapping", "path_categories"})
        m.attr(name) = waypost::pyglue::import_sibling(m, "needs_tables", name);

    dn::add_path_standard_checker(m);
    dn::add_check_functions(m);
    dn::add_check_entry(m);
    // The private unpack folder of the last main_for_collect call (None when it made none).
    m.attr("unpack_folder") = py::none();
}
