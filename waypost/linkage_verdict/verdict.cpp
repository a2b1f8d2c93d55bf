/*
 * Implements the library comparers on top of VerdictHost. Each check reads ELFINFO or EXEINFO rows
 * through select_all, asks the host file questions, and reports a package through add_return,
 * append_status and the logger. Every row is checked against its expected column count first, with
 * Python's unpacking error text. NULL columns read as empty text. The no-database variants walk
 * package files and guard each file. Errors the host calls recoverable are logged and the walk
 * goes on; all others are rethrown. UnrecordedLibraries caches ldd answers and exported symbols
 * for the length of one compare_preupgrade_ldd_res call.
 */
#include "waypost/linkage_verdict/verdict.hpp"

#include "waypost/core/text.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>

#include <unordered_map>
#include <unordered_set>

namespace waypost::linkage_verdict {

namespace {

const std::string &text_or_empty(const Value &v)
{
    // A static empty text lets NULL columns be returned by reference, like present ones, with a
    // lifetime that never ends.
    static const std::string empty;
    return v ? *v : empty;
}

// Python's test of a text column: NULL and "" are false.
bool truthy(const Value &v) { return v && !v->empty(); }

bool is_md5(std::string_view s)
{
    // Exactly 32 hex digits in either case pass. Case is kept, so later comparisons use the MD5 as
    // written.
    if (s.size() != 32)
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

} // namespace

void expect_values(const Row &row, size_t n)
{
    if (row.size() == n)
        return;
    // The texts match Python's ValueError. For example, a row of 2 values with n 3 gives "not
    // enough values to unpack (expected 3, got 2)".
    if (row.size() > n)
        throw std::invalid_argument("too many values to unpack (expected " + std::to_string(n) +
                                    ")");
    throw std::invalid_argument("not enough values to unpack (expected " + std::to_string(n) +
                                ", got " + std::to_string(row.size()) + ")");
}

std::vector<std::string> lines_of(std::string_view text) { return splitlines(text); }

std::string_view file_name(std::string_view path)
{
    size_t slash = path.rfind('/');
    // A path ending in "/" gives an empty name.
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// ---- self-inclusion -------------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> self_include_texts(VerdictHost &host)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto &row : host.select_all(
             "SELECT debname,self_include,file FROM ELFINFO WHERE type='exe'")) {
        expect_values(row, 3);
        // Rows whose self_include is NULL or "" are skipped; a NULL debname gives the package "".
        if (truthy(row[1]))
            out.emplace_back(text_or_empty(row[0]), *row[1]);
    }
    return out;
}

std::vector<SelfInclude> parse_self_include(std::string_view text,
                                            std::vector<std::string> &unreadable)
{
    std::vector<SelfInclude> out;
    for (const auto &raw : splitlines(text)) {
        // Stripping first keeps trailing blanks from hiding the MD5, but `unreadable` receives the
        // raw, unstripped line.
        std::string line = strip(raw);
        if (line.empty())
            continue;
        // The collector writes "SYS DEB MD5" with single blanks; the MD5 never holds one.
        size_t last = line.rfind(' ');
        if (last == std::string::npos || !is_md5(line.substr(last + 1))) {
            unreadable.push_back(raw);
            continue;
        }
        std::string md5 = line.substr(last + 1);
        // rstrip drops a run of blanks before the MD5, so extra spacing between DEB and MD5 still
        // parses.
        std::string paths = rstrip(line.substr(0, last));
        // Every blank that leaves an absolute path on both sides is a possible cut; the paths are
        // known only when exactly one cut is possible, or when both sides are the same path (no
        // package file carried the library).
        std::vector<size_t> cuts;
        // Each blank is tried as a cut. For example, in "/usr/lib/a b.so /opt/x/a b.so" the blanks
        // at 10 and 24 leave a non-absolute side, so only 15 is kept.
        for (size_t i = paths.find(' '); i != std::string::npos; i = paths.find(' ', i + 1)) {
            std::string left = rstrip(paths.substr(0, i));
            std::string right = lstrip(paths.substr(i + 1));
            if (starts_with(left, "/") && starts_with(right, "/"))
                cuts.push_back(i);
        }
        std::optional<size_t> cut;
        if (cuts.size() == 1)
            cut = cuts.front();
        // A cut with equal sides overrides the single-cut rule and also wins among several cuts;
        // when several are equal, the last one is kept.
        for (size_t i : cuts)
            if (rstrip(paths.substr(0, i)) == lstrip(paths.substr(i + 1)))
                cut = i;
        // Zero cuts, or several cuts without an equal pair, make the line unreadable.
        if (!cut) {
            unreadable.push_back(raw);
            continue;
        }
        // Both sides are trimmed again, so blanks next to the cut do not become part of the paths.
        out.push_back({rstrip(paths.substr(0, *cut)), lstrip(paths.substr(*cut + 1)), md5});
    }
    return out;
}

