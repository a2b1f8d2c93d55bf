/*
 * Creates files new with O_CREAT|O_EXCL|O_NOFOLLOW, then sets the exact mode with fchmod, because
 * open's mode is reduced by the umask. TempFile builds on create_temp_at: write fills a randomly
 * named file beside the target, commit fsyncs, closes and renames it over the target, and the
 * destructor removes an uncommitted file. replace_file and replace_file_at run that sequence in
 * one call. open_own_for_append reuses an existing file only after checking its owner, link count
 * and mode. make_folders creates parents recursively.
 */
#include "waypost/core/new_file.hpp"

#include "waypost/core/errors.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace waypost {

namespace {

constexpr int NEW_FILE = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// The mode exactly, on a file this process just created (the umask only ever took bits away).
void set_mode(int fd, mode_t mode, const std::string &path)
{
    // On failure, the half-made file is closed and removed, and errno is restored so the error
    // reports the fchmod cause.
    if (::fchmod(fd, mode) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        errno = err;
        throw_os_error("cannot set the mode of", path);
    }
}

bool is_dir(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

std::string random_suffix()
{
    static const char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char raw[6];
    // A short draw counts as a failure, the same as an error.
    if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw))
        throw_os_error("cannot draw a temporary name", "getrandom");
    std::string out;
    for (unsigned char c : raw)
        out += LETTERS[c % (sizeof LETTERS - 1)];
    return out;
}

int create_new_file(const std::string &path, mode_t mode, bool append)
{
    int fd = ::open(path.c_str(), NEW_FILE | (append ? O_APPEND : 0), mode);
    if (fd < 0)
        throw_os_error("cannot create", path);
    set_mode(fd, mode, path);
    return fd;
}

int open_own_for_append(const std::string &path, mode_t mode)
{
    int fd = ::open(path.c_str(), NEW_FILE | O_APPEND, mode);
    if (fd >= 0) {
        set_mode(fd, mode, path);
        return fd;
    }
    // Only "already there" goes on to reopen the file; any other error throws.
    if (errno != EEXIST)
        throw_os_error("cannot create", path);
    // O_NONBLOCK keeps a FIFO at the name from blocking the open; it is cleared again once the
    // file has passed the checks.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw_os_error("cannot open", path);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        throw_os_error("cannot open", path);
    }
    // The file must be a regular file owned by the effective user, with one link and no group or
    // other write bit.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 ||
        (st.st_mode & (S_IWGRP | S_IWOTH))) {
        ::close(fd);
        errno = EPERM;
        throw_os_error("not a file of this account's own", path);
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

void make_folders(const std::string &path, mode_t mode)
{
    std::string trimmed = path;
    // "/a/b/" becomes "/a/b", while "/" is kept as it is.
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    // Parents first; a folder that appears meanwhile is fine.
    auto slash = trimmed.rfind('/');
    // slash > 0 stops recursion at the root: "/a" has no parent to make.
    if (slash != std::string::npos && slash > 0) {
        std::string head = trimmed.substr(0, slash);
        struct stat st {};
        if (::stat(head.c_str(), &st) != 0)
            make_folders(head, mode);
    }
    if (::mkdir(trimmed.c_str(), mode) != 0) {
        int err = errno;
        // EEXIST is accepted only when a directory is there; a file at the name throws.
        if (err == EEXIST && is_dir(trimmed))
            return;
        errno = err;
        throw_os_error("cannot create directory", trimmed);
    }
    // The folder is new and this account's: its mode is set through a descriptor of it, so a
    // folder swapped in meanwhile is not the one changed.
    int fd = ::open(trimmed.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || ::fchmod(fd, mode) != 0) {
        int err = errno;
        if (fd >= 0)
            ::close(fd);
        errno = err;
        throw_os_error("cannot set the mode of", trimmed);
    }
    ::close(fd);
}

int create_temp_at(int dir, const std::string &prefix, mode_t mode, std::string &name,
                   const std::string &beside)
{
    // A name clash retries with fresh letters; the clash after attempt 100 throws.
    for (int attempt = 0;; ++attempt) {
        name = prefix + random_suffix();
        int fd = ::openat(dir, name.c_str(), NEW_FILE, mode);
        if (fd >= 0) {
            if (::fchmod(fd, mode) != 0) {
                int err = errno;
                ::close(fd);
                ::unlinkat(dir, name.c_str(), 0);
                errno = err;
                throw_os_error("cannot set the mode of a temporary file beside", beside);
            }
            return fd;
        }
        if (errno != EEXIST || attempt >= 100)
            throw_os_error("cannot create a temporary file beside", beside);
    }
}

TempFile::TempFile(std::string target, mode_t mode)
    : dir_(AT_FDCWD), target_(std::move(target)), shown_(target_)
{
    const size_t slash = target_.rfind('/');
    // For "/srv/out.txt" the prefix is "/srv/.out.txt.", and for "out.txt" it is ".out.txt.", each
    // followed by six random characters.
    const std::string dir = slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
    const std::string base = target_.substr(slash == std::string::npos ? 0 : slash + 1);
    fd_ = create_temp_at(dir_, dir + "." + base + ".", mode, path_, shown_);
}

TempFile::TempFile(int dir, std::string name, mode_t mode, std::string shown)
    : dir_(dir), target_(std::move(name)), shown_(std::move(shown))
{
    fd_ = create_temp_at(dir_, "." + target_ + ".", mode, path_, shown_);
}

TempFile::~TempFile()
{
    if (fd_ >= 0)
        ::close(fd_);
    // Runs after a failed write or rename, because fail never sets committed_.
    if (!committed_)
        ::unlinkat(dir_, path_.c_str(), 0);
}

void TempFile::fail(const std::string &what)
{
    // errno is saved before close, which may change it, so the thrown error shows the original
    // cause.
    int err = errno;
    if (fd_ >= 0)
        ::close(fd_);
    // Marks the descriptor closed so the destructor does not close it a second time.
    fd_ = -1;
    errno = err;
    throw_os_error(what, shown_);
}

void TempFile::write(const char *bytes, size_t size)
{
    for (size_t done = 0; done < size;) {
        ssize_t n = ::write(fd_, bytes + done, size - done);
        if (n < 0) {
            // A write cut short by a signal is retried; a short write continues from where it
            // stopped.
            if (errno == EINTR)
                continue;
            fail("cannot write");
        }
        done += static_cast<size_t>(n);
    }
}

void TempFile::commit(bool sync)
{
    // Syncing before the rename means the name never points at contents that are not yet on disk.
    if (sync && ::fsync(fd_) != 0)
        fail("cannot write");
    int rc = ::close(fd_);
    // fd_ is cleared before rc is checked, so fail and the destructor never close the descriptor
    // again.
    fd_ = -1;
    if (rc != 0)
        fail("cannot write");
    // Both names are relative to the same dir_, so the rename stays within the one folder.
    if (::renameat(dir_, path_.c_str(), dir_, target_.c_str()) != 0)
        fail("cannot replace");
    committed_ = true;
}

void replace_file(const std::string &path, const std::string &content, mode_t mode)
{
    TempFile file(path, mode);
    file.write(content);
    file.commit();
}

void replace_file_at(int dir, const std::string &name, const std::string &content, mode_t mode,
                     const std::string &shown)
{
    TempFile file(dir, name, mode, shown);
    file.write(content);
    file.commit();
}

} // namespace waypost
