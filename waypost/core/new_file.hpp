// Files the check writes, made so that nothing another account planted can change where the bytes
// go: every file is created new (O_CREAT|O_EXCL|O_NOFOLLOW, so a link or a file already at the name
// is never written through) and gets exactly the mode asked for, whatever the umask. A file that
// replaces another is written under a temporary name beside it and renamed over it when complete.
#pragma once

#include <sys/types.h>

#include <string>

namespace waypost {

// Six letters and digits drawn from the kernel's random source: a part of a name that nobody can
// foresee. Throws OsError when none can be drawn.
std::string random_suffix();

// Creates `path` new for writing (plus O_APPEND when `append`) with exactly `mode`; returns the
// descriptor (close-on-exec). Throws OsError naming `path` (EEXIST for anything already there,
// a link included).
int create_new_file(const std::string &path, mode_t mode, bool append = false);

// Opens `path` for appending without following a link: created new with exactly `mode` when
// nothing is there; otherwise only a regular file of this account's own, with one name and that
// nobody else can write, is taken. Throws OsError naming `path`.
int open_own_for_append(const std::string &path, mode_t mode);

// Creates a temporary file in the folder the descriptor `dir` names (AT_FDCWD: the current one)
// under `prefix` followed by letters nobody can foresee, new (O_CREAT|O_EXCL|O_NOFOLLOW) with
// exactly `mode`. Returns the descriptor and puts the name (relative to `dir`) into `name`.
// Throws OsError naming `beside`, the file it is meant to replace.
int create_temp_at(int dir, const std::string &prefix, mode_t mode, std::string &name,
                   const std::string &beside);

// Creates every missing folder of `path` with exactly `mode` (folders already there are left as
// they are). Throws OsError naming the folder that could not be made.
void make_folders(const std::string &path, mode_t mode);

// A temporary file beside `target` under a name nobody can foresee, created new with exactly
// `mode`. commit() renames it over the target; a TempFile that is not committed removes its file.
// Given a folder descriptor `dir`, the target is the entry `name` of that folder, and the
// temporary file is made, renamed and removed relative to it (`shown` names the target in
// errors); given a path, relative to the current folder.
class TempFile {
public:
    TempFile(std::string target, mode_t mode);
    TempFile(int dir, std::string name, mode_t mode, std::string shown);
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    ~TempFile();

    int fd() const { return fd_; }
    const std::string &path() const { return path_; }
    // Writes all of `bytes`; throws OsError naming the target.
    void write(const char *bytes, size_t size);
    void write(const std::string &bytes) { write(bytes.data(), bytes.size()); }
    // Flushes to disk when `sync`, closes and renames over the target; throws OsError naming it.
    void commit(bool sync = true);

private:
    [[noreturn]] void fail(const std::string &what);
    int dir_;
    std::string target_;
    std::string shown_;
    std::string path_;
    int fd_ = -1;
    bool committed_ = false;
};

// Replaces `path` with `content` in one step through a TempFile of `mode`.
void replace_file(const std::string &path, const std::string &content, mode_t mode);

// Replaces the entry `name` of the folder descriptor `dir` the same way (`shown` names it in
// errors).
void replace_file_at(int dir, const std::string &name, const std::string &content, mode_t mode,
                     const std::string &shown);

} // namespace waypost
