// The library-directory collector `LibInDirInfo` of package_inventory: its class, registered on the
// module by one call.
#pragma once

#include <pybind11/pybind11.h>

namespace waypost::lib_in_dir {

// Builds `LibInDirInfo` over `base_collect` and puts it on `m`; `m` also gives `result_path`.
pybind11::object add_lib_in_dir_info(pybind11::module_ &m, const pybind11::object &base_collect);

} // namespace waypost::lib_in_dir
