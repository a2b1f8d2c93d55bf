/*
 * Python-free host queries live here: the shared name tables, home and result paths, the
 * processor-information scan, shell-run package queries, the virtualised-application classifier
 * and the desktop-file and dpkg list-file text tests. The tables are function-local statics, built
 * on first call and handed out by reference, so every caller shares one copy for the life of the
 * process. read_lines feeds both cpu_info_field and scan_display_name. fold_for_match feeds the
 * classifier. expand_home is the pure core that current_home feeds from the environment. path_join
 * builds result_path_for.
 */
#include "waypost/core/errors.hpp"
#include "waypost/core/process.hpp"
#include "waypost/core/regular_file.hpp"
#include "waypost/core/text.hpp"
#include "waypost/host_tools/host_queries.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace waypost::host_tools {

const std::vector<std::string> &desktop_whitelist()
{
    // The operating system's own desktop components and applications, then the applications of
    // other vendors it ships. Five names stand twice; membership is all that matters.
    static const std::vector<std::string> names = {
        // desktop environment and the maker's applications
        "zarn-control-center.desktop",
        "zarn-file-manager.desktop",
        "zarn-terminal.desktop",
        "zarn-editor.desktop",
        "zarn-app-store.desktop",
        "zarn-system-monitor.desktop",
        "zarn-screenshot.desktop",
        "zarn-screen-recorder.desktop",
        "zarn-calculator.desktop",
        "zarn-calendar.desktop",
        "zarn-music.desktop",
        "zarn-movie.desktop",
        "zarn-image-viewer.desktop",
        "zarn-album.desktop",
        "zarn-camera.desktop",
        "zarn-voice-note.desktop",
        "zarn-font-manager.desktop",
        "zarn-archive-manager.desktop",
        "zarn-document-viewer.desktop",
        "zarn-mail.desktop",
        "zarn-browser.desktop",
        "zarn-manual.desktop",
        "zarn-feedback.desktop",
        "zarn-backup-restore.desktop",
        "zarn-disk-utility.desktop",
        "zarn-printer-manager.desktop",
        "zarn-network-settings.desktop",
        "zarn-bluetooth.desktop",
        "zarn-input-method-settings.desktop",
        "zarn-log-viewer.desktop",
        "zarn-device-manager.desktop",
        "zarn-boot-maker.desktop",
        "zarn-system-upgrade.desktop",
        "zarn-security-center.desktop",
        "zarn-launcher.desktop",
        "zarn-dock.desktop",
        "zarn-notification-center.desktop",
        "zarn-lock-screen.desktop",
        "zarn-wallpaper.desktop",
        "zarn-clipboard.desktop",
        "zarn-remote-assistance.desktop",
        "zarn-package-installer.desktop",
        "zarn-scanner.desktop",
        "zarn-sticky-notes.desktop",
        "zarn-welcome.desktop",
        // desktop-environment components of other vendors
        "org.gnome.Nautilus.desktop",
        "org.gnome.Terminal.desktop",
        "org.gnome.Settings.desktop",
        "org.gnome.Calculator.desktop",
        "org.gnome.Evince.desktop",
        "org.gnome.eog.desktop",
        "org.gnome.FileRoller.desktop",
        "org.gnome.gedit.desktop",
        "org.gnome.Totem.desktop",
        "org.gnome.Characters.desktop",
        "org.gnome.font-viewer.desktop",
        "org.gnome.DiskUtility.desktop",
        "org.gnome.baobab.desktop",
        "org.gnome.Screenshot.desktop",
        "org.gnome.SystemMonitor.desktop",
        "org.gnome.Logs.desktop",
        "org.gnome.seahorse.Application.desktop",
        "xfce4-terminal.desktop",
        "xfce4-taskmanager.desktop",
        "thunar.desktop",
        "mousepad.desktop",
        "ristretto.desktop",
        "org.kde.konsole.desktop",
        "org.kde.dolphin.desktop",
        "org.kde.kate.desktop",
        "org.kde.okular.desktop",
        "org.kde.ark.desktop",
        "org.kde.gwenview.desktop",
        "lxterminal.desktop",
        "xterm.desktop",
        "uxterm.desktop",
        "debian-xterm.desktop",
        "debian-uxterm.desktop",
        // web browsers
        "firefox-esr.desktop",
        "chromium.desktop",
        "firefox.desktop",
        // office suite
        "libreoffice-startcenter.desktop",
        "libreoffice-writer.desktop",
        "libreoffice-calc.desktop",
        "libreoffice-impress.desktop",
        "libreoffice-draw.desktop",
        "libreoffice-math.desktop",
        "libreoffice-base.desktop",
        // mail
        "thunderbird.desktop",
        "org.mozilla.Thunderbird.desktop",
        // media and images
        "vlc.desktop",
        "mpv.desktop",
        "org.gnome.Rhythmbox3.desktop",
        "audacious.desktop",
        "gimp.desktop",
        "org.inkscape.Inkscape.desktop",
        "simple-scan.desktop",
        "org.gnome.FontManager.desktop",
        "display-im6.q16.desktop",
        // development tools
        "geany.desktop",
        "org.gnome.meld.desktop",
        "git-gui.desktop",
        "org.qt-project.qtcreator.desktop",
        "qdbusviewer.desktop",
        "htop.desktop",
        "gparted.desktop",
        // remote desktop and file transfer
        "org.remmina.Remmina.desktop",
        "filezilla.desktop",
        "xtightvncviewer.desktop",
        "transmission-gtk.desktop",
        // games
        "org.gnome.Mines.desktop",
        "sol.desktop",
        "org.gnome.Chess.desktop",
        "org.gnome.Sudoku.desktop",
        "org.gnome.Mahjongg.desktop",
        // input methods
        "fcitx5.desktop",
        "org.fcitx.Fcitx5.desktop",
        "fcitx5-configtool.desktop",
        "org.fcitx.fcitx5-config-qt.desktop",
        "ibus-setup.desktop",
        "im-config.desktop",
        // printers
        "system-config-printer.desktop",
        "cups.desktop",
        "hplip.desktop",
        // network
        "nm-connection-editor.desktop",
        "blueman-manager.desktop",
        "blueman-adapters.desktop",
        // disks
        "gnome-disk-image-mounter.desktop",
        "gnome-disk-image-writer.desktop",
        "usb-creator-gtk.desktop",
        // help
        "yelp.desktop",
        // the names that stand twice
        "chromium.desktop",
        "libreoffice-writer.desktop",
        "zarn-terminal.desktop",
        "vlc.desktop",
        "fcitx5.desktop",
    };
    return names;
}

