// Kinfold.needs_tables: the data the restricted-D-Bus comparer and the static dependency check
// share. Three plain Python objects built once at import: the restricted bus names (a set), the
// path relocation map and the path categories (dicts in row order, since their readers take the
// first entry whose prefix starts a path). No functions, no classes, no imports.
#include <array>
#include <iterator>
#include <pybind11/pybind11.h>
#include <utility>

namespace py = pybind11;

namespace kinfold::needs_tables {

// Bus names whose use by a package from outside the operating system counts as use of a
// restricted service. Letters and dots only: the D-Bus name collector records nothing else, so
// any other member could never match.
constexpr const char *RESTRICTED_BUS_NAMES[] = {
    // Services that are no part of the operating system itself.
    "com.miracast.uibcctl",
    "org.freedesktop.activation",
    "org.freedesktop.miracle.wifi",
    // The operating system's own components.
    "com.tavro.accounts",
    "com.tavro.appmanager",
    "com.tavro.authority",
    "com.tavro.backup",
    "com.tavro.biometric",
    "com.tavro.bluetooth",
    "com.tavro.datetime",
    "com.tavro.deviceguard",
    "com.tavro.diskmanager",
    "com.tavro.firewall",
    "com.tavro.installer",
    "com.tavro.kernelguard",
    "com.tavro.kiosk",
    "com.tavro.licensing",
    "com.tavro.logmanager",
    "com.tavro.network",
    "com.tavro.power",
    "com.tavro.printer",
    "com.tavro.sandbox",
    "com.tavro.securitycenter",
    "com.tavro.softwarecenter",
    "com.tavro.systemupgrade",
    "com.tavro.usbguard",
    "com.tavro.usercenter",
    "com.tavro.vpn",
    // Its desktop environment.
    "org.qilo.Clipboard",
    "org.qilo.Menu",
    "org.qilo.Notifications",
    "org.qilo.Panel",
    "org.qilo.ScreenSaver",
    "org.qilo.Search",
    "org.qilo.Session",
    "org.qilo.Sidebar",
    "org.qilo.Taskbar",
    "org.qilo.WindowManager",
    "com.qilo.Display",
    "com.qilo.FileManager",
    "com.qilo.InputMethod",
    "com.qilo.Keyboard",
    "com.qilo.ScreenShot",
    // Its settings daemon, control centre and driver manager.
    "org.qilo.SettingsDaemon",
    "org.qilo.SettingsDaemon.MediaKeys",
    "org.qilo.SettingsDaemon.Xrandr",
    "org.qilo.ControlCenter",
    "com.qilo.ControlCenter.Helper",
    "com.tavro.DriverManager",
    "com.tavro.DriverManager.Installer",
};
static_assert(std::size(RESTRICTED_BUS_NAMES) == 50);

using Row = std::pair<const char *, const char *>;

// Standard installation prefix -> its relocated prefix, in lookup order. The odd rows are data and
// stay as they are: "i8n", "/usr/lib/firmware" without a closing slash, the x86_64 library folder
// whatever the host, and the later "/usr/lib/..." rows that "/usr/lib/" shadows.
constexpr Row PATH_MAPPING[] = {
    // Shared resources under /usr/share.
    {"/usr/share/applications/", "/opt/system/resource/applications/"},
    {"/usr/share/desktop-directories/", "/opt/system/resource/desktop-directories/"},
    {"/usr/share/icons/", "/opt/system/resource/icons/"},
    {"/usr/share/pixmaps/", "/opt/system/resource/pixmaps/"},
    {"/usr/share/backgrounds/", "/opt/system/resource/backgrounds/"},
    {"/usr/share/fonts/", "/opt/system/resource/fonts/"},
    {"/usr/share/color/", "/opt/system/resource/color/"},
    {"/usr/share/doc/", "/opt/system/resource/doc/"},
    {"/usr/share/mime/", "/opt/system/resource/mime/"},
    {"/usr/share/themes/", "/opt/system/resource/themes/"},
    {"/usr/share/config/globaltheme/", "/opt/system/resource/config/globaltheme/"},
    {"/usr/share/sounds/", "/opt/system/resource/sounds/"},
    {"/usr/share/man/", "/opt/system/resource/man/"},
    {"/usr/share/help/", "/opt/system/resource/help/"},
    {"/usr/share/gtk-doc/", "/opt/system/resource/gtk-doc/"},
    {"/usr/share/zoneinfo/", "/opt/system/resource/zoneinfo/"},
    {"/usr/share/locale/", "/opt/system/resource/locale/"},
    {"/usr/share/i8n/", "/opt/system/resource/i8n/"},
    {"/usr/share/help-langpack/", "/opt/system/resource/help-langpack/"},
    {"/usr/share/xgreeters/", "/opt/system/resource/xgreeters/"},
    {"/usr/share/xsessions/", "/opt/system/resource/xsessions/"},
    {"/usr/share/wayland-sessions/", "/opt/system/resource/wayland-sessions/"},
    {"/usr/share/thumbnailers/", "/opt/system/resource/thumbnailers/"},
    {"/usr/share/file/", "/opt/system/resource/file/"},
    {"/usr/share/appdata/", "/opt/system/resource/appdata/"},
    {"/usr/share/metainfo/", "/opt/system/resource/metainfo/"},
    {"/usr/share/terminfo/", "/opt/system/resource/terminfo/"},
    {"/usr/share/templates/", "/opt/system/resource/templates/"},
    {"/usr/share/config/", "/opt/system/resource/config/"},
    {"/usr/share/polkit-1/", "/opt/system/resource/polkit-1/"},
    {"/usr/share/xml/", "/opt/system/resource/xml/"},
    {"/usr/share/upstart/", "/opt/system/resource/upstart/"},
    {"/usr/share/tabset/", "/opt/system/resource/tabset/"},
    {"/usr/share/misc/", "/opt/system/resource/misc/"},
    {"/usr/share/lintian/", "/opt/system/resource/lintian/"},
    {"/usr/share/language-tools/", "/opt/system/resource/language-tools/"},
    {"/usr/share/info/", "/opt/system/resource/info/"},
    {"/usr/share/GConf/", "/opt/system/resource/GConf/"},
    {"/usr/share/drirc.d/", "/opt/system/resource/drirc.d/"},
    {"/usr/share/doc-base/", "/opt/system/resource/doc-base/"},
    {"/usr/share/dict/", "/opt/system/resource/dict/"},
    {"/usr/share/common-licenses/", "/opt/system/resource/common-licenses/"},
    {"/usr/share/bug/", "/opt/system/resource/bug/"},
    {"/usr/share/aclocal/", "/opt/system/resource/aclocal/"},
    {"/usr/share/sgml/", "/opt/system/resource/sgml/"},
    {"/usr/share/keyrings/", "/opt/system/resource/keyrings/"},
    {"/usr/share/ca-certificates/", "/opt/system/resource/ca-certificates/"},
    {"/usr/share/fcitx/", "/opt/system/resource/fcitx/"},
    {"/usr/share/dbus-1/services/", "/opt/system/resource/dbus-1/services/"},
    {"/usr/share/dbus-1/system-services/", "/opt/system/resource/dbus-1/system-services/"},
    {"/usr/share/dbus-1/interfaces/", "/opt/system/resource/dbus-1/interfaces/"},
    {"/usr/share/dbus-1/conf/", "/opt/system/resource/dbus-1/conf/"},
    {"/usr/share/dbus-1/system.d/", "/opt/system/resource/dbus-1/system.d/"},
    // Configuration under /etc.
    {"/etc/xdg/autostart/", "/opt/system/conf/xdg/autostart/"},
    {"/etc/dbus-1/system.d/", "/opt/system/conf/dbus-1/system.d/"},
    {"/etc/dbus-1/session.d/", "/opt/system/conf/dbus-1/session.d/"},
    {"/etc/ld.so.conf.d/", "/opt/system/conf/ld.so.conf.d/"},
    {"/etc/sane.d/", "/opt/system/conf/sane.d/"},
    {"/etc/X11/xorg.conf.d/", "/opt/system/conf/X11/xorg.conf.d/"},
    {"/etc/vulkan/icd.d/", "/opt/system/conf/vulkan/icd.d/"},
    {"/etc/OpenCL/vendors/", "/opt/system/conf/OpenCL/vendors/"},
    {"/etc/udev/", "/opt/system/conf/udev/rules.d/"},
    // Libraries, programs, sources, printing, logs and temporary files.
    {"/usr/lib/x86_64-linux-gnu/fernlo-extensions/", "/opt/system/lib/fernlo-extensions/"},
    {"/usr/lib/x86_64-linux-gnu/qilo-control-center/", "/opt/system/lib/qilo-control-center/"},
    {"/usr/lib/x86_64-linux-gnu/qilo-menu/extensions/", "/opt/system/lib/qilo-menu/extensions/"},
    {"/usr/lib/x86_64-linux-gnu/qilo-shortcut-plugins/", "/opt/system/lib/qilo-shortcut-plugins/"},
    {"/usr/lib/systemd/", "/opt/system/lib/systemd/"},
    {"/usr/lib/x86_64-linux-gnu/sane/", "/opt/system/lib/sane/"},
    {"/usr/lib/firmware", "/opt/system/lib/firmware/"},
    {"/usr/bin/", "/opt/system/bin/"},
    {"/usr/include/", "/opt/system/include/"},
    {"/usr/lib/", "/opt/system/lib/shared-libs/"},
    {"/usr/lib/x86_64-linux-gnu/qt5/qml/", "/opt/system/lib/qt5/qml/"},
    {"/usr/src/", "/opt/system/resource/dkms/"},
    {"/usr/lib/modules/", "/opt/system/lib/modules/"},
    {"/usr/share/cups/drv/", "/opt/system/resource/cups/drv/"},
    {"/usr/share/cups/fonts/", "/opt/system/resource/cups/fonts/"},
    {"/usr/share/cups/mime/", "/opt/system/resource/cups/mime/"},
    {"/usr/share/cups/model/", "/opt/system/resource/cups/model/"},
    {"/usr/share/cups/ppd-updaters/", "/opt/system/resource/ppd-updaters/"},
    {"/usr/share/cups/usb/", "/opt/system/resource/cups/usb/"},
    {"/usr/lib/cups/backend/", "/opt/system/lib/cups/backend/"},
    {"/usr/lib/cups/driver/", "/opt/system/lib/cups/driver/"},
    {"/usr/lib/cups/filter/", "/opt/system/lib/cups/filter/"},
    {"/usr/share/ppd/", "/opt/system/resource/ppd/"},
    {"/opt/share/ppd/", "/opt/system/resource/ppd/"},
    {"/var/log/", "/opt/system/log/"},
    {"/tmp/", "/opt/system/tmp/"},
    {"/usr/share/glib-2.0/schemas/", "/opt/system/resource/glib-2.0/schemas/"},
};
static_assert(std::size(PATH_MAPPING) == 89);

struct Category {
    const char *name;
    std::array<const char *, 9> prefixes; // unused slots are null
};

// Category -> the prefixes that belong to it, in lookup order; "other" (no prefix) comes last.
constexpr Category PATH_CATEGORIES[] = {
    {"applications", {"/usr/share/applications/"}},
    {"icons", {"/usr/share/icons/", "/usr/share/pixmaps/"}},
    {"themes", {"/usr/share/themes/", "/usr/share/backgrounds/"}},
    {"fonts", {"/usr/share/fonts/"}},
    {"config",
     {"/etc/", "/etc/xdg/", "/etc/dbus-1/", "/etc/X11/", "/etc/vulkan/", "/etc/OpenCL/",
      "/etc/udev/", "/etc/sane.d/", "/etc/ld.so.conf.d/"}},
    {"libraries", {"/usr/lib/", "/usr/lib/x86_64-linux-gnu/"}},
    {"binaries", {"/usr/bin/"}},
    {"docs",
     {"/usr/share/doc/", "/usr/share/man/", "/usr/share/help/", "/usr/share/gtk-doc/",
      "/usr/share/info/"}},
    {"locale", {"/usr/share/locale/", "/usr/share/i8n/", "/usr/share/zoneinfo/"}},
    {"dbus", {"/usr/share/dbus-1/"}},
    {"systemd", {"/usr/lib/systemd/"}},
    {"cups", {"/usr/share/cups/", "/usr/lib/cups/"}},
    {"logs", {"/var/log/"}},
    {"temp", {"/tmp/"}},
    {"firmware", {"/usr/lib/firmware"}},
    {"other", {}},
};
static_assert(std::size(PATH_CATEGORIES) == 16);

} // namespace kinfold::needs_tables

PYBIND11_MODULE(needs_tables, m)
{
    namespace nt = kinfold::needs_tables;

    py::set bus_names;
    for (const char *name : nt::RESTRICTED_BUS_NAMES)
        bus_names.add(py::str(name));
    m.attr("dbus_list_set") = bus_names;

    py::dict mapping;
    for (const auto &[prefix, relocated] : nt::PATH_MAPPING)
        mapping[py::str(prefix)] = py::str(relocated);
    m.attr("path_mapping") = mapping;

    py::dict categories;
    for (const auto &category : nt::PATH_CATEGORIES) {
        py::list prefixes;
        for (const char *prefix : category.prefixes)
            if (prefix)
                prefixes.append(py::str(prefix));
        categories[py::str(category.name)] = prefixes;
    }
    m.attr("path_categories") = categories;
}