void compare_self_include(VerdictHost &host,
                          const std::vector<std::pair<std::string, std::vector<std::string>>> &texts)
{
    for (const auto &[package, set] : texts) {
        for (const auto &text : set) {
            std::vector<std::string> unreadable;
            for (const auto &rec : parse_self_include(text, unreadable)) {
                // The tests are ordered, and each record gives at most one finding. A lost system
                // library is reported before the package's copy is looked at, and the MD5 is
                // compared only when both files exist.
                if (!host.exists(rec.sys_lib)) {
                    host.append_status(package, "系统库丢失", rec.sys_lib);
                    host.log_info("sys_lost uncompat package add:" + package);
                    host.add_return(package);
                    host.log_error("系统库丢失: " + rec.sys_lib);
                } else if (!host.exists(rec.deb_lib)) {
                    host.append_status(package, "包内系统库丢失", rec.deb_lib);
                    host.log_info("self_lost uncompat package add:" + package);
                    host.add_return(package);
                    host.log_error("包内系统库丢失: " + rec.deb_lib);
                } else if (host.md5(rec.sys_lib) != rec.md5) {
                    host.log_info("self_include uncompat package add:" + package);
                    host.add_return(package);
                    host.append_status(package, "系统库自包含不规范", rec.deb_lib);
                }
            }
            // Unreadable lines are logged after that text's records and never become findings.
            for (const auto &line : unreadable)
                host.log_error("自包含记录无法解析 (" + package + "): " + line);
        }
    }
}

void no_db_self_include(VerdictHost &host, const PackageFiles &packages,
                        const std::vector<std::string> &ignore_lib)
{
    // Indexes every package file by its base name. first_of returns the first path seen for a
    // name, in package order and then file order.
    std::unordered_map<std::string, std::vector<std::string>> index;
    for (const auto &[package, files] : packages)
        for (const auto &f : files)
            index[std::string(file_name(f))].push_back(f);
    auto first_of = [&](std::string_view name) -> const std::string * {
        auto it = index.find(std::string(name));
        return it == index.end() ? nullptr : &it->second.front();
    };
    auto ignored = [&](std::string_view name) {
        for (const auto &n : ignore_lib)
            if (n == name)
                return true;
        return false;
    };

    for (const auto &[package, files] : packages) {
        for (const auto &file : files) {
            try {
                // Only ELF files outside /usr/share are examined. is_elf may throw, and the guard
                // below handles that.
                if (!(host.is_elf(file) && !starts_with(file, "/usr/share")))
                    continue;
                std::string_view name = file_name(file);
                // Files named like libraries are skipped, so only the ldd answers of executables
                // are walked.
                if (starts_with(name, "lib") || ends_with(name, ".so") || contains(name, ".so."))
                    continue;
                auto libs = host.ldd(file, &package);
                if (!libs || libs->empty())
                    continue;
                // At the first level, missing libraries and those under /usr/lib or /lib are
                // skipped, so only libraries outside the system paths are followed to their own
                // ldd answer.
                for (const auto &elf : *libs) {
                    if (contains(elf, "not found") || starts_with(elf, "/usr/lib") ||
                        starts_with(elf, "/lib"))
                        continue;
                    auto level2 = host.ldd(elf, nullptr);
                    if (!level2 || level2->empty())
                        continue;
                    for (std::string l2_lib : *level2) {
                        // A relative second-level entry is replaced by the package file with the
                        // same base name, when one exists.
                        if (!starts_with(l2_lib, "/"))
                            if (const std::string *own = first_of(file_name(l2_lib)))
                                l2_lib = *own;
                        std::string_view l2_name = file_name(l2_lib);
                        // Only names listed in ignore_lib go on; every other second-level library
                        // is passed over.
                        if (!ignored(l2_name))
                            continue;
                        const std::string *self_lib = first_of(l2_name);
                        if (!self_lib)
                            continue;
                        // A finding needs both paths to exist and their MD5s to differ. It adds
                        // only a status record; nothing enters the return set.
                        if (host.exists(l2_lib) && host.exists(*self_lib) &&
                            host.md5(l2_lib) != host.md5(*self_lib))
                            host.append_status(package, "系统库自包含不规范", *self_lib);
                    }
                }
            } catch (const std::exception &e) {
                // An error without recoverable text is rethrown unchanged, which ends the whole
                // walk over every package.
                auto text = host.recoverable(e);
                if (!text)
                    throw;
                host.log_error(*text);
            }
        }
    }
}

