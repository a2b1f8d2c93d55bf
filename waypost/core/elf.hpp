// In-process reading of ELF files with elfutils' libelf: the facts the checks ask of every package
// file (type, DT_NEEDED, SONAME, required and provided dynamic symbols, printable strings, MD5).
// The text forms are the ones the result tables store; see elf.cpp for how they meet nm's output.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace waypost::elf {

// What read_elf should fill in (bit mask); reading only what is asked keeps the hot path cheap.
enum Want : unsigned {
    NEEDED = 1u << 0,
    SONAME = 1u << 1,
    REQUIRED = 1u << 2,
    PROVIDED = 1u << 3,
    ALL = NEEDED | SONAME | REQUIRED | PROVIDED,
};

struct ElfFacts {
    bool is_elf = false;             // the file starts with the ELF magic and libelf accepts it
    std::string type;                // "lib" (shared library), "exe" (executable, PIE included), or
                                     // another text for other ELF kinds / non-ELF files
    std::vector<std::string> needed; // DT_NEEDED names, in dynamic-section order
    std::string soname;              // DT_SONAME, "" when there is none
    std::string required;            // one required (undefined, non-weak) dynamic symbol per line
    std::string provided;            // one provided (defined) dynamic symbol per line
};

// Reads the facts asked for. A file that is not ELF gives is_elf == false and empty facts.
// Names and symbols that are not UTF-8 come with their odd bytes backslash-escaped (text.hpp).
// Throws OsError when the file cannot be opened or read, or is not a regular file.
ElfFacts read_elf(const std::string &path, unsigned want = ALL);

// DT_NEEDED names as the dynamic loader finds them: through the dynamic segment (PT_DYNAMIC) and
// the string table it points to, so a file without a section table (stripped or packed) still
// answers. Empty for a file that is not ELF or has no dynamic segment. Throws OsError / ElfError.
std::vector<std::string> loader_needed(const std::string &path);

// The printable strings of the file, as `strings` (default: 4 or more printable characters) lists
// them, in file order.
std::vector<std::string> printable_strings(const std::string &path);
// The same strings, each handed to `visit` in file order (valid only during the call).
void for_each_printable_string(const std::string &path,
                               const std::function<void(std::string_view)> &visit);

// MD5 of the file's content as 32 lower-case hexadecimal characters (md5sum's first field).
// Throws OsError when the file cannot be read.
std::string md5_hex(const std::string &path);

} // namespace waypost::elf
