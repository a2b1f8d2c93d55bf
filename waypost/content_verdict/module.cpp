// The package-file comparers: configuration, service, permission and desktop facts, libraries
// that lost symbols, restricted D-Bus names and Python imports, each judged against the system as
// it is when the comparer runs. Each class is added by its own add_<class>() in the module's class
// order; the file work is native (content_facts.hpp) and the roster, logger and finding lists are
// reached through the instance.
#include "waypost/core/pyglue.hpp"

#include "waypost/content_verdict/glue.hpp"

namespace py = pybind11;

PYBIND11_MODULE(content_verdict, m)
{
    waypost::pyglue::register_error_mapping(m);
    namespace cv = waypost::content_verdict;

    // The base from the sibling check-base module, then the restricted D-Bus names by their
    // absolute name (a missing one fails the import).
    py::object base = waypost::pyglue::import_sibling(m, "probe_base", "BaseCompare");
    m.attr("BaseCompare") = base;
    m.attr("dbus_list_set") = py::module_::import("Kinfold.needs_tables").attr("dbus_list_set");
    cv::set_module(m);

    cv::add_conf_file_compare(m, base);
    cv::add_service_file_compare(m, base);
    cv::add_permission_compare(m, base);
    cv::add_desktop_compare(m, base);
    cv::add_missing_elf_tar_compare(m, base);
    cv::add_dbus_under_control(m, base);
    cv::add_python_import_compare(m, base);
}
