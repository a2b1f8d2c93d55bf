// The symbol comparer's system and JSON-input modes without Python: for every recorded ELF file,
// the symbols its system libraries exported when it was recorded, less those the same libraries
// (or supplied texts) and the package's own copies of libraries export now.
#pragma once

#include "waypost/linkage_verdict/verdict.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace waypost::linkage_verdict {

// What get_lib_sym recorded for one ELF file of a package, for as long as it is being matched.
struct RecordedElf {
    std::string_view path;
    std::vector<std::string> sys_libs; // exe_file_sys_lib
    std::string_view sys_sym;          // exe_file_sys_sym
    std::string_view self_include;     // exe_file_self_include ("" when absent)
    // Files given the same non-null id have the same sys_sym text for the matcher's lifetime: the
    // symbols missing from the same libraries are then worked out once.
    const void *text_id = nullptr;
};

// The exported-symbol text of a library as the check base gives it (get_nm_provide_res).
class ProvidedSymbols {
public:
    virtual ~ProvidedSymbols() = default;
    virtual std::string provided(const std::string &path) = 0;
};

// host_match_sym when `supplied` is null, compare_json_sym with the launcher's texts otherwise,
// one recorded file at a time: only the libraries' symbols are kept between files, each library
// read once however many files link it.
class SymbolMatcher {
public:
    SymbolMatcher(VerdictHost &host, ProvidedSymbols &symbols,
                  const std::unordered_map<std::string, std::string> *supplied);
    ~SymbolMatcher();
    SymbolMatcher(const SymbolMatcher &) = delete;
    SymbolMatcher &operator=(const SymbolMatcher &) = delete;

    // Logs and records the finding of one file of `package`, if it has one.
    void match(const std::string &package, const RecordedElf &file);

private:
    void report(const std::string &package, const RecordedElf &file,
                const std::vector<std::string> &missing);

    class Libraries;
    struct Known;
    VerdictHost &host_;
    std::unique_ptr<Libraries> libraries_;
    std::unique_ptr<Known> known_;
    const bool supplied_;
};

} // namespace waypost::linkage_verdict

namespace waypost::linkage_verdict {

// `path` looked up inside the tree at `root` as if `root` were "/": every link on the way is
// followed within the tree (an absolute target starts again at `root`, ".." stops at it). Gives
// the real path of what exists there, or nothing when it does not (a dangling link, a loop).
std::optional<std::string> resolve_in_tree(const std::string &root, const std::string &path);

// The candidates under which the target release's copy of a library recorded at `path` may lie
// in the unpacked tree at `root`: root + "/" + path; the path without a leading "/usr"; and, for a
// path under /lib (as ldd names libraries on a merged /usr), the same path under /usr.
struct TreeCandidate {
    std::string text;   // as the finding and the log line name it
    std::string inside; // the path within the tree
};
std::vector<TreeCandidate> tree_candidates(const std::string &root, const std::string &path);

} // namespace waypost::linkage_verdict
