#include "waypost/core/private_lock.hpp"

#include "waypost/core/errors.hpp"

#include <fcntl.h>
#include <poll.h>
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

// flock with `how`; false when LOCK_NB was asked and another holds it. The caller owns `fd`,
// also when this throws.
bool lock(int fd, int how, const std::string &path)
{
    while (::flock(fd, how) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK && (how & LOCK_NB))
            return false;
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

PrivateLock PrivateLock::wait(const std::string &path, const std::function<void()> &checkpoint)
{
    return wait(AT_FDCWD, path, path, checkpoint);
}

PrivateLock PrivateLock::wait(int dir, const std::string &name, const std::string &shown,
                              const std::function<void()> &checkpoint)
{
    // Owned from the open on, so that a failure or the checkpoint's exception closes it.
    PrivateLock held(open_private(dir, name, shown));
    if (!checkpoint) {
        lock(held.fd_, LOCK_EX, shown);
        return held;
    }
    // A blocking flock would wake for a signal only when the signal comes to this thread, and
    // then only to be retried: the lock is tried in slices instead, the checkpoint between.
    while (!lock(held.fd_, LOCK_EX | LOCK_NB, shown)) {
        checkpoint();
        ::poll(nullptr, 0, LOCK_WAIT_SLICE_MS);
    }
    return held;
}

std::optional<PrivateLock> PrivateLock::try_take(const std::string &path, std::string *holder)
{
    PrivateLock held(open_private(AT_FDCWD, path, path));
    if (lock(held.fd_, LOCK_EX | LOCK_NB, path))
        return held;
    if (holder)
        *holder = content_of(held.fd_);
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
