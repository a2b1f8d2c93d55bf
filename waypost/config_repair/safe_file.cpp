/*
 * Implements the checked writes on raw descriptors. Target's constructor walks the path one folder
 * at a time from "/" with open_folder, keeps an O_PATH descriptor of the last folder, and notes
 * whether a regular file lies at the last name. replace, keep_copy and set_mode then reach the
 * file only through that descriptor and openat, so they act in the folder that was checked. Fd
 * owns each short-lived descriptor so that a throw closes it. The free functions validate the
 * database's text fields before any path is opened.
 */
#include "waypost/config_repair/safe_file.hpp"

#include "waypost/core/errors.hpp"
#include "waypost/core/new_file.hpp"


#include <cerrno>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace waypost::config_repair {

namespace {

// Counts the links followed in one open_folder walk; past this number the path is refused.
constexpr int MAX_LINKS = 40; // as the kernel's own limit on links in one lookup

// Owns one descriptor and closes it on destruction or reset; -1 means none is held. It cannot be
// copied, so a descriptor is never closed twice.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Splits on "/" and drops empty parts: "/etc//app/" gives ["etc", "app"], and "" gives nothing.
// "." and ".." are kept for open_folder to handle.
std::vector<std::string> parts_of(std::string_view path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > start)
            parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// A link may be followed when root owns it and nobody else can change the folder it lies in.
bool trusted_link(int dir, const struct stat &link)
{
    struct stat st {};
    if (::fstat(dir, &st) != 0)
        return false;
    // Both tests are needed: a root-owned link in a folder that others can write could be swapped
    // for one of theirs. The 022 bits are group and other write.
    return link.st_uid == 0 && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

std::string read_link(int dir, const std::string &name, const std::string &path)
{
    // readlinkat does not say whether it truncated, so a result that fills the buffer is read
    // again with twice the room (256, 512, ...) until it fits.
    std::vector<char> buf(256);
    for (;;) {
        ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
        if (n < 0)
            throw_os_error("cannot read the link on the way to", path);
        if (static_cast<size_t>(n) < buf.size())
            return std::string(buf.data(), static_cast<size_t>(n));
        buf.resize(buf.size() * 2);
    }
}

// Opens the folder that holds the last part of `path`, following only trusted links. Returns -1
// with `missing_errno` set when a folder on the way does not exist.
int open_folder(const std::string &path, const std::vector<std::string> &folders, int &missing_errno)
{
    Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        throw_os_error("cannot open", "/");
    // A deque, because a link's target parts are pushed in front of the parts still to walk.
    std::deque<std::string> todo(folders.begin(), folders.end());
    int links = 0;
    while (!todo.empty()) {
        std::string part = std::move(todo.front());
        todo.pop_front();
        if (part == ".")
            continue;
        struct stat st {};
        // ".." is not looked at; it is opened directly and reaches the parent of the folder held.
        if (part != ".." && ::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                missing_errno = ENOENT;
                return -1;
            }
            throw_os_error("cannot look at a folder of", path);
        }
        if (part != ".." && S_ISLNK(st.st_mode)) {
            if (!trusted_link(dir.get(), st))
                throw Refused(path, "a symbolic link on the way (" + part +
                                        ") that is not root's own in a folder only root can write");
            if (++links > MAX_LINKS)
                throw Refused(path, "too many symbolic links on the way");
            std::string target = read_link(dir.get(), part, path);
            std::vector<std::string> more = parts_of(target);
            todo.insert(todo.begin(), more.begin(), more.end());
            // An absolute target restarts the walk at "/"; a relative one continues from the
            // folder that holds the link.
            if (!target.empty() && target[0] == '/') {
                dir.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (dir.get() < 0)
                    throw_os_error("cannot open", "/");
            }
            continue;
        }
        // Nothing can lie below a non-folder, so it is reported as missing with ENOTDIR, as an
        // open would report it.
        if (part != ".." && !S_ISDIR(st.st_mode)) {
            missing_errno = ENOTDIR;
            return -1;
        }
        // O_NOFOLLOW: a folder swapped for a link since the look above is not entered.
        int next = ::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            throw_os_error("cannot open a folder of", path);
        dir.reset(next);
    }
    return dir.release();
}

void write_all(int fd, const std::string &bytes, const std::string &path)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw_os_error("cannot write", path);
        }
        done += static_cast<size_t>(n);
    }
}

} // namespace

