/*
 * Runs the native ELF pass over a list of packages and defines the SQL texts of its six tables.
 * `collect_elf_files` builds a `Pass` whose `run` makes two walks. The first walk records skipped
 * virtual applications, one SOINFO or EXEINFO row per outside dependency of each library or
 * program, and the dlopen candidates found in its strings. SYMINFO rows then follow for every
 * dependency seen, and the second walk writes ELFINFO rows and reports unreadable files. Every
 * file fact comes from the `ElfPassHost`, which also receives the rows and is asked once per
 * non-empty table for `insert_batch`; `INSERT_SQL` is indexed by a `Table`'s value, so its order
 * must follow that enum. `FullScan` keeps its own `nm_provide` memo and serves both walks and the
 * recursive symbol collection.
 */
#include "waypost/content_scan/elf_pass.hpp"

#include "waypost/core/errors.hpp"
#include "waypost/core/text.hpp"

#include <cerrno>
#include <unistd.h>

#include <utility>

namespace waypost::elf_scan {

// ELFINFO takes the eleven values that `examine_second` pushes, in this column order; library rows
// fill only debname, file, provide and type.
const char *const TABLE_ELF = "\n"
                              "    CREATE TABLE ELFINFO(\n"
                              "    debname   TEXT    NOT NULL,\n"
                              "    file   TEXT    NOT NULL,\n"
                              "    require  TEXT    NOT NULL,\n"
                              "    provide TEXT    NOT NULL,\n"
                              "    ldd  TEXT    NOT NULL,\n"
                              "    ldd_sys  TEXT   NOT NULL,\n"
                              "    ldd_sys_provide  TEXT  NOT NULL,\n"
                              "    ldd_sys_full_provide TEXT NOT NULL,\n"
                              "    self_include TEXT    NOT NULL,\n"
                              "    type TEXT NOT NULL,\n"
                              "    notfound TEXT);";

// EXEINFO gets one row per outside dependency of a program in the first walk; provide is always
// written as an empty text.
const char *const TABLE_EXE = "\n"
                              "    CREATE TABLE EXEINFO(\n"
                              "    debname   TEXT    NOT NULL,\n"
                              "    file   TEXT    NOT NULL,\n"
                              "    ldd     TEXT    NOT NULL,\n"
                              "    provide  TEXT    NOT NULL);";

// SOINFO has EXEINFO's shape and gets the rows that `examine_first` makes for files typed "lib".
const char *const TABLE_SO = "\n"
                             "    CREATE TABLE SOINFO(\n"
                             "    debname   TEXT    NOT NULL,\n"
                             "    file   TEXT    NOT NULL,\n"
                             "    ldd     TEXT    NOT NULL,\n"
                             "    provide  TEXT    NOT NULL);";

// SYMINFO gets one row per distinct dependency path met in the first walk: the path, its file name
// and the symbols it provides.
const char *const TABLE_SYM = "\n"
                              "    CREATE TABLE SYMINFO(\n"
                              "    path   TEXT    NOT NULL,\n"
                              "    elf   TEXT    NOT NULL,\n"
                              "    provide  TEXT    NOT NULL);";

// DLOPENINFO holds, per file, the distinct ".so" names found in its strings, joined by line breaks
// in the order first found.
const char *const TABLE_DLOPEN = "\n"
                                 "    CREATE TABLE DLOPENINFO(\n"
                                 "    debname   TEXT    NOT NULL,\n"
                                 "    elf   TEXT    NOT NULL,\n"
                                 "    dlopen  TEXT    NOT NULL);";

// SKIPPEDVIRTUALAPPINFO holds a package's name and the type key the host reported for it.
const char *const TABLE_SKIP = "\n"
                               "    CREATE TABLE SKIPPEDVIRTUALAPPINFO(\n"
                               "    debname   TEXT    NOT NULL,\n"
                               "    app_type  TEXT    NOT NULL);";

// The column list of the last statement has a blank after its comma; readers match none of these
// texts, but they are kept as the database's history shows them.
const std::array<const char *, TABLE_COUNT> INSERT_SQL = {
    "INSERT INTO SOINFO (debname,file,ldd,provide) VALUES (?,?,?,?)",
    "INSERT INTO EXEINFO (debname,file,ldd,provide) VALUES (?,?,?,?)",
    "INSERT INTO DLOPENINFO (debname,elf,dlopen) VALUES (?,?,?)",
    "INSERT INTO SYMINFO (path,elf,provide) VALUES (?,?,?)",
    "INSERT INTO ELFINFO (debname,file,require,provide,ldd,ldd_sys,ldd_sys_provide,"
    "ldd_sys_full_provide,self_include,type,notfound) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
    "INSERT INTO SKIPPEDVIRTUALAPPINFO (debname, app_type) VALUES (?,?)",
};

// Takes the text after the last '/': "/usr/lib/libc.so.6" gives "libc.so.6", a path without a
// slash is returned whole, and one ending in '/' gives "".
std::string_view file_name(std::string_view path)
{
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Duplicates are kept, in package order and then file order, so the front of a list is the first
// listed path with that file name.
BasenameIndex build_basename_index(const std::vector<Package> &packages)
{
    BasenameIndex index;
    for (const auto &pkg : packages)
        for (const auto &path : pkg.files)
            index[std::string(file_name(path))].push_back(path);
    return index;
}

// There are three outcomes. With no candidates the name comes back unchanged. With an own-file
// list, the first candidate (in candidate order) that the package lists is returned, and nullopt
// when there is none. Without such a list, the first candidate is returned. For example,
// "libfoo.so.1" with candidates /opt/a/libfoo.so.1 and /usr/lib/libfoo.so.1 gives
// /opt/a/libfoo.so.1.
std::optional<std::string> resolve_lib_path(const std::string &lib_name,
                                            const std::vector<std::string> *candidates,
                                            const std::vector<std::string> *own_files)
{
    if (!candidates || candidates->empty())
        return lib_name;
    if (own_files) {
        for (const auto &c : *candidates)
            for (const auto &f : *own_files)
                if (c == f)
                    return c;
        return std::nullopt;
    }
    return candidates->front();
}

namespace {

// Python's str.isspace() for one code point (what the pattern's \S excludes).
bool is_py_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 ||
           c == 0x202f || c == 0x205f || c == 0x3000;
}

// The code point at `i` of UTF-8 text and its length in bytes (a stray byte counts as itself).
std::pair<char32_t, size_t> code_point_at(std::string_view s, size_t i)
{
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and
    // 11110xxx is 4. Any other byte counts as a single byte.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text falls back to one byte, so the caller always
    // advances and never reads past the end.
    if (i + len > s.size())
        len = 1;
    if (len == 1)
        return {c, 1};
    // 0x7f >> len keeps the payload bits of the lead byte: 0x1f for len 2, 0x0f for 3 and 0x07 for
    // 4. Each following byte adds its low six bits, and those bytes are not checked further.
    char32_t cp = c & (0x7f >> len);
    for (size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    return {cp, len};
}

bool is_system_path(std::string_view path)
{
    // This is a plain prefix test, so "/usr/lib64/x" and "/libfoo/x" count as system paths too.
    return starts_with(path, "/usr/lib") || starts_with(path, "/lib");
}

} // namespace

// Scans for the leftmost "lib" that has a ".so" starting after it on the same line. The match runs
// to the last such ".so" and then over non-space code points. For "xlibfoo.so.1 bar": i=1, j=7,
// and the tail takes ".1" to stop at the blank, giving "libfoo.so.1".
std::optional<std::string> first_so_match(std::string_view item)
{
    size_t from = 0;
    while (true) {
        size_t i = item.find("lib", from);
        if (i == std::string_view::npos)
            return std::nullopt;
        // ".*" cannot cross a line break, so the ".so" must lie on the line of "lib"; the greedy
        // ".*" takes the last one there.
        size_t line_end = item.find('\n', i);
        if (line_end == std::string_view::npos)
            line_end = item.size();
        // Starting rfind at line_end - 3 keeps the whole ".so" inside the line, and j >= i + 3
        // keeps it from overlapping the "lib". The line_end >= 3 test avoids an unsigned wrap on a
        // short line.
        size_t j = line_end >= 3 ? item.rfind(".so", line_end - 3) : std::string_view::npos;
        if (j != std::string_view::npos && j >= i + 3) {
            size_t end = j + 3;
            // The space test includes the line break, so the tail never runs onto the next line.
            while (end < item.size()) {
                auto [cp, len] = code_point_at(item, end);
                if (is_py_space(cp))
                    break;
                end += len;
            }
            return std::string(item.substr(i, end - i));
        }
        // No later "lib" of this line can do better.
        from = line_end;
    }
}

// This uses the real user's read permission. When it fails, `second_walk` reads errno right after,
// so any override must leave errno as the failing check set it.
bool ElfPassHost::readable(const std::string &fs_path) { return ::access(fs_path.c_str(), R_OK) == 0; }

// By default nothing happens; a host that prepares answers ahead uses this to learn the walk and
// position.
void ElfPassHost::file_reached(int, size_t, size_t) {}

FullScan::FullScan(ElfPassHost &host, const BasenameIndex &index) : host_(host), index_(index) {}

// Each distinct library is asked of the host once per FullScan instance, and that instance is
// shared by the SYMINFO rows, both walks and `collect`.
const std::string &FullScan::provide(const std::string &lib)
{
    auto it = provide_.find(lib);
    if (it == provide_.end())
        it = provide_.emplace(lib, host_.nm_provide(lib)).first;
    return it->second;
}

// The memo is checked before the cycle test, and the result is stored under the set as it was on
// entry, because `expand` grows `visited`. For example, collect("/lib/a.so", {}) is stored under
// ("/lib/a.so", {}) even when the traversal ends holding a's dependencies. A library already in
// the set gives "" and stores nothing.
std::string FullScan::collect(const std::string &lib, std::set<std::string> &visited)
{
    if (auto hit = host_.memo_find(lib, visited))
        return std::move(*hit);
    if (visited.count(lib))
        return std::string();
    const std::set<std::string> at_start = visited;
    std::string text = expand(lib, visited);
    host_.memo_store(lib, at_start, text);
    return text;
}

// One traversal shares `visited` across siblings, so a library reached a second time, by any
// route, adds only its line break. Inner calls are not memoised: their keys hold the growing set of
// this traversal and can never be asked for again.
std::string FullScan::expand(const std::string &lib, std::set<std::string> &visited)
{
    // The library is marked before its dependencies are walked, so a cycle a→b→a ends when b meets
    // a already visited.
    visited.insert(lib);
    std::string symbols = provide(lib);
    // No package is given, so the host resolves the dependencies without a package's own files.
    auto deps = host_.ldd(lib, nullptr);
    if (!deps)
        return symbols;
    for (const auto &entry : *deps) {
        if (contains(entry, "not found"))
            continue;
        auto it = index_.find(std::string(file_name(entry)));
        auto resolved = resolve_lib_path(entry, it == index_.end() ? nullptr : &it->second, nullptr);
        // Without an own-file list the resolution always yields a text. A bare name missing from
        // the index stays relative, fails the system-path test and is dropped.
        if (!resolved || resolved->empty() || !is_system_path(*resolved))
            continue;
        // A line break is added for every system dependency, even one already visited, so repeated
        // libraries still add their separator.
        symbols += '\n';
        if (!visited.count(*resolved))
            symbols += expand(*resolved, visited);
    }
    return symbols;
}

namespace {

struct Row {
    Table table;
    std::vector<std::string> values;
};

// The rows of one file, handed to the host only once the whole file went through: a file that
// fails half-way leaves no row.
using FileRows = std::vector<Row>;

// Holds one run's state: each package's file set, the dependency paths in the order first seen,
// and a row count per table.
class Pass {
public:
    Pass(ElfPassHost &host, const std::vector<Package> &packages, const BasenameIndex &index,
         const std::vector<std::string> &ignore_lib, const PassOptions &options, FullScan &full)
        : host_(host), packages_(packages), index_(index), ignore_lib_(ignore_lib),
          options_(options), full_(full)
    {
    }

    // SYMINFO rows must come after the first walk, which fills `sym_order_`. Batches are requested
    // only for tables that got a row, after both walks, so the host holds every row until then.
    void run()
    {
        host_.log_info("开始收集ELF信息");
        first_walk();
        for (const auto &path : sym_order_)
            emit({Table::SYMINFO, {path, std::string(file_name(path)), full_.provide(path)}});
        second_walk();
        host_.log_info("开始批量插入数据...");
        for (size_t t = 0; t < TABLE_COUNT; ++t)
            if (counts_[t])
                host_.insert_batch(static_cast<Table>(t));
        host_.log_info("ELF信息收集完成");
    }

private:
    // The count decides in `run` whether the table's batch is inserted at all.
    void emit(Row &&row)
    {
        ++counts_[static_cast<size_t>(row.table)];
        host_.add_row(row.table, std::move(row.values));
    }

    // Runs `f` for one file; the rows it gathered reach the host only when it returns normally.
    template <typename F> void per_file(const std::string &path, F &&f)
    {
        // Only these three kinds are logged and skipped. Any other exception, such as an interrupt
        // raised through a checkpoint, leaves the pass.
        FileRows rows;
        try {
            f(rows);
        } catch (const FileProblem &e) {
            host_.log_skip(path, e.what());
            return;
        } catch (const OsError &e) {
            host_.log_skip(path, e.what());
            return;
        } catch (const ElfError &e) {
            host_.log_skip(path, e.what());
            return;
        }
        for (auto &r : rows)
            emit(std::move(r));
    }

    bool own_file(const Package &pkg, const std::string &path)
    {
        // The index comes from pointer arithmetic, so `pkg` must be an element of `packages_`
        // itself, not a copy.
        return own_sets_[&pkg - packages_.data()].count(path) != 0;
    }

    void first_walk()
    {
        // The per-package sets make the ownership tests in both walks hash lookups instead of list
        // scans.
        own_sets_.resize(packages_.size());
        for (size_t i = 0; i < packages_.size(); ++i)
            own_sets_[i].insert(packages_[i].files.begin(), packages_[i].files.end());
        const size_t total = packages_.size();
        // Virtual packages advance the counter too, so "[k/total]" numbers every package. Only
        // scanned packages call `progress_step`.
        size_t deb_count = 1;
        for (size_t i = 0; i < packages_.size(); ++i) {
            const Package &pkg = packages_[i];
            if (auto v = host_.virtual_app(i)) {
                host_.log_info("跳过虚拟化应用: " + pkg.name + " (类型: " + v->label + ")");
                emit({Table::SKIPPED, {pkg.name, v->type_key}});
                ++deb_count;
                continue;
            }
            host_.log_info("开始收集 " + pkg.name + " 包内elf信息[" + std::to_string(deb_count) +
                           "/" + std::to_string(total) + "]");
            ++deb_count;
            host_.progress_step();
            for (size_t f = 0; f < pkg.files.size(); ++f) {
                const std::string &file = pkg.files[f];
                // Every file is reported before the skip tests, so the host sees each position of
                // the walk in order.
                host_.file_reached(1, i, f);
                // The type is asked only of the files it can matter for.
                if (starts_with(file, "/usr/share") || !host_.readable(pkg.fs_files[f]))
                    continue;
                per_file(file, [&](FileRows &rows) {
                    // Any type other than "lib" or "exe" yields no row.
                    const std::string type = host_.file_type(file);
                    if (type == "lib")
                        examine_first(pkg, file, Table::SOINFO, rows);
                    else if (type == "exe")
                        examine_first(pkg, file, Table::EXEINFO, rows);
                });
            }
        }
    }

    void examine_first(const Package &pkg, const std::string &file, Table table, FileRows &rows)
    {
        // A file with no dependency list, or an empty one, adds nothing; its required symbols are
        // then never asked for.
        auto deps = host_.ldd(file, &pkg.name);
        if (!deps || deps->empty())
            return;
        // This is a substring test on the required-symbol text, so any symbol name containing
        // "dlopen" starts the search.
        if (contains(host_.nm_require(file), "dlopen"))
            dlopen_search(pkg, file, rows);
        for (const auto &elf : *deps) {
            if (own_file(pkg, elf) || contains(elf, "not found"))
                continue;
            // The first sighting fixes the dependency's place in the SYMINFO order and fills the
            // provide memo ahead of it.
            if (sym_seen_.insert(elf).second) {
                full_.provide(elf);
                sym_order_.push_back(elf);
            }
            rows.push_back({table, {pkg.name, file, elf, std::string()}});
        }
    }

    void dlopen_search(const Package &pkg, const std::string &file, FileRows &rows)
    {
        std::vector<std::string> found;
        std::unordered_set<std::string> seen;
        // Duplicates are dropped while keeping the order in which each name was first found.
        for (const auto &item : host_.strings(file)) {
            auto m = first_so_match(item);
            if (m && seen.insert(*m).second)
                found.push_back(std::move(*m));
        }
        if (found.empty())
            return;
        std::string joined;
        for (size_t k = 0; k < found.size(); ++k) {
            if (k)
                joined += '\n';
            joined += found[k];
        }
        rows.push_back({Table::DLOPENINFO, {pkg.name, file, std::move(joined)}});
    }

    void second_walk()
    {
        for (size_t i = 0; i < packages_.size(); ++i) {
            const Package &pkg = packages_[i];
            for (size_t f = 0; f < pkg.files.size(); ++f) {
                const std::string &file = pkg.files[f];
                host_.file_reached(2, i, f);
                // The second walk tests every file, including those under /usr/share, because an
                // unreadable file is recorded whatever its place.
                if (!host_.readable(pkg.fs_files[f])) {
                    // A file that is gone is no permission fact: log it instead of recording it.
                    if (errno == ENOENT || errno == ENOTDIR)
                        host_.log_skip(file, "the file no longer exists");
                    else
                        host_.high_permission(i, file);
                    continue;
                }
                per_file(file, [&](FileRows &rows) { examine_second(pkg, file, rows); });
            }
        }
    }

    void examine_second(const Package &pkg, const std::string &file, FileRows &rows)
    {
        // The /usr/share test comes before `is_elf`, so files there are never asked of the host.
        if (starts_with(file, "/usr/share") || !host_.is_elf(file))
            return;
        const std::string_view name = file_name(file);
        // Libraries are chosen by name: "libz.so.1" matches by prefix and by ".so.", and
        // "plugin.so" by its ending. They get a row with only the provided symbols and type "so".
        if (starts_with(name, "lib") || ends_with(name, ".so") || contains(name, ".so.")) {
            auto deps = host_.ldd(file, &pkg.name);
            if (!deps || deps->empty())
                return;
            rows.push_back({Table::ELFINFO,
                            {pkg.name, file, "", host_.nm_provide(file), "", "", "", "", "", "so",
                             ""}});
            return;
        }
        // A program row holds the required symbols, a single blank as provide, the raw dependency
        // lines joined by line breaks, and the texts gathered per dependency.
        auto deps = host_.ldd(file, &pkg.name);
        if (!deps || deps->empty())
            return;
        ExeTexts t;
        for (const auto &entry : *deps)
            examine_dependency(pkg, entry, t);
        std::string require = host_.nm_require(file);
        std::string joined;
        for (size_t k = 0; k < deps->size(); ++k) {
            if (k)
                joined += '\n';
            joined += (*deps)[k];
        }
        rows.push_back({Table::ELFINFO,
                        {pkg.name, file, std::move(require), " ", std::move(joined),
                         std::move(t.ldd_sys), std::move(t.sys_provide), std::move(t.full_provide),
                         std::move(t.self_include), "exe", std::move(t.notfound)}});
    }

    // Each field is a list of line-break-terminated entries, except `self_include`, which holds
    // only the last entry set.
    struct ExeTexts {
        std::string ldd_sys, notfound, self_include, sys_provide, full_provide;
    };

    // The package's own files for resolving a name; a package without a name counts as none.
    const std::vector<std::string> *own_list(const Package &pkg)
    {
        return pkg.name.empty() ? nullptr : &pkg.files;
    }

    const std::vector<std::string> *candidates(std::string_view name)
    {
        auto it = index_.find(std::string(name));
        return it == index_.end() ? nullptr : &it->second;
    }

    void examine_dependency(const Package &pkg, std::string elf, ExeTexts &t)
    {
        // Only the "name => not found" form counts. "libx.so.2 => not found" is checked by
        // "libx.so.2", and it is recorded unless the package lists a file of that name.
        if (contains(elf, "not found")) {
            if (!contains(elf, "=>"))
                return;
            const std::string missing = first_field(elf);
            bool found_in_pkg = false;
            if (auto *c = candidates(missing))
                for (const auto &path : *c)
                    if (own_file(pkg, path)) {
                        found_in_pkg = true;
                        break;
                    }
            if (!found_in_pkg)
                t.notfound += elf + "\n";
            return;
        }
        // A relative name prefers a file of the package. When candidates exist but the package
        // owns none of them, the entry is dropped.
        if (!starts_with(elf, "/")) {
            auto r = resolve_lib_path(elf, candidates(file_name(elf)), own_list(pkg));
            if (!r)
                return;
            elf = *r;
        }
        // System libraries give their path and their own symbols. In a full scan each also starts
        // a fresh traversal, so its memo key is (path, {}).
        if (is_system_path(elf)) {
            t.ldd_sys += elf + "\n";
            t.sys_provide += full_.provide(elf);
            t.sys_provide += '\n';
            if (options_.full_scan) {
                std::set<std::string> visited;
                t.full_provide += full_.collect(elf, visited);
                t.full_provide += '\n';
            }
            return;
        }
        // A non-system library is looked up one level further, without a package; its own
        // dependencies feed the full scan and `self_include`.
        auto l2 = host_.ldd(elf, nullptr);
        if (!l2)
            return;
        for (std::string l2_lib : *l2) {
            if (!starts_with(l2_lib, "/")) {
                auto r = resolve_lib_path(l2_lib, candidates(file_name(l2_lib)), own_list(pkg));
                if (!r)
                    continue;
                l2_lib = *r;
            }
            if (options_.full_scan && is_system_path(l2_lib)) {
                t.full_provide += full_.provide(l2_lib);
                t.full_provide += '\n';
            }
            const std::string l2_name(file_name(l2_lib));
            bool base_lib = false;
            // The test compares the second-level library's file name with each ignore_lib entry
            // exactly.
            for (const auto &n : ignore_lib_)
                base_lib = base_lib || n == l2_name;
            if (base_lib) {
                auto self_lib = resolve_lib_path(l2_lib, candidates(l2_name), own_list(pkg));
                // Assignment replaces any earlier entry, so only the last matching library of the
                // last dependency remains.
                if (self_lib && !self_lib->empty())
                    t.self_include = l2_lib + " " + *self_lib + " " + host_.md5(*self_lib) + "\n";
            }
        }
    }

    // The first blank-separated field (Python's str.split()[0]); the text itself when it has none.
    static std::string first_field(const std::string &s)
    {
        // Only the six ASCII blanks separate fields here; for "  a b" this returns "a".
        size_t b = 0;
        while (b < s.size() && (s[b] == ' ' || s[b] == '\t' || s[b] == '\n' || s[b] == '\r' ||
                                s[b] == '\v' || s[b] == '\f'))
            ++b;
        size_t e = b;
        while (e < s.size() && !(s[e] == ' ' || s[e] == '\t' || s[e] == '\n' || s[e] == '\r' ||
                                 s[e] == '\v' || s[e] == '\f'))
            ++e;
        return s.substr(b, e - b);
    }

    ElfPassHost &host_;
    const std::vector<Package> &packages_;
    const BasenameIndex &index_;
    const std::vector<std::string> &ignore_lib_;
    const PassOptions &options_;
    FullScan &full_;
    // Indexed like `packages_`; filled at the start of `first_walk` and read in both walks.
    std::vector<std::unordered_set<std::string>> own_sets_;
    std::unordered_set<std::string> sym_seen_;
    std::vector<std::string> sym_order_;
    std::array<size_t, TABLE_COUNT> counts_{};
};

} // namespace

void collect_elf_files(ElfPassHost &host, const std::vector<Package> &packages,
                       const BasenameIndex &index, const std::vector<std::string> &ignore_lib,
                       const PassOptions &options, FullScan &full)
{
    // The Pass is a temporary, so the host, packages, index, options and FullScan passed in must
    // outlive only this call.
    Pass(host, packages, index, ignore_lib, options, full).run();
}

} // namespace waypost::elf_scan
