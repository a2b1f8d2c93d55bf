/*
 * Thin POSIX wrappers for the run-time services: existence through stat, folder chains and
 * replacing writes handed to make_folders and replace_file, and whole-file reads that loop over 64
 * KiB reads until end of file.
 */
#include "waypost/core/run_files.hpp"

#include "waypost/core/errors.hpp"
#include "waypost/core/new_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace waypost::run_files {

bool path_exists(const std::string &path)
{
    struct stat st {};
    // stat follows symlinks, so a dangling link counts as absent.
    return ::stat(path.c_str(), &st) == 0;
}

void make_dirs(const std::string &path, mode_t mode) { make_folders(path, mode); }

std::string read_file(const std::string &path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw_os_error("cannot open", path);
    std::string content;
    std::vector<char> buf(65536);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            // A read cut short by a signal is retried.
            if (errno == EINTR)
                continue;
            // close may overwrite errno, so it is saved and put back and throw_os_error sees the
            // read's failure.
            int err = errno;
            ::close(fd);
            errno = err;
            throw_os_error("cannot read", path);
        }
        // A zero-byte read is end of file; an empty file gives an empty string.
        if (n == 0)
            break;
        content.append(buf.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    return content;
}

void write_file_replacing(const std::string &path, const std::string &content, mode_t mode)
{
    replace_file(path, content, mode);
}

} // namespace waypost::run_files
