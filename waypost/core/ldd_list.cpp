#include "waypost/core/ldd_list.hpp"

#include "waypost/core/elf.hpp"
#include "waypost/core/errors.hpp"
#include "waypost/core/ldd_result.hpp"
#include "waypost/core/text.hpp"

#include <stdexcept>

namespace waypost::ldd {

LddList ldd_list(const std::string &path, const LddOutput &r, std::vector<std::string> needed,
                 const std::function<std::optional<std::vector<std::string>>()> &package_files)
{
    LddList out;
    // Ended by its time limit: a failed trace, said once (the same file would stall it again).
    if (!r.time_out.empty()) {
        out.errors.push_back("ldd: " + path + ": " + r.time_out);
        return out;
    }
    if (r.status != 0)
        return out;
    if (!is_valid_utf8(r.out)) {
        out.memoisable = false;
        out.errors.push_back("ldd: " + path + ": output is not UTF-8");
        return out;
    }
    if (needed.empty() && strip(r.out) != "statically linked") {
        // No section table to read, yet the loader found libraries: ask the dynamic segment.
        try {
            needed = elf::loader_needed(path);
        } catch (const OsError &e) {
            out.errors.push_back(std::string("ldd: ") + e.what());
        } catch (const ElfError &e) {
            out.errors.push_back(std::string("ldd: ") + e.what());
        }
    }
    try {
        out.value = direct_libraries(path, r.out, needed, package_files);
    } catch (const std::out_of_range &) {
        out.memoisable = false;
        out.errors.push_back("ldd: " + path + ": unexpected output line");
    }
    return out;
}

} // namespace waypost::ldd
