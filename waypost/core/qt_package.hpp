#pragma once
// The package that carries Qt 5's GUI library, whose version stands for the system's Qt: Debian 12
// names it libqt5gui5, Debian 13 libqt5gui5t64 (the 64-bit time_t transition renamed it), so a
// system upgraded from one to the other is asked under both names.

#include <pybind11/pybind11.h>

namespace waypost {

inline constexpr const char *QT_GUI_PACKAGES[] = {"libqt5gui5", "libqt5gui5t64"};

// The installed version by `version_of` (host_tools.get_package_version) under the first of those
// names that is installed; "" when none is.
inline pybind11::object qt_gui_version(const pybind11::object &version_of)
{
    pybind11::object version;
    for (const char *name : QT_GUI_PACKAGES) {
        version = version_of(name);
        if (!version.is_none() && pybind11::len(version) > 0)
            break;
    }
    return version;
}

} // namespace waypost
