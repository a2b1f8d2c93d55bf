// The ELF collector's own work, without Python: the index of package files by file name and the
// library resolution on it, the search for dlopen candidates in printable strings, the two walks
// over the packages that build the rows of the six ELF tables, and the full-scan symbol closure.
// Everything the pass asks of the outside (the check base's file inspection, the ldd parser, the
// classifier, the logger, progress, the shared maps, the database) goes through ElfPassHost, which
// the content_scan module implements on the Python collector and the tests implement on tables.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace waypost::elf_scan {

// The six CREATE TABLE texts of the collector, kept exactly as the result database stores them.
extern const char *const TABLE_ELF;
extern const char *const TABLE_EXE;
extern const char *const TABLE_SO;
extern const char *const TABLE_SYM;
extern const char *const TABLE_DLOPEN;
extern const char *const TABLE_SKIP;

// The tables rows go to, in the order the pass writes them.
enum class Table : size_t { SOINFO, EXEINFO, DLOPENINFO, SYMINFO, ELFINFO, SKIPPED, COUNT };
constexpr size_t TABLE_COUNT = static_cast<size_t>(Table::COUNT);
// The INSERT statement of each table, in Table order.
extern const std::array<const char *, TABLE_COUNT> INSERT_SQL;

// One package of the run as the package dictionary gives it. `files` are the paths as texts (UTF-8);
// `fs_files` the same paths as the file system names them (for the access test).
struct Package {
    std::string name;
    std::vector<std::string> files;
    std::vector<std::string> fs_files;
};

// The text after the last "/" (the whole text when it has none).
std::string_view file_name(std::string_view path);

// File name -> every package file path with that file name, in package-dictionary order.
using BasenameIndex = std::unordered_map<std::string, std::vector<std::string>>;
BasenameIndex build_basename_index(const std::vector<Package> &packages);

// The library resolution of the collector. `candidates` is the index entry of the name (null when
// the index has none); `own_files` the file list of a known package (null: no package, or one the
// run does not know). Gives the first candidate that is one of `own_files`, none when a package
// was given and no candidate is its own, the first candidate without a package, and `lib_name`
// itself when no package file carries that name.
std::optional<std::string> resolve_lib_path(const std::string &lib_name,
                                            const std::vector<std::string> *candidates,
                                            const std::vector<std::string> *own_files);

// The first match of the pattern "lib.*\.so\S*" in `item` with backtracking semantics: the leftmost
// "lib" from which a ".so" follows on the same line, stretched to the last such ".so", plus the
// non-blank characters after it (Python's notion of white space). None when there is no match.
std::optional<std::string> first_so_match(std::string_view item);

// A problem of one file that the pass logs and skips (the file vanished, cannot be read, is not
// the ELF file its headers claim, an inspection operation failed on it).
class FileProblem : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct VirtualApp {
    std::string type_key; // the classifier's type key, stored unchanged
    std::string label;    // its display label (the key itself when it has none)
};

class ElfPassHost {
public:
    virtual ~ElfPassHost() = default;

    // The check base's operations and the ldd parser, for one path. They may throw FileProblem.
    virtual std::string file_type(const std::string &path) = 0; // "lib", "exe" or other
    virtual bool is_elf(const std::string &path) = 0;
    virtual std::string nm_require(const std::string &path) = 0;
    virtual std::string nm_provide(const std::string &path) = 0;
    // The pass only looks for library names (first_so_match) in the strings: a host may leave
    // out those without both "lib" and ".so".
    virtual std::vector<std::string> strings(const std::string &path) = 0;
    virtual std::string md5(const std::string &path) = 0;
    // parse_ldd_res; `package` is null for a call without a package.
    virtual std::optional<std::vector<std::string>> ldd(const std::string &path,
                                                        const std::string *package) = 0;

    // The virtualised-application classifier for the package at `index` of the run.
    virtual std::optional<VirtualApp> virtual_app(size_t index) = 0;
    virtual void log_info(const std::string &text) = 0;
    // A file the pass skipped, with the reason.
    virtual void log_skip(const std::string &path, const std::string &reason) = 0;
    // One progress step (the host knows whether progress is on).
    virtual void progress_step() = 0;
    // The pass reached file `file` of package `package` in walk 1 or 2, before any question on
    // it (also for a file it then passes over). A host that prepares answers ahead uses it.
    virtual void file_reached(int walk, size_t package, size_t file);
    // An unreadable file of the package at `index`, for the shared high-permission map.
    virtual void high_permission(size_t index, const std::string &path) = 0;

    // The full-scan memo, keyed by library path and the set of libraries already visited.
    virtual std::optional<std::string> memo_find(const std::string &lib,
                                                 const std::set<std::string> &visited) = 0;
    virtual void memo_store(const std::string &lib, const std::set<std::string> &visited,
                            const std::string &text) = 0;

    // One row for `table`; rows are handed over in the order they are made and written by
    // insert_batch at the end of the pass.
    virtual void add_row(Table table, std::vector<std::string> &&values) = 0;
    virtual void insert_batch(Table table) = 0;

    // Whether the running account may read `fs_path` (real user and group; the file is not
    // opened). Tests override it; errno is left as access(2) leaves it.
    virtual bool readable(const std::string &fs_path);
};

// The full-scan symbol closure of one library: its provided symbols, then for each system library
// it needs (a path under "/usr/lib" or "/lib", in ldd's order) a line break and that library's own
// closure. Each library contributes its symbols once per closure: a library met again (through a
// cycle or a second route) adds a line break and nothing, which keeps the text for graphs without
// repetition and bounds it by the libraries reachable instead of the routes to them. The closure of
// a call is memoised under (library, visited set when it began); `visited` gains every library
// reached.
class FullScan {
public:
    FullScan(ElfPassHost &host, const BasenameIndex &index);
    std::string collect(const std::string &lib, std::set<std::string> &visited);

    // The provided-symbol text of a library, asked once per pass.
    const std::string &provide(const std::string &lib);

private:
    std::string expand(const std::string &lib, std::set<std::string> &visited);

    ElfPassHost &host_;
    const BasenameIndex &index_;
    std::unordered_map<std::string, std::string> provide_;
};

struct PassOptions {
    bool full_scan = false;
};

// The collection pass: both walks, then the batches. Rows go to the host; `full` serves the
// closures and the provided-symbol texts.
void collect_elf_files(ElfPassHost &host, const std::vector<Package> &packages,
                       const BasenameIndex &index, const std::vector<std::string> &ignore_lib,
                       const PassOptions &options, FullScan &full);

} // namespace waypost::elf_scan
