// The few error types that pure C++ code throws. Each C library we call has one check function that
// turns its error convention into one of these; the bindings map them to Python exceptions in one
// place (pyglue.hpp: register_error_mapping).
#pragma once

#include <stdexcept>
#include <string>

namespace waypost {

// A failed system call on a path; errno is kept so Python can pick FileNotFoundError & co.
class OsError : public std::runtime_error {
public:
    OsError(int err, std::string path, const std::string &what)
        : std::runtime_error(what), err_(err), path_(std::move(path)) {}
    int err() const noexcept { return err_; }
    const std::string &path() const noexcept { return path_; }

private:
    int err_;
    std::string path_;
};

// A path refused for what another account could change on it (checked_folder.hpp): EPERM, the
// path of the entry at fault, and what() the whole sentence, which the error keeps as its text.
class PathRefused : public OsError {
public:
    using OsError::OsError;
};

// Throws OsError for the current errno: "<what>: <path>: <strerror>".
[[noreturn]] void throw_os_error(const std::string &what, const std::string &path);

// An SQLite failure: result code and the text of sqlite3_errmsg.
class SqlError : public std::runtime_error {
public:
    SqlError(int code, const std::string &what) : std::runtime_error(what), code_(code) {}
    int code() const noexcept { return code_; }

private:
    int code_;
};

// A libelf failure, with elf_errmsg's text.
class ElfError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A libapt-pkg failure, with every message that was queued on its error stack.
class AptError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace waypost