const std::vector<std::string> &ignore_lib()
{
    static const std::vector<std::string> names = {
        "libc.so.6",       "libdl.so.2",   "libm.so.6",      "librt.so.1",    "librt.so.1",
        "libpthread.so.0", "libutil.so.1", "libstdc++.so.6", "libgcc_s.so.1",
    };
    return names;
}

// Every key that classify_virtual_app can return (WINE, ELECTRON, WEB_APP, DOCKER, ANDROID, JAVA)
// has a row here, so a caller can look up the label of any classifier result.
const std::vector<VirtualAppType> &virtual_app_types()
{
    static const std::vector<VirtualAppType> types = {
        {"WINE", "Wine应用"}, {"ELECTRON", "Electron应用"}, {"WEB_APP", "Web应用"},
        {"JAVA", "Java应用"}, {"DOCKER", "Docker应用"},     {"ANDROID", "Android应用"},
    };
    return types;
}

// HOME wins even when set to "". For example, an empty HOME strips to "" and comes back as "/",
// and "/home/u//" comes back as "/home/u".
std::string expand_home(const std::optional<std::string> &home_env,
                        const std::optional<std::string> &passwd_home)
{
    std::string home;
    if (home_env)
        home = *home_env;
    else if (passwd_home)
        home = *passwd_home;
    else
        return "~";
    while (!home.empty() && home.back() == '/')
        home.pop_back();
    return home.empty() ? "/" : home;
}