std::optional<unsigned> parse_mode(std::string_view text)
{
    if (text.empty() || text.size() > 12)
        return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '7')
            return std::nullopt;
        // Leading zeros are accepted: "0644" and "644" both give 6*64 + 4*8 + 4 = 420.
        value = value * 8 + static_cast<unsigned>(c - '0');
    }
    if (value > 07777)
        return std::nullopt;
    return value;
}

bool valid_package_name(std::string_view name)
{
    // Examples: "libfoo1:amd64" and "g++" are valid; "a" is too short, "Foo" has a capital, "pkg:"
    // has an empty architecture, and "ab:c:d" has a colon in its architecture.
    auto lower_alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    size_t colon = name.find(':');
    std::string_view pkg = name.substr(0, colon);
    if (pkg.size() < 2 || !lower_alnum(pkg[0]))
        return false;
    for (char c : pkg)
        if (!lower_alnum(c) && c != '+' && c != '-' && c != '.')
            return false;
    if (colon == std::string_view::npos)
        return true;
    std::string_view arch = name.substr(colon + 1);
    if (arch.empty() || !lower_alnum(arch[0]))
        return false;
    for (char c : arch)
        if (!lower_alnum(c) && c != '-')
            return false;
    return true;
}

bool normalised_absolute(std::string_view path)
{
    // "/" is too short and "/etc/" ends in "/"; the loop below then refuses "/etc//a", "/etc/./a"
    // and "/etc/../a" by their parts.
    if (path.size() < 2 || path[0] != '/' || path.back() == '/')
        return false;
    if (path.find('\0') != std::string_view::npos)
        return false;
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        start = end + 1;
    }
    return true;
}

std::string recorded_digest(std::string_view check_sum)
{
    // A 33-character field that starts with "\" is a 32-character digest plus the escape mark; any
    // other field is returned as it is.
    if (check_sum.size() == 33 && check_sum[0] == '\\')
        check_sum.remove_prefix(1);
    return std::string(check_sum);
}

Target::Target(const std::string &path) : path_(path)
{
    if (!normalised_absolute(path))
        throw Refused(path, "not an absolute, normalised path");
    std::vector<std::string> parts = parts_of(path);
    name_ = parts.back();
    parts.pop_back();
    // On a missing folder, dir_ stays -1 and dir_errno_ holds ENOENT or ENOTDIR; exists_ stays
    // false.
    dir_ = open_folder(path, parts, dir_errno_);
    if (dir_ < 0)
        return;
    struct stat st {};
    if (::fstatat(dir_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            int err = errno;
            ::close(dir_);
            dir_ = -1;
            throw OsError(err, path, "cannot look at " + path);
        }
        return;
    }
    // A constructor that throws runs no destructor, so dir_ is closed by hand before each throw.
    if (S_ISLNK(st.st_mode)) {
        ::close(dir_);
        dir_ = -1;
        throw Refused(path, "a symbolic link");
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(dir_);
        dir_ = -1;
        throw Refused(path, "not a regular file");
    }
    // A missing last name leaves exists_ false with the folder still held, so replace can create
    // the file.
    exists_ = true;
}

Target::~Target()
{
    if (dir_ >= 0)
        ::close(dir_);
}

void Target::replace(const std::string &bytes, unsigned mode)
{
    if (dir_ < 0)
        throw OsError(dir_errno_, path_, "no folder to write " + path_ + " in");
    // Owner and group of the file being replaced; a new file is the running account's.
    struct stat old {};
    bool had_old = false;
    // Looked at again here, since the file may have changed after the constructor looked.
    if (::fstatat(dir_, name_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(old.st_mode))
            throw Refused(path_, S_ISLNK(old.st_mode) ? "a symbolic link" : "not a regular file");
        had_old = true;
    } else if (errno != ENOENT) {
        throw_os_error("cannot look at", path_);
    }
    std::string tmp;
    // The temporary file lies in the target's own folder, so the rename below stays on one file
    // system; its name goes to tmp, and it starts readable by the owner only.
    Fd fd(create_temp_at(dir_, ".waypost-", 0600, tmp, path_));
    try {
        write_all(fd.get(), bytes, path_);
        // Owner first: a change of owner clears the set-id bits that the mode may carry.
        if (had_old && ::fchown(fd.get(), old.st_uid, old.st_gid) != 0)
            throw_os_error("cannot give the owner of the old file to the new", path_);
        // Applied after the owner change, so set-id bits in `mode` survive it.
        if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0)
            throw_os_error("cannot set the mode of", path_);
        // The content reaches the disk before the rename makes it visible.
        if (::fsync(fd.get()) != 0)
            throw_os_error("cannot write", path_);
        // Released first so that Fd does not close it again, while close's own error is still
        // checked.
        if (::close(fd.release()) != 0)
            throw_os_error("cannot write", path_);
        // A rename within one folder replaces the old name atomically: a reader sees either the
        // old file or the new one.
        if (::renameat(dir_, tmp.c_str(), dir_, name_.c_str()) != 0)
            throw_os_error("cannot put the new file in place of", path_);
    } catch (...) {
        ::unlinkat(dir_, tmp.c_str(), 0);
        throw;
    }
}