// ---- pre-upgrade link check -----------------------------------------------------------------

namespace {

// The libraries an executable's recorded ldd answer resolves and that have no "so" row: a library
// that needs no other library, one under /usr/share, one of a package that is not checked. Their
// exported symbols are read only for executables that would otherwise be reported, each library
// once per check; the ldd answers are selected the first time one is needed.
class UnrecordedLibraries {
public:
    // Both members are references, so the host and the recorded set must outlive this object.
    UnrecordedLibraries(VerdictHost &host, const std::unordered_set<std::string> &recorded)
        : host_(host), recorded_(recorded)
    {
    }

    // `missing` without the symbols that those libraries of this executable export.
    std::vector<std::string> still_missing(const std::string &package, const std::string &file,
                                           std::vector<std::string> missing)
    {
        // The loop stops once nothing is missing, so later libraries are never read.
        for (const std::string &library : libraries_of(package, file)) {
            if (missing.empty())
                break;
            const auto &exported = symbols_of(library);
            // Erase-remove keeps the remaining missing symbols in their original order.
            missing.erase(std::remove_if(missing.begin(), missing.end(),
                                         [&](const std::string &sym) {
                                             return exported.count(sym) > 0;
                                         }),
                          missing.end());
        }
        return missing;
    }

private:
    static std::string key(const std::string &package, const std::string &file)
    {
        // The NUL byte separates the parts, so "ab" with "c" and "a" with "bc" give different
        // keys.
        return package + '\0' + file;
    }

    std::vector<std::string> libraries_of(const std::string &package, const std::string &file)
    {
        // The full exe query runs once, at the first executable that needs it; every later call is
        // a map lookup.
        if (!answers_) {
            answers_.emplace();
            for (const auto &row :
                 host_.select_all("SELECT debname,file,ldd FROM ELFINFO WHERE type='exe'")) {
                expect_values(row, 3);
                // Rows with the same package and file add to one shared list.
                auto &libraries = (*answers_)[key(text_or_empty(row[0]), text_or_empty(row[1]))];
                for (auto &entry : splitlines(text_or_empty(row[2])))
                    // Missing-library lines and relative names name no file; libraries under
                    // /usr/lib and /lib are the row's system libraries, whose symbols it holds.
                    if (starts_with(entry, "/") && !contains(entry, "not found") &&
                        !starts_with(entry, "/usr/lib") && !starts_with(entry, "/lib") &&
                        !recorded_.count(entry))
                        libraries.push_back(std::move(entry));
            }
        }
        auto it = answers_->find(key(package, file));
        // A copy is returned; an executable without a row has no libraries.
        return it == answers_->end() ? std::vector<std::string>() : it->second;
    }

    const std::unordered_set<std::string> &symbols_of(const std::string &library)
    {
        // try_emplace adds an empty set on the first request. A library that no longer exists is
        // then remembered as exporting nothing and is not checked again.
        auto [it, added] = symbols_.try_emplace(library);
        // A library that is gone since the collection provides nothing.
        if (added && host_.exists(library))
            for (auto &line : splitlines(host_.provided_symbols(library)))
                it->second.insert(std::move(line));
        return it->second;
    }

    VerdictHost &host_;
    const std::unordered_set<std::string> &recorded_;
    std::optional<std::unordered_map<std::string, std::vector<std::string>>> answers_;
    std::unordered_map<std::string, std::unordered_set<std::string>> symbols_;
};

} // namespace

