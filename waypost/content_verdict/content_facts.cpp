/*
 * Native helpers for the package-file comparers that report failures either as an errno or as an
 * OsError. read_file turns the core reader's OsError into an empty optional plus the errno.
 * copy_with_metadata streams the source into a TempFile beside the destination, copies the mode
 * bits and times onto it, then commits. permission_changes and is_folder_name only compare text
 * and touch no file.
 */
#include "waypost/content_verdict/content_facts.hpp"

#include "waypost/core/errors.hpp"
#include "waypost/core/new_file.hpp"
#include "waypost/core/regular_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace waypost::content_verdict {

namespace {

// Owns one descriptor and closes it on scope exit, so every fail path in copy_with_metadata
// releases the source; a negative value is left alone.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Callers reach this right after the failing call, or after setting errno themselves as in the
// directory case, so errno is still the value that call left.
[[noreturn]] void fail(const std::string &what, const std::string &path)
{
    throw_os_error(what, path);
}

} // namespace

std::optional<std::string> read_file(const std::string &fs_path, int &err)
{
    try {
        return regular_file::read_whole(fs_path);
    } catch (const OsError &e) {
        err = e.err();
        return std::nullopt;
    }
}

std::vector<std::string> permission_changes(const std::array<std::string, 11> &recorded,
                                            const file_facts::PermissionFacts &now)
{
    static const std::array<const char *, 11> WHAT = {
        "所有者", "组", "所有者读权限", "所有者写权限", "所有者执行权限", "组读权限",
        "组写权限", "组执行权限", "其他用户读权限", "其他用户写权限", "其他用户执行权限"};
    std::vector<std::string> out;
    for (size_t i = 0; i < WHAT.size(); ++i) {
        // Indices 0 and 1 compare the owner and group names, and indices 2 to 10 map to bits[0] to
        // bits[8]: index 5 (group read) checks bits[3].
        std::string current = i == 0   ? now.owner
                              : i == 1 ? now.group
                                       : (now.bits[i - 2] ? "YES" : "NO");
        if (current != recorded[i])
            out.push_back(std::string(WHAT[i]) + "从 " + recorded[i] + " 变为 " + current);
    }
    return out;
}

bool is_folder_name(std::string_view name)
{
    // The NUL check matters because a string_view may hold embedded zeros that a C path would cut
    // short.
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

void make_dirs(const std::string &dir)
{
    // The archive folder lies in the report folder: readable by all like it, whatever the umask.
    make_folders(dir, 0755);
}

void copy_with_metadata(const std::string &src, const std::string &dest)
{
    Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0)
        fail("cannot open library", src);
    struct stat st;
    if (::fstat(in.fd, &st) != 0)
        fail("cannot read status of", src);
    // A directory is refused before any destination file is created.
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        fail("cannot copy", src);
    }
    // Created new under a name beside `dest` that nobody can foresee, never through a link.
    TempFile out(dest, 0600);
    char buf[65536];
    for (;;) {
        // A read interrupted by a signal is retried; each short read is written as it is, until
        // read returns 0.
        ssize_t n = ::read(in.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail("cannot read", src);
        if (n == 0)
            break;
        out.write(buf, static_cast<size_t>(n));
    }
    // The times come from the fstat taken before copying, and the mask 07777 keeps the setuid,
    // setgid and sticky bits along with the permissions.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    // The metadata is set on the temporary copy through its descriptor, so dest appears with the
    // source's mode and times already in place.
    if (::fchmod(out.fd(), st.st_mode & 07777) != 0 || ::futimens(out.fd(), times) != 0)
        fail("cannot set metadata of", out.path());
    out.commit(false);
}

} // namespace waypost::content_verdict
