// Package facts: the collector base with the shared ldd parser (`BaseDebInfo`), the package table
// collector (`DebInfo`, DEBINFO), the target-release collector (`NewOsDebDepend`) with its private
// APT environment, and the library-directory comparison (`LibInDirInfo`). The ELF collection and
// the package-file collectors live in content_scan and derive from `BaseDebInfo`; the result
// database is only reached through the handle in `database`.
#include "waypost/core/ldd_answer.hpp"
#include "waypost/core/pyglue.hpp"
#include "waypost/package_inventory/classes.hpp"

namespace py = pybind11;

PYBIND11_MODULE(package_inventory, m)
{
    namespace pi = waypost::package_inventory;
    waypost::pyglue::register_error_mapping(m);

    // Import order matters: result_path first (absolute: the package's common ground), then the
    // bases from the sibling probe_base, then the classes in dependency order.
    m.attr("result_path") = py::module_::import("Waypost.host_tools").attr("result_path");
    py::object base_collect = waypost::pyglue::import_sibling(m, "probe_base", "BaseCollect");
    py::object ldd_cache = waypost::pyglue::import_sibling(m, "probe_base", "_ldd_res_cache");
    m.attr("BaseCollect") = base_collect;
    m.attr("_ldd_res_cache") = ldd_cache;

    // Classes in module order.
    py::object base_deb_info = pi::add_base_deb_info(m, base_collect, ldd_cache);
    pi::add_deb_info(m, base_deb_info);
    pi::add_new_os_deb_depend(m, base_deb_info);
    // Beside DebInfo, directly on the check base: it compares two library directories, no packages.
    pi::add_lib_in_dir_info(m, base_collect);
}