void compare_preupgrade_ldd_res(VerdictHost &host, CountSink &counts)
{
    // The provided lines of every recorded library; the texts stay alive with `libraries`.
    Rows libraries = host.select_all("SELECT file,provide FROM ELFINFO WHERE type='so'");
    std::unordered_set<std::string> provided;
    std::unordered_set<std::string> recorded;
    for (const auto &row : libraries) {
        expect_values(row, 2);
        // Every 'so' path goes into `recorded`, and all provide lines go into one shared set,
        // without tracking which library exports which symbol.
        recorded.insert(text_or_empty(row[0]));
        for (auto &line : splitlines(text_or_empty(row[1])))
            provided.insert(std::move(line));
    }
    // The sets own their strings, so the rows can be released before the executables are read.
    libraries.clear();
    UnrecordedLibraries unrecorded(host, recorded);

    Rows executables = host.select_all(
        "SELECT debname,file,require,ldd_sys,ldd_sys_provide,notfound FROM ELFINFO "
        "WHERE type='exe'");
    for (const auto &row : executables) {
        expect_values(row, 6);
        const std::string &package = text_or_empty(row[0]);
        const std::string &file = text_or_empty(row[1]);
        auto required = splitlines(text_or_empty(row[2]));
        auto system_libs = splitlines(text_or_empty(row[3]));
        // Counts are sent for every executable, before any judgement.
        counts.add(required.size(), system_libs.size());
        // A non-empty notfound column reports the package but does not stop the symbol check
        // below.
        if (truthy(row[5])) {
            host.log_info("ldd_lost uncompat package add:" + package);
            host.add_return(package);
            host.append_status(package, "链接库文件缺失", file);
        }
        std::unordered_set<std::string> system_provided;
        for (auto &line : splitlines(text_or_empty(row[4])))
            system_provided.insert(std::move(line));
        std::vector<std::string> missing;
        // `seen` holds views into `required`, which outlives the loop. It keeps each missing
        // symbol once, in first-seen order.
        std::unordered_set<std::string_view> seen;
        for (const auto &sym : required)
            if (!provided.count(sym) && !system_provided.count(sym) && seen.insert(sym).second)
                missing.push_back(sym);
        // The unrecorded libraries are read only for an executable that still has something
        // missing.
        if (!missing.empty())
            missing = unrecorded.still_missing(package, file, std::move(missing));
        if (!missing.empty()) {
            host.log_info("symbol_lost uncompat package add:" + package);
            host.add_return(package);
            host.append_status(package,
                               "应用文件需求符号缺失，存在潜在运行风险：" + host.set_text(missing),
                               file);
        }
    }
}

// ---- lost and changed libraries -------------------------------------------------------------

void compare_ldd_res(VerdictHost &host)
{
    for (const auto &row : host.select_all("SELECT debname,file,ldd FROM ELFINFO WHERE type='exe'")) {
        expect_values(row, 3);
        const std::string &package = text_or_empty(row[0]);
        const std::string &file = text_or_empty(row[1]);
        std::optional<std::vector<std::string>> current;
        // A file that no longer exists is never passed to ldd, so `current` stays empty.
        if (host.exists(file))
            current = host.ldd(file, &package);
        // An ldd answer of none is reported in the same way as a missing file.
        if (!current) {
            host.log_info("ldd_losts uncompat package add:" + package);
            host.add_return(package);
            host.append_status(package, "库文件丢失", file);
            host.log_error("库文件丢失: " + package + "/" + file);
            continue;
        }
        std::unordered_set<std::string> now(current->begin(), current->end());
        bool changed = false;
        // Only recorded dependencies absent from today's answer count; a new dependency does not
        // mark a change.
        for (const auto &dep : splitlines(text_or_empty(row[2])))
            if (!now.count(dep)) {
                changed = true;
                break;
            }
        // A change gives only a status record and a log line; the package does not enter the
        // return set.
        if (changed) {
            host.log_info("ldd_change uncompat package add:" + package);
            host.append_status(package, "依赖文件变化，存在潜在运行风险", file);
        }
    }
}

void compare_elf_ldd_with_sym_db(VerdictHost &host, RemovedLibraries &sym_db)
{
    Rows executables = host.select_all("SELECT debname,file,ldd FROM EXEINFO");
    std::unordered_set<std::string> removed;
    // Collects the removed entries of every source and version pair into one set, skipping NULL
    // values.
    for (const auto &[source, version] : sym_db.sources())
        for (const auto &elf : sym_db.removed(source, version))
            if (elf)
                removed.insert(*elf);
    for (const auto &row : executables) {
        expect_values(row, 3);
        const std::string &package = text_or_empty(row[0]);
        const std::string &library = text_or_empty(row[2]);
        // The match is by base name: an ldd value /x/libfoo.so.1 matches a removed entry
        // libfoo.so.1.
        if (!removed.count(std::string(file_name(library))))
            continue;
        host.log_info("ldd_losted uncompat package add:" + package);
        host.add_return(package);
        host.append_status(package, "链接库缺失", library);
    }
}

// ---- system libraries inside packages -------------------------------------------------------

