/*
 * Gathers the system facts the scan records without touching any Python object: OS files read as
 * raw bytes, uname's release and machine, the ELF class of an executable, and a walk over a
 * configuration tree. A stat decides first whether an entry is a regular file, so a FIFO, socket,
 * device or directory is reported by its kind instead of being opened. The walk lists a directory
 * in full and closes it before reading that directory's ".conf" files and descending. It collects
 * both the records and the skip reasons into one ConfWalk.
 */
#include "waypost/platform_scan/system_facts.hpp"

#include "waypost/core/errors.hpp"
#include "waypost/core/text.hpp"
#include "waypost/host_tools/host_queries.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace waypost::platform_scan {

namespace {

// Gives nothing for a regular file, else a reason naming the kind: a character device gives "not a
// regular file (a character device)". A mode none of the tests match is "of an unknown kind".
std::optional<std::string> kind_reason(mode_t mode)
{
    if (S_ISREG(mode))
        return std::nullopt;
    const char *kind = S_ISDIR(mode)    ? "a directory"
                       : S_ISFIFO(mode) ? "a FIFO"
                       : S_ISSOCK(mode) ? "a socket"
                       : S_ISCHR(mode)  ? "a character device"
                       : S_ISBLK(mode)  ? "a block device"
                                        : "of an unknown kind";
    return std::string("not a regular file (") + kind + ")";
}

// The reason of a failed read, in the words of the system's error text.
std::string os_reason(const OsError &e) { return std::strerror(e.err()); }

} // namespace

// stat follows links, so a link to a FIFO is reported as a FIFO.
std::optional<std::string> special_file_reason(const std::string &path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return kind_reason(st.st_mode);
}

// out starts as MISSING, so a failed stat returns it with an empty reason and empty content.
OsFile read_os_file(const std::string &path)
{
    OsFile out;
    struct stat st;
    // Existence as os.path.exists sees it: a dangling link does not exist.
    if (::stat(path.c_str(), &st) != 0)
        return out;
    if (auto reason = kind_reason(st.st_mode)) {
        out.kind = OsFile::UNREADABLE;
        out.reason = *reason;
        return out;
    }
    try {
        // read_file opens without blocking and reads only a regular file, should the entry be
        // swapped for a FIFO meanwhile.
        out.content = host_tools::read_file(path);
        out.kind = OsFile::CONTENT;
    } catch (const OsError &e) {
        out.kind = OsFile::UNREADABLE;
        out.reason = os_reason(e);
    }
    return out;
}

Uname host_uname()
{
    struct utsname u;
    if (::uname(&u) != 0)
        throw_os_error("uname failed", "");
    return {u.release, u.machine};
}

std::string executable_bits(const std::string &path)
{
    const std::string fallback = std::to_string(sizeof(void *) * 8) + "bit";
    // O_NONBLOCK keeps a FIFO from blocking the open; fstat on the opened descriptor then decides,
    // so the check and the read concern the same file.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return fallback;
    // Closes fd on every return below.
    std::unique_ptr<int, void (*)(int *)> guard(&fd, [](int *p) { ::close(*p); });
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return fallback;
    // Eighteen bytes: the 16-byte e_ident and the 2-byte e_type after it. A shorter file takes the
    // fallback.
    unsigned char h[18] = {};
    if (::read(fd, h, sizeof h) != static_cast<ssize_t>(sizeof h))
        return fallback;
    if (std::memcmp(h, "\177ELF", 4) != 0)
        return fallback;
    // e_type in the file's own byte order: only executables (ET_EXEC) and shared objects or
    // position-independent executables (ET_DYN) carry a width; `file` says neither for the rest.
    unsigned type = h[5] == 2 ? (h[16] << 8 | h[17]) : (h[17] << 8 | h[16]);
    if (type != 2 && type != 3)
        return fallback;
    // h[4] is EI_CLASS; any value other than 1 or 2 also takes the fallback, which is "64bit" in a
    // 64-bit build.
    if (h[4] == 1)
        return "32bit";
    if (h[4] == 2)
        return "64bit";
    return fallback;
}

// For example, ("/etc/dbus-1", "system.d") gives "/etc/dbus-1/system.d", ("/etc/", "x") gives
// "/etc/x", and an empty dir gives the name alone.
std::string join_path(const std::string &dir, const std::string &name)
{
    if (starts_with(name, "/"))
        return name;
    if (dir.empty() || ends_with(dir, "/"))
        return dir + name;
    return dir + "/" + name;
}

namespace {

// d_type answers most entries without a stat; only links and DT_UNKNOWN, which some file systems
// report, need one.
bool is_dir_entry(const std::string &dir, const dirent &e)
{
    if (e.d_type == DT_DIR)
        return true;
    if (e.d_type != DT_LNK && e.d_type != DT_UNKNOWN)
        return false;
    // Links followed, as os.DirEntry.is_dir() does; a dangling link is no directory.
    struct stat st;
    return ::stat(join_path(dir, e.d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_link(const std::string &path)
{
    struct stat st;
    // lstat, not stat, so a link to a directory is seen as a link and walk does not enter it.
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Each failed check adds one skipped entry and stops. The name is stored as listed and the path as
// joined.
void read_conf(const std::string &dir, const std::string &name, ConfWalk &out)
{
    const std::string path = join_path(dir, name);
    if (!is_valid_utf8(path)) {
        out.skipped.push_back({path, "the path is not valid UTF-8"});
        return;
    }
    if (auto reason = special_file_reason(path)) {
        out.skipped.push_back({path, *reason});
        return;
    }
    std::string bytes;
    try {
        bytes = host_tools::read_file(path);
    } catch (const OsError &e) {
        out.skipped.push_back({path, os_reason(e)});
        return;
    }
    if (!is_valid_utf8(bytes)) {
        out.skipped.push_back({path, "the content is not valid UTF-8"});
        return;
    }
    out.files.push_back({name, path, universal_newlines(bytes)});
}

void walk(const std::string &top, ConfWalk &out)
{
    std::vector<std::string> dirs, nondirs;
    {
        // The listing is read in full and the DIR is closed at the end of this block, before any
        // recursion, so only one directory is open at a time.
        std::unique_ptr<DIR, int (*)(DIR *)> d(::opendir(top.c_str()), ::closedir);
        // A directory that cannot be opened adds nothing, not even a skipped entry.
        if (!d)
            return;
        for (;;) {
            // readdir returns null both at the end and on an error; clearing errno first tells the
            // two apart.
            errno = 0;
            dirent *e = ::readdir(d.get());
            if (!e) {
                // A listing that fails part way yields nothing of that directory, as in os.walk.
                if (errno != 0)
                    return;
                break;
            }
            std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            (is_dir_entry(top, *e) ? dirs : nondirs).push_back(std::move(name));
        }
    }
    // The files of a directory are read before its subdirectories are walked, which gives top-down
    // order.
    for (const auto &name : nondirs)
        if (ends_with(name, ".conf"))
            read_conf(top, name, out);
    for (const auto &name : dirs) {
        std::string sub = join_path(top, name);
        if (!is_link(sub))
            walk(sub, out);
    }
}

} // namespace

ConfWalk walk_conf_files(const std::string &root)
{
    ConfWalk out;
    walk(root, out);
    return out;
}

} // namespace waypost::platform_scan
