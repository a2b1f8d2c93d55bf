/*
 * Native file-system helpers with no Python in them: an existence test, a recursive directory
 * maker that tolerates directories appearing meanwhile, a whole-file read, and a replace-by-rename
 * write. Each failure goes to throw_os_error with the path, after errno has been put back to the
 * failing call's value.
 */
#include "waypost/run_files.hpp"

#include "waypost/core/errors.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <vector>

namespace waypost::run_files {

namespace {

// The process's umask, read without changing it (umask(2) can only set it, which would race with
// other threads creating files).
mode_t current_umask()
{
    // Reads the Umask line of the process status file. For "Umask:\t0022" the text after the
    // six-character prefix is parsed in base 8, with stoul skipping the tab, giving 022.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    // Without a readable status file or a Umask line, the common 022 is assumed.
    return 022;
}

bool is_dir(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

bool path_exists(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

void make_dirs(const std::string &path)
{
    // Parents first, as a recursive makedirs does: a parent that appears meanwhile is fine.
    std::string trimmed = path;
    // Trailing slashes are dropped only to find the parent: for "/a/b/" the head is "/a". A slash
    // at index 0 stops the recursion at the root.
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    auto slash = trimmed.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        std::string head = trimmed.substr(0, slash);
        if (!path_exists(head))
            make_dirs(head);
    }
    if (::mkdir(path.c_str(), 0777) != 0) {
        int err = errno;
        // EEXIST is accepted only when a directory is there, so a file in the way still fails.
        if (err == EEXIST && is_dir(path))
            return;
        errno = err;
        throw_os_error("cannot create directory", path);
    }
}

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
            if (errno == EINTR)
                continue;
            int err = errno;
            ::close(fd);
            errno = err;
            throw_os_error("cannot read", path);
        }
        if (n == 0)
            break;
        content.append(buf.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    return content;
}

void write_file_replacing(const std::string &path, const std::string &content)
{
    std::string tmp = path + ".XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0)
        throw_os_error("cannot write", path);
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        errno = err;
        throw_os_error("cannot write", path);
    };
    // mkstemp makes the file 0600; with umask 022 this widens it to 0644, as a newly created file
    // would get.
    if (::fchmod(fd, 0666 & ~current_umask()) != 0)
        fail(errno);
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail(errno);
        }
        done += static_cast<size_t>(n);
    }
    // The data is flushed to disk before the rename, so the name never points at unwritten data.
    if (::fsync(fd) != 0)
        fail(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        errno = err;
        throw_os_error("cannot write", path);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        errno = err;
        throw_os_error("cannot write", path);
    }
}

} // namespace waypost::run_files