namespace {

// The machine name as an SQL text literal's content.
std::string sql_literal_content(const std::string &s)
{
    // Each single quote is doubled, so o'x becomes o''x inside the literal.
    std::string out;
    for (char c : s) {
        out += c;
        if (c == '\'')
            out += '\'';
    }
    return out;
}

} // namespace

std::string syslib_query(const std::string &machine)
{
    const std::string m = sql_literal_content(machine);
    const std::string arch_dir = "/usr/lib/" + m + "-linux-gnu/";
    // The first group selects library names. The second keeps files not in a deeper folder:
    // /usr/lib/libz.so.1 passes, /usr/lib/foo/libz.so does not, and /lib entries always pass it.
    return "SELECT debname,file FROM ELFINFO WHERE (file LIKE '/usr/lib/lib%.so' OR file LIKE "
           "'/usr/lib/lib%.so.%' OR file LIKE '/lib/lib%.so.%' OR file LIKE '" +
           arch_dir + "lib%.so' OR file LIKE '" + arch_dir +
           "lib%.so.%')"
           // Directly in /usr/lib, or directly in the machine's library folder.
           " AND (file NOT LIKE '/usr/lib/%/%' OR (file LIKE '" +
           arch_dir + "%' AND file NOT LIKE '" + arch_dir + "%/%'))";
}

bool syslib_path_matches(std::string_view path, const std::string &machine)
{
    // Python's "$" also matches before a final line break.
    if (ends_with(path, "\n"))
        path.remove_suffix(1);
    auto name_matches = [](std::string_view name) {
        // An empty name, or one containing a slash, is not a file directly in the folder.
        if (name.empty() || name.find('/') != std::string_view::npos)
            return false;
        // "[^/]+\.so(?:\.\d+)*": some ".so" after the first character, then only ".DIGITS".
        for (size_t at = name.find(".so", 1); at != std::string_view::npos;
             at = name.find(".so", at + 1)) {
            // Each ".so" is tried in turn. In "a.so.x.so.1", the first fails at ".x" and the
            // second leaves ".1", which passes.
            std::string_view rest = name.substr(at + 3);
            bool ok = true;
            while (ok && !rest.empty()) {
                if (rest[0] != '.' || rest.size() < 2 || !std::isdigit((unsigned char)rest[1])) {
                    ok = false;
                    break;
                }
                size_t i = 1;
                while (i < rest.size() && std::isdigit((unsigned char)rest[i]))
                    ++i;
                rest.remove_prefix(i);
            }
            if (ok)
                return true;
        }
        return false;
    };
    // Only these two folders are tried, and any file name passes, not just names starting with
    // "lib".
    for (const std::string &prefix : {std::string("/usr/lib/"), "/usr/lib/" + machine + "-linux-gnu/"})
        if (starts_with(path, prefix) && name_matches(path.substr(prefix.size())))
            return true;
    return false;
}

void is_change_syslib(VerdictHost &host, const std::string &machine,
                      const std::function<void(const std::string &)> &change_syslib)
{
    // Each matching row is its own finding, so a package with several such files is reported once
    // per file.
    for (const auto &row : host.select_all(syslib_query(machine))) {
        expect_values(row, 2);
        const std::string &package = text_or_empty(row[0]);
        host.log_info("destory_uncompat package add:" + package);
        host.add_return(package);
        // The callback runs after add_return and before append_status. If append_status throws,
        // the package is already in both the return set and the callback's list.
        change_syslib(package);
        host.append_status(package, "软件内包含基础系统库，可能会改变运行环境",
                           text_or_empty(row[1]));
    }
}

void no_db_syslib(VerdictHost &host, const PackageFiles &packages, const std::string &machine)
{
    for (const auto &[package, files] : packages) {
        for (const auto &file : files) {
            try {
                if (!(host.is_elf(file) && !starts_with(file, "/usr/share")))
                    continue;
                // The same ELF and /usr/share filter as no_db_self_include applies above; this
                // line adds the path rule.
                if (!syslib_path_matches(file, machine))
                    continue;
                host.log_info("destory uncompat package add:" + package);
                host.add_return(package);
                host.append_status(package, "软件内包含基础系统库，可能会改变运行环境", file);
            } catch (const std::exception &e) {
                auto text = host.recoverable(e);
                if (!text)
                    throw;
                host.log_error(*text);
            }
        }
    }
}

std::string machine_name()
{
    struct utsname u;
    // On failure an empty name is returned, and no error reaches the caller.
    if (::uname(&u) != 0)
        return "";
    return u.machine;
}

} // namespace waypost::linkage_verdict
