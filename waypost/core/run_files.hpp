// File-system steps the run-time services share: existence as the checks test it, directory chains
// created the way the result directory is created, and whole-file reads and writes. No Python.
#pragma once

#include <sys/types.h>

#include <string>

namespace waypost::run_files {

// True when something (file, directory, anything a symlink resolves to) exists at `path`.
bool path_exists(const std::string &path);

// Modes of what a run writes, whatever the umask: the result folder and its files are the running
// account's alone; the report folder and its files are read by the desktop's user.
constexpr mode_t PRIVATE_FOLDER = 0700, PRIVATE_FILE = 0600;
constexpr mode_t SHARED_FOLDER = 0755, SHARED_FILE = 0644;

// Creates `path` and every missing parent with exactly `mode` (folders already there are left as
// they are). Throws OsError naming the component that could not be made.
void make_dirs(const std::string &path, mode_t mode);

// The whole content of a file. Throws OsError naming the file.
std::string read_file(const std::string &path);

// Replaces `path` with `content` in one step: written to a temporary file beside it and renamed
// over it, so a failed write never leaves a half-written file behind. The temporary file is created
// new (never through a link) with exactly `mode`. Throws OsError naming `path`.
void write_file_replacing(const std::string &path, const std::string &content, mode_t mode);

} // namespace waypost::run_files
