#include "waypost/core/checked_folder.hpp"

#include "waypost/core/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <optional>
#include <vector>

namespace waypost {

namespace {

// As the kernel's own limit on links met in one lookup.
constexpr int LINK_LIMIT = 40;

struct Folder {
    UniqueFd fd;
    std::string shown; // the path it was reached by, for messages
};

std::string child_path(const std::string &parent, const std::string &name)
{
    return parent == "/" ? "/" + name : parent + "/" + name;
}

// Puts the components of `path` in front of `todo`, in order; empty ones and "." are dropped.
void push_components(std::deque<std::string> &todo, const std::string &path)
{
    std::vector<std::string> parts;
    for (auto &part : split(path, "/"))
        if (!part.empty() && part != ".")
            parts.push_back(std::move(part));
    todo.insert(todo.begin(), parts.begin(), parts.end());
}

std::string owner_text(const struct stat &st)
{
    return "of another account's (uid " + std::to_string(st.st_uid) + ")";
}

bool owned_here(const struct stat &st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

// What another account could change about this link or folder, or "" (also for anything else,
// which the walk meets as no folder).
std::string refusal_of(const struct stat &st)
{
    if (S_ISLNK(st.st_mode))
        return owned_here(st) ? "" : "a link " + owner_text(st);
    if (!S_ISDIR(st.st_mode))
        return "";
    if (!owned_here(st))
        return "a folder " + owner_text(st);
    // In a sticky folder only an entry's owner (or root) may rename or remove it.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string("a folder others can write (mode ") + mode + ")";
    }
    return "";
}

[[noreturn]] void refuse(const std::string &entry, const std::string &target,
                         const std::string &reason)
{
    std::string where = entry == target ? entry : entry + ", on the way to " + target + ",";
    throw PathRefused(EPERM, entry, "refused: " + where + " is " + reason);
}

struct stat stat_of(int fd, const std::string &shown)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw_os_error("cannot read", shown);
    return st;
}

std::string link_text(int fd, const std::string &shown)
{
    std::vector<char> buf(4096);
    for (;;) {
        ssize_t n = ::readlinkat(fd, "", buf.data(), buf.size());
        if (n < 0)
            throw_os_error("cannot read the link", shown);
        if (static_cast<size_t>(n) < buf.size())
            return std::string(buf.data(), static_cast<size_t>(n));
        buf.resize(buf.size() * 2);
    }
}

// The entry `name` of `parent`, made first as a folder of `create_mode` when missing and
// `create_mode` is given; nothing when it is missing otherwise.
std::optional<UniqueFd> open_entry(const Folder &parent, const std::string &name,
                                   const std::string &shown, mode_t create_mode)
{
    for (;;) {
        UniqueFd fd(::openat(parent.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() >= 0)
            return fd;
        if (errno != ENOENT)
            throw_os_error("cannot open", shown);
        if (!create_mode)
            return std::nullopt;
        if (::mkdirat(parent.fd.get(), name.c_str(), create_mode) != 0) {
            if (errno == EEXIST)
                continue; // made meanwhile: checked as any folder found there
            throw_os_error("cannot create directory", shown);
        }
        // Ours and new: its mode is set through a descriptor of it, whatever the umask.
        UniqueFd made(::openat(parent.fd.get(), name.c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (made.get() < 0 || ::fchmod(made.get(), create_mode) != 0)
            throw_os_error("cannot set the mode of", shown);
        return made;
    }
}

// The walk both calls share. A missing entry (when nothing is made) ends it with nothing when
// `quiet`, else with ENOENT naming the entry.
std::optional<UniqueFd> walk(const std::string &path, mode_t create_mode, bool quiet)
{
    if (path.empty()) {
        errno = ENOENT;
        throw_os_error("cannot open", path);
    }
    std::deque<std::string> todo;
    push_components(todo, path);
    if (path[0] != '/') {
        std::vector<char> cwd(4096);
        while (!::getcwd(cwd.data(), cwd.size())) {
            if (errno != ERANGE)
                throw_os_error("cannot read the current folder for", path);
            cwd.resize(cwd.size() * 2);
        }
        push_components(todo, cwd.data());
    }
    std::vector<Folder> folders;
    folders.push_back({UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), "/"});
    if (folders.back().fd.get() < 0)
        throw_os_error("cannot open", "/");
    if (std::string why = refusal_of(stat_of(folders.back().fd.get(), "/")); !why.empty())
        refuse("/", path, why);
    int links = 0;
    while (!todo.empty()) {
        std::string name = std::move(todo.front());
        todo.pop_front();
        if (name == "..") {
            // The parent of the folder reached, as the kernel takes "..", also after a link.
            if (folders.size() > 1)
                folders.pop_back();
            continue;
        }
        std::string shown = child_path(folders.back().shown, name);
        // A missing folder with ".." after it is no such folder, as the kernel has it: made, it
        // would be climbed out of again and stand off the path.
        const bool climbed_out = std::find(todo.begin(), todo.end(), "..") != todo.end();
        std::optional<UniqueFd> fd =
            open_entry(folders.back(), name, shown, climbed_out ? 0 : create_mode);
        if (!fd && climbed_out) {
            errno = ENOENT;
            throw_os_error("cannot open", shown);
        }
        if (!fd) {
            if (quiet)
                return std::nullopt;
            errno = ENOENT;
            throw_os_error("cannot open", shown);
        }
        struct stat st = stat_of(fd->get(), shown);
        if (std::string why = refusal_of(st); !why.empty())
            refuse(shown, path, why);
        if (S_ISLNK(st.st_mode)) {
            if (++links > LINK_LIMIT) {
                errno = ELOOP;
                throw_os_error("cannot open", shown);
            }
            std::string target = link_text(fd->get(), shown);
            if (target.empty()) {
                errno = ENOENT;
                throw_os_error("cannot open", shown);
            }
            if (target[0] == '/')
                folders.resize(1);
            push_components(todo, target);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            throw_os_error("cannot open", shown);
        }
        folders.push_back({std::move(*fd), shown});
    }
    return std::move(folders.back().fd);
}

} // namespace

UniqueFd open_checked_folder(const std::string &path, mode_t create_mode)
{
    return std::move(*walk(path, create_mode, false));
}

std::string path_refusal(const std::string &path)
{
    try {
        walk(path, 0, true);
    } catch (const PathRefused &e) {
        return e.what();
    }
    return "";
}

} // namespace waypost