std::string current_home()
{
    std::optional<std::string> env;
    if (const char *h = std::getenv("HOME"))
        env = h;
    std::optional<std::string> pw_home;
    if (!env) {
        // sysconf returns -1 when the system sets no bound, so the buffer then starts at 16384
        // bytes.
        long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
        passwd pw{};
        passwd *found = nullptr;
        // ERANGE means the entry did not fit, so the buffer doubles and the lookup repeats. Any
        // other failure, or an unknown uid, leaves found null, and the result falls back to "~".
        while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE)
            buf.resize(buf.size() * 2);
        if (found && found->pw_dir)
            pw_home = found->pw_dir;
    }
    return expand_home(env, pw_home);
}

// An empty first part returns the second as it stands, which also keeps out.back() below from
// reading an empty string. For example, ("/home/u", ".zarn") gives "/home/u/.zarn", ("/", "x")
// gives "/x", and ("/a", "/b") gives "/b".
std::string path_join(std::string_view a, std::string_view b)
{
    if (starts_with(b, "/") || a.empty())
        return std::string(b);
    std::string out(a);
    if (out.back() != '/')
        out += '/';
    out += b;
    return out;
}

std::string result_path_for(std::string_view home)
{
    // A home of "~" (no home found) gives "~/.zarn/Waypost", and "/" gives "/.zarn/Waypost".
    return path_join(path_join(home, ".zarn"), "Waypost");
}

std::vector<std::string> read_lines(std::string_view text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        // Each piece keeps its "\n", and a last piece without one is kept too. For example, "a\nb"
        // gives ["a\n", "b"], and "" gives no lines.
        size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        lines.emplace_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

std::string cpu_info_field(std::string_view text, std::string_view field)
{
    for (const auto &line : read_lines(text)) {
        // The test is a plain prefix, so the first line that merely starts with `field` wins. For
        // example, "model name\t: X CPU @ 2.0GHz\n" yields "X CPU @ 2.0GHz", and a value that
        // itself holds ":" keeps only its part after the last colon.
        if (starts_with(line, field))
            return strip(split(line, ":").back());
    }
    return "";
}

std::string run_command_bytes(const std::string &command, const std::function<void()> &checkpoint)
{
    ProcessOptions opts;
    opts.capture_stderr = false;
    // The checkpoint travels with the time limit into the bounded run. The exit status in the
    // result is dropped, so a failing command still yields whatever it printed.
    bound(opts, {FILE_COMMAND_TIME_LIMIT, checkpoint});
    return run_shell(command, opts).out;
}

std::string package_version_command(std::string_view package)
{
    // The format string sits in single quotes so the shell passes "${Version}" through untouched
    // for dpkg-query to fill in.
    return "dpkg-query -W -f='${Version}' " + shell_quote(package);
}

std::string encoding_query_command(std::string_view path)
{
    return "file -b --mime-encoding " + shell_quote(path);
}

std::string owner_query_command(std::string_view path)
{
    // The path goes through dpkg_literal_path before it is quoted as one shell word.
    return "dpkg -S " + shell_quote(dpkg_literal_path(path));
}

std::optional<std::string> query_owner(std::string_view path)
{
    ProcessOptions opts;
    opts.capture_stderr = false;
    // Unlike run_command_bytes, this run is not put under a time limit.
    ProcessResult out = run_shell(owner_query_command(path), opts);
    // A child ended by a signal, or a nonzero status (dpkg -S exits that way when no package owns
    // the path), both give nothing.
    if (!out.exited || out.status != 0)
        return std::nullopt;
    return std::move(out.out);
}

// Folding works byte by byte: every other non-ASCII byte passes unchanged, and the output can
// grow, since the two bytes C4 B0 become three.
std::string fold_for_match(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // U+212A KELVIN SIGN (E2 84 AA) lower-cases to "k"; U+0130 (C4 B0) to "i" + U+0307.
        if (c == 0xE2 && s.substr(i, 3) == "\xE2\x84\xAA") {
            out += 'k';
            // Together with the loop's ++i, this skips the two remaining bytes of the three-byte
            // sign.
            i += 2;
        } else if (c == 0xC4 && s.substr(i, 2) == "\xC4\xB0") {
            out += "i\xCC\x87";
            i += 1;
        } else if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words)
{
    for (auto w : words)
        if (contains(text, w))
            return true;
    return false;
}

} // namespace

