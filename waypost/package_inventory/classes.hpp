// What module.cpp and the class files share: one add_<class> per class, the call of the next
// constructor in the MRO, and the error line on the instance's logger.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace waypost::package_inventory {

namespace py = pybind11;

// super(cls, self).__init__(*args, **kwargs): the next constructor in the MRO, arguments unchanged.
inline void init_next(py::handle cls, py::object self, py::args args, py::kwargs kwargs)
{
    py::module_::import("builtins").attr("super")(cls, self).attr("__init__")(*args, **kwargs);
}

inline void log_error(py::handle self, const std::string &text)
{
    self.attr("log").attr("error")(text);
}

// BaseDebInfo is returned: DebInfo and NewOsDebDepend derive from it. `ldd_cache` is probe_base's
// process-wide ldd memo, which its parser fills.
py::object add_base_deb_info(py::module_ &m, const py::object &base_collect,
                             const py::object &ldd_cache);
void add_deb_info(py::module_ &m, const py::object &base_deb_info);
// Its cache folders lie under the module's `result_path`.
void add_new_os_deb_depend(py::module_ &m, const py::object &base_deb_info);
// `m` also gives `result_path`, read when a report is written.
void add_lib_in_dir_info(py::module_ &m, const py::object &base_collect);

} // namespace waypost::package_inventory
