// File-system steps the run-time services share: existence as the checks test it, directory chains
// created the way the result directory is created, and whole-file reads and writes. No Python.
#pragma once

#include <string>

namespace waypost::run_files {

// True when something (file, directory, anything a symlink resolves to) exists at `path`.
bool path_exists(const std::string &path);

// Creates `path` and every missing parent with the default permissions of new directories
// (0777 less the umask). Throws OsError naming the component that could not be made.
void make_dirs(const std::string &path);

// The whole content of a file. Throws OsError naming the file.
std::string read_file(const std::string &path);

// Replaces `path` with `content` in one step: written to a temporary file beside it and renamed
// over it, so a failed write never leaves a half-written file behind. The new file gets the
// default permissions of new files (0666 less the umask). Throws OsError naming `path`.
void write_file_replacing(const std::string &path, const std::string &content);

} // namespace waypost::run_files