std::optional<std::string> classify_virtual_app(std::string_view pkg_name,
                                                const std::vector<std::string> &pkg_files,
                                                std::string_view desktop_exec)
{
    // Only the package name goes through this test, and a hit wins over every other test. For
    // example, "wine-stable" is WINE whatever its files or Exec line.
    if (contains(fold_for_match(pkg_name), "wine"))
        return "WINE";
    const bool has_exec = !desktop_exec.empty();
    const std::string exec = has_exec ? fold_for_match(desktop_exec) : std::string();
    // The tests run in a fixed order, and the first hit decides. For example, the Exec line
    // "/usr/bin/node app.js" is ELECTRON before the WEB_APP test is ever reached.
    if (has_exec && contains_any(exec, {"electron", "nwjs", "nw", "nodejs", "node"}))
        return "ELECTRON";
    // A file such as "/usr/lib/chromium/chrome" meets both conditions and marks ELECTRON.
    for (const auto &file : pkg_files) {
        std::string p = fold_for_match(file);
        // The directory part must be in the same path as the product word.
        if (contains_any(p, {"chromium", "chrome", "electron", "nwjs"}) &&
            contains_any(p, {"/lib/", "/app/", "/resources/"}))
            return "ELECTRON";
    }
    if (has_exec) {
        if (contains_any(exec, {"chrome", "firefox", "chromium", "browser", "xdg-open"}))
            return "WEB_APP";
        if (contains_any(exec, {"docker", "podman", "containerd"}))
            return "DOCKER";
        if (contains_any(exec, {"android", "adb", "apk", "ardex"}))
            return "ANDROID";
    }
    // These file tests run whether or not an Exec line was given. They test the raw, unfolded
    // path, so they are case-sensitive: ".APK" does not match.
    for (const auto &file : pkg_files)
        if (ends_with(file, ".apk") || contains(file, "/ardex/"))
            return "ANDROID";
    for (const auto &file : pkg_files)
        if (ends_with(file, ".jar") || ends_with(file, ".war") || ends_with(file, ".ear"))
            return "JAVA";
    return std::nullopt;
}

bool is_desktop_candidate(std::string_view name, const NameSet &whitelist)
{
    // The suffix test has no dot, so "xdesktop" qualifies too. The whitelist test needs an exact
    // name.
    return ends_with(name, "desktop") && whitelist.count(std::string(name)) == 0;
}

// The test covers the whole text, so a line in any group, or a comment, counts.
bool is_hidden(std::string_view text) { return contains(text, "NoDisplay=true"); }

bool opens_with_xdg_open(std::string_view text)
{
    auto lines = splitlines(text);
    // The loop starts at index 1, so a mention on the first line never counts.
    for (size_t i = 1; i < lines.size(); ++i)
        if (contains(lines[i], "xdg-open"))
            return true;
    return false;
}

namespace {

std::string line_value(std::string_view line)
{
    // The value is whatever follows the last '='. For example, "Exec=a=b" gives "b", and a line
    // with no '=' is returned whole, stripped.
    size_t eq = line.rfind('=');
    return strip(eq == std::string_view::npos ? line : line.substr(eq + 1));
}

} // namespace

std::optional<std::string> scan_display_name(const std::vector<std::string> &lines)
{
    std::optional<std::string> name;
    for (const auto &line : lines) {
        // A "Name[zh_CN]" line ends the scan at once, even if later "Name" lines follow.
        if (starts_with(line, "Name[zh_CN]")) {
            name = line_value(line);
            break;
        }
        // Any "Name..." line overwrites the previous one. For example, "Name=Files" then
        // "Name[de]=Dateien" then "[Desktop Action new]" gives "Dateien". Groups not starting with
        // "[Desktop" do not stop the scan.
        if (starts_with(line, "Name"))
            name = line_value(line);
        else if (starts_with(line, "[Desktop") && !starts_with(line, "[Desktop Entry]"))
            break;
    }
    return name;
}

