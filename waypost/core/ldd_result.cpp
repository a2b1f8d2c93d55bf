/*
 * Turns ldd's printed lines into absolute library paths. The fields helper splits on ASCII blanks.
 * resolved_path cuts one line down to its path, and absolute_library_path anchors that path at the
 * ELF file's folder. direct_libraries runs each line through these, keeps only paths whose
 * basename is among the DT_NEEDED names, and keeps not-found lines as text.
 */
#include "waypost/core/ldd_result.hpp"

#include "waypost/core/text.hpp"

#include <algorithm>
#include <stdexcept>

namespace waypost::ldd {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string> fields(std::string_view s)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_space(s[i]))
            ++i;
        size_t j = i;
        while (j < s.size() && !is_space(s[j]))
            ++j;
        // Runs of blanks produce no empty fields.
        if (j > i)
            out.emplace_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

} // namespace

std::string resolved_path(std::string_view line)
{
    // ldd prints "name => path (0xADDR)" and, for the loader, "path (0xADDR)". Cutting at the
    // arrow and at the last " (" keeps a path that holds blanks whole (a library under
    // "/opt/My App/lib"); splitting at blanks would record a fragment of it.
    std::string_view rest = line;
    if (auto arrow = rest.find(" => "); arrow != std::string_view::npos)
        rest = rest.substr(arrow + 4);
    auto paren = rest.rfind(" (");
    // For example, "libc.so.6 => /lib/libc.so.6 (0x7f00)" gives "/lib/libc.so.6". The check paren
    // > 0 refuses a line that is only " (...)".
    if (!rest.empty() && rest.back() == ')' && paren != std::string_view::npos && paren > 0)
        return strip(rest.substr(0, paren));
    // The fallback splits the whole line, not the part after the arrow: "a b c" gives "b".
    auto f = fields(line);
    if (f.size() < 2)
        throw std::out_of_range("list index out of range");
    return f[f.size() - 2];
}

std::string absolute_library_path(std::string p, const std::string &cwd)
{
    // A bare "libx.so" first becomes "./libx.so".
    if (!starts_with(p, "/") && !starts_with(p, "./") && !starts_with(p, "../"))
        p = "./" + p;
    // With cwd "/opt/app/bin", "./libx.so" becomes "/opt/app/bin/libx.so", and "../lib/x.so"
    // becomes "/opt/app/lib/x.so".
    if (starts_with(p, "./"))
        p = cwd + p.substr(1);
    else if (starts_with(p, "../"))
        p = py_dirname(cwd) + p.substr(2);
    return py_normpath(p);
}

std::vector<std::string>
direct_libraries(const std::string &elf_file, std::string_view out,
                 const std::vector<std::string> &needed,
                 const std::function<std::optional<std::vector<std::string>>()> &package_files)
{
    std::vector<std::string> result;
    std::string text = strip(out);
    if (text == "statically linked")
        return result;
    const std::string cwd = py_dirname(elf_file);
    for (auto &raw : splitlines(text)) {
        std::string lddlib = strip(raw);
        // A not-found line is kept as its whole text, or replaced by the package's own copy whose
        // basename equals the line's first field.
        if (contains(lddlib, "not found")) {
            if (contains(lddlib, "=>")) {
                // The package list is requested again for each such line.
                if (auto files = package_files()) {
                    auto f = fields(lddlib);
                    const std::string name = f.empty() ? std::string() : f[0];
                    for (const auto &path : *files) {
                        if (py_basename(path) == name) {
                            lddlib = path;
                            break;
                        }
                    }
                }
            }
            result.push_back(lddlib);
            continue;
        }
        std::string lib_path = resolved_path(lddlib);
        // The vDSO is compared before the path is made absolute, which would otherwise turn it
        // into a folder path.
        if (lib_path == "linux-vdso.so.1")
            continue;
        lib_path = absolute_library_path(lib_path, cwd);
        // Only libraries listed in DT_NEEDED pass; anything ldd printed only as a dependency of
        // another library is dropped.
        if (std::find(needed.begin(), needed.end(), py_basename(lib_path)) != needed.end())
            result.push_back(lib_path);
    }
    return result;
}

} // namespace waypost::ldd
