// Turning what `ldd FILE` printed into the list of the file's direct libraries that the checks
// record: resolved paths made absolute against the file's folder and normalised, kept only when
// their file name is a DT_NEEDED entry of the file, plus every library ldd could not find.
// Memoising and running ldd are the callers' business; this is text arithmetic only.
#pragma once

#include "waypost/core/text.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace waypost::ldd {

using waypost::py_basename;
using waypost::py_dirname;
using waypost::py_normpath;

// The library path of one stripped resolved line ("name => path (0xADDR)" or "path (0xADDR)").
// A path holding blanks is kept whole. Lines of another shape give their second-to-last
// blank-separated field; fewer than two fields throw std::out_of_range.
std::string resolved_path(std::string_view line);

// `path` as ldd printed it, made absolute against `cwd` (the ELF file's folder) and normalised:
// a bare name or "./x" is taken in `cwd`, "../x" in the folder above it.
std::string absolute_library_path(std::string path, const std::string &cwd);

// The list for one ldd run that ended with status 0. `out` is ldd's standard output (valid UTF-8).
// `needed` are the DT_NEEDED names of `elf_file`. `package_files` gives the file list of the
// package whose own copy may stand in for a missing library; it is asked only when a "not found"
// line with "=>" occurs, and is empty when no package was given.
std::vector<std::string>
direct_libraries(const std::string &elf_file, std::string_view out,
                 const std::vector<std::string> &needed,
                 const std::function<std::optional<std::vector<std::string>>()> &package_files);

} // namespace waypost::ldd