std::string owner_prefix(std::string_view out)
{
    // For example, "bash: /bin/bash" gives "bash".
    size_t pos = out.find(": ");
    return std::string(pos == std::string_view::npos ? out : out.substr(0, pos));
}

bool is_app_desktop_path(std::string_view path)
{
    // Since no "/" is required after the prefix, "/usr/share/applications-extra/x.desktop" also
    // passes.
    return starts_with(path, APPLICATIONS_DIR) && ends_with(path, ".desktop");
}

std::vector<std::string> list_dir(const std::string &dir)
{
    // The deleter closes the stream on every return and on either throw below.
    std::unique_ptr<DIR, int (*)(DIR *)> d(::opendir(dir.c_str()), &::closedir);
    if (!d)
        throw_os_error("cannot list", dir);
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, so errno is cleared before each call,
    // and only errno tells the two cases apart afterwards.
    errno = 0;
    while (dirent *e = ::readdir(d.get())) {
        std::string_view name(e->d_name);
        if (name != "." && name != "..")
            names.emplace_back(name);
        errno = 0;
    }
    if (errno != 0)
        throw_os_error("cannot list", dir);
    return names;
}

std::optional<std::string> unreadable_reason(const std::string &path)
{
    struct stat st {};
    // stat follows links, so a dangling link reports the text of the errno from the missing
    // target.
    if (::stat(path.c_str(), &st) != 0)
        return std::string(std::strerror(errno));
    if (S_ISREG(st.st_mode))
        return std::nullopt;
    if (S_ISDIR(st.st_mode))
        return std::string("is a directory");
    if (S_ISFIFO(st.st_mode))
        return std::string("is a named pipe");
    if (S_ISSOCK(st.st_mode))
        return std::string("is a socket");
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return std::string("is a device");
    return std::string("is not a regular file");
}

std::string read_file(const std::string &path) { return regular_file::read_whole(path); }

namespace {

// The stat path is passed as a C string, which would end at an embedded NUL and test a shorter
// path; the earlier return prevents that.
bool is_regular_file(const std::string &path)
{
    // os.path.isfile: any stat failure (or an embedded NUL) counts as "no".
    if (path.find('\0') != std::string::npos)
        return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists(const std::string &path)
{
    struct stat st {};
    // This follows links, so a dangling link counts as absent.
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace

std::vector<std::string> regular_file_lines(std::string_view text)
{
    std::vector<std::string> kept;
    // Stripping first drops leading and trailing blank lines. Lines naming directories fail
    // S_ISREG and are left out.
    for (auto &line : splitlines(strip(text)))
        if (is_regular_file(line))
            kept.push_back(std::move(line));
    return kept;
}

std::string list_file_path(const std::string &info_dir, const std::string &name,
                           const std::optional<std::string> &installed_arch)
{
    const std::string exact = info_dir + "/" + name + ".list";
    if (exists(exact))
        return exact;
    // dpkg names the list file of a package that is co-installable per architecture
    // "NAME:ARCH.list" and every other one "NAME.list", whatever qualifier the caller used.
    size_t colon = name.find(':');
    // For example, "libfoo" with architecture "amd64" tries "libfoo.list" and then
    // "libfoo:amd64.list". "libfoo:amd64" tries "libfoo:amd64.list" and then "libfoo.list". A bare
    // name with no installed architecture tries only the exact file.
    std::string other;
    if (colon == std::string::npos) {
        if (installed_arch)
            other = info_dir + "/" + name + ":" + *installed_arch + ".list";
    } else {
        other = info_dir + "/" + name.substr(0, colon) + ".list";
    }
    if (!other.empty() && exists(other))
        return other;
    return exact;
}

} // namespace waypost::host_tools