std::string Target::keep_copy(const std::string &root, const std::vector<std::string> &under,
                              std::string &owner_mode) const
{
    if (dir_ < 0 || !exists_)
        throw OsError(ENOENT, path_, "nothing to keep of " + path_);
    // O_NONBLOCK keeps the open from waiting on a FIFO found at the name; the fstat below then
    // refuses it.
    Fd src(::openat(dir_, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (src.get() < 0)
        throw_os_error("cannot open", path_);
    struct stat st {};
    if (::fstat(src.get(), &st) != 0)
        throw_os_error("cannot look at", path_);
    if (!S_ISREG(st.st_mode))
        throw Refused(path_, "not a regular file");

    std::vector<std::string> folders = under;
    std::vector<std::string> own = parts_of(path_);
    // Example: root R, under {"repair-backup", STAMP} and the path /etc/app/app.conf give the
    // folders repair-backup, STAMP, etc and app, so the copy is
    // R/repair-backup/STAMP/etc/app/app.conf.
    folders.insert(folders.end(), own.begin(), own.end() - 1);
    Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        throw_os_error("cannot open", root);
    std::string copy = root;
    for (const auto &part : folders) {
        copy += "/" + part;
        // An existing folder is used as it is; O_NOFOLLOW on the open below refuses a link put
        // there instead.
        if (::mkdirat(dir.get(), part.c_str(), 0700) != 0 && errno != EEXIST)
            throw_os_error("cannot create", copy);
        int next = ::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            throw_os_error("cannot open", copy);
        dir.reset(next);
    }
    Fd out;
    std::string name = name_;
    // O_EXCL never opens an existing name. With app.conf taken, the next try is app.conf.1, then
    // app.conf.2, and so on up to app.conf.1000, after which creation fails.
    for (int n = 1; out.get() < 0; ++n) {
        out.reset(::openat(dir.get(), name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (out.get() < 0 && (errno != EEXIST || n > 1000))
            throw_os_error("cannot create", copy + "/" + name);
        if (out.get() < 0)
            name = name_ + "." + std::to_string(n);
    }
    copy += "/" + name;
    try {
        std::vector<char> buf(65536);
        for (;;) {
            ssize_t n = ::read(src.get(), buf.data(), buf.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw_os_error("cannot read", path_);
            if (n == 0)
                break;
            write_all(out.get(), std::string(buf.data(), static_cast<size_t>(n)), copy);
        }
        // The mode is masked with 0777 and set after the owner, so the copy never carries set-id
        // or sticky bits.
        if (::fchown(out.get(), st.st_uid, st.st_gid) != 0 ||
            ::fchmod(out.get(), st.st_mode & 0777) != 0 || ::fsync(out.get()) != 0 ||
            ::close(out.release()) != 0)
            throw_os_error("cannot write", copy);
    } catch (...) {
        ::unlinkat(dir.get(), name.c_str(), 0);
        throw;
    }
    char mode[16];
    // The report keeps the original's set-id bits: st_mode 0104755 prints as "4755".
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    owner_mode = "owner " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) +
                 ", mode " + mode;
    return copy;
}

void Target::set_mode(unsigned mode)
{
    if (dir_ < 0)
        throw OsError(dir_errno_, path_, "no folder holds " + path_);
    // O_PATH with O_NOFOLLOW opens a link itself rather than its target, so the fstat below sees
    // the link and refuses it.
    Fd fd(::openat(dir_, name_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        throw_os_error("cannot open", path_);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw_os_error("cannot look at", path_);
    if (!S_ISREG(st.st_mode))
        throw Refused(path_, S_ISLNK(st.st_mode) ? "a symbolic link" : "not a regular file");
    // A descriptor opened with O_PATH takes no fchmod; its /proc name reaches the same inode.
    std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
    // This needs /proc mounted; without it, chmod fails and raises.
    if (::chmod(proc.c_str(), static_cast<mode_t>(mode)) != 0)
        throw_os_error("cannot set the mode of", path_);
}

} // namespace waypost::config_repair
