// The native work of the library-directory comparison: listing a directory's regular files, the
// per-library judgement of two sides keyed by soname, the symbol-to-libraries index, the symbol
// migration analysis, and replacing a report file in one step. No Python here; the glue
// (lib_in_dir_info.cpp) reads the base's answers and hands Python its dicts.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace waypost::lib_in_dir {

struct Listing {
    std::vector<std::string> paths; // regular files, in find's order, each name as one path
    std::string errors;             // what find wrote on its error output (unreadable folders)
};

// The regular files at any depth under `dir`, as `find DIR -type f` lists them (symbolic links
// neither listed nor followed). The directory reaches find as one argument; names are read
// NUL-separated, so a name holding a line break stays one path. A relative `dir` that starts with
// "-" is handed over as "./dir", which find cannot mistake for an expression.
Listing list_regular_files(const std::string &dir);

// The key a library is paired by: its soname, or its file name when it has none (plugins, Python
// and Perl modules), so that such libraries of one side don't all collapse into one entry "".
std::string library_key(const std::string &soname, const std::string &path);

// One side of the comparison: libraries by key in first-listed order (a later file with the same
// key replaces the earlier one's path and lines), and every symbol line with the keys of the
// files that provide it, one entry per file, in listing order. Each distinct line is held once;
// the libraries and the index refer to it.
class Side {
public:
    void add(const std::string &key, const std::string &path, std::vector<std::string> lines);

    struct Library {
        std::string key;
        std::string path;
        std::vector<std::string_view> lines;
    };
    const std::vector<Library> &libraries() const { return libs_; }
    const Library *find(const std::string &key) const;
    // Symbol line -> keys of the providing files; lines in order of first appearance.
    const std::vector<std::pair<std::string_view, std::vector<std::string>>> &sym_to_lib() const
    {
        return sym_to_lib_;
    }

private:
    std::deque<std::string> pool_; // the distinct lines; a deque keeps them in place as it grows
    std::vector<Library> libs_;
    std::unordered_map<std::string, size_t> by_key_;
    std::vector<std::pair<std::string_view, std::vector<std::string>>> sym_to_lib_;
    std::unordered_map<std::string_view, size_t> by_line_;
};

// The judgement of one key: the lines it lost (status empty), or a status text.
struct Verdict {
    std::string key;
    std::vector<std::string> lost; // old lines missing on the new side, each once, in old order
    std::string status;            // set when nothing was lost
};

// Judges every key of both sides: old keys in listing order, then the keys only the new side has.
std::vector<Verdict> compare_sides(const Side &old_side, const Side &new_side);

// Symbol migration analysis over the two symbol indexes and the two path maps.
struct Migrated {
    std::string symbol, from_lib, to_lib, old_path, new_path;
};
struct Missing {
    std::string symbol;
    std::vector<std::string> old_libs, old_paths;
};
struct Duplicated {
    std::string symbol;
    std::vector<std::string> libs;
    bool old_version; // "old_libs"/"old_version", else "new_libs"/"new_version"
};
struct Migration {
    std::vector<Migrated> migrated;
    std::vector<Missing> missing;
    std::vector<Duplicated> duplicated;
};

// Views into texts the caller keeps alive for the call (the Python dicts' own texts).
using SymbolIndex = std::vector<std::pair<std::string_view, std::vector<std::string_view>>>;
using PathMap = std::unordered_map<std::string, std::string>;

// A soname without a path entry shows as UNKNOWN_PATH.
extern const char *const UNKNOWN_PATH;

Migration analyze_migration(const SymbolIndex &old_sym_to_lib, const SymbolIndex &new_sym_to_lib,
                            const PathMap &old_paths, const PathMap &new_paths);

// Replaces `path` with `bytes` in one step: a new private file (0600) beside it, renamed over the
// old one, so a reader never sees half a report
// and a failure leaves the previous report in place. Throws OsError naming `path`.
void replace_file(const std::string &path, const std::string &bytes);

} // namespace waypost::lib_in_dir
