#include "waypost/core/private_lock.hpp"

#include "waypost/core/errors.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace waypost {

namespace {

// The lock file `name` of the folder `dir` (AT_FDCWD: a path), opened (created 0600 when missing)
// without following a link at its name; a FIFO there must not block the open. Refuses, with EPERM,
// anything but a regular file of this account that group and others cannot open. `path` names it
// in errors.
int open_private(int dir, const std::string &name, const std::string &path)
{
    int fd =
        ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        throw_os_error("cannot open the lock file", path);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        throw_os_error("cannot open the lock file", path);
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        ::close(fd);
        errno = EPERM;
        throw_os_error("refused: the lock file is not a file only this account can open", path);
    }
    return fd;
}

// flock with `how`; false when LOCK_NB was asked and another holds it.
bool lock(int fd, int how, const std::string &path)
{
    while (::flock(fd, how) != 0) {
        if (errno == EINTR)
            continue;
        int err = errno;
        if (err == EWOULDBLOCK && (how & LOCK_NB))
            return false;
        ::close(fd);
        errno = err;
        throw_os_error("cannot lock", path);
    }
    return true;
}

std::string content_of(int fd)
{
    std::string text;
    char buf[512];
    off_t at = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || text.size() > 4096)
            break;
        text.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return text;
}

} // namespace

PrivateLock PrivateLock::wait(const std::string &path) { return wait(AT_FDCWD, path, path); }

PrivateLock PrivateLock::wait(int dir, const std::string &name, const std::string &shown)
{
    int fd = open_private(dir, name, shown);
    lock(fd, LOCK_EX, shown);
    return PrivateLock(fd);
}

std::optional<PrivateLock> PrivateLock::try_take(const std::string &path, std::string *holder)
{
    int fd = open_private(AT_FDCWD, path, path);
    if (lock(fd, LOCK_EX | LOCK_NB, path))
        return PrivateLock(fd);
    if (holder)
        *holder = content_of(fd);
    ::close(fd);
    return std::nullopt;
}

PrivateLock::~PrivateLock()
{
    // Closing the descriptor releases the lock.
    if (fd_ >= 0)
        ::close(fd_);
}

PrivateLock::PrivateLock(PrivateLock &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

void PrivateLock::describe(const std::string &text)
{
    // Best effort: the text only helps a person; the lock holds whatever it says.
    if (::ftruncate(fd_, 0) == 0)
        (void)!::pwrite(fd_, text.data(), text.size(), 0);
}

int PrivateLock::release() noexcept
{
    int fd = fd_;
    fd_ = -1;
    return fd;
}

} // namespace waypost
