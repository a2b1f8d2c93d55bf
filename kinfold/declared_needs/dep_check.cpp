/*
 * Does the check's native work, with no Python objects: it tells ELF files by their content types,
 * lists DT_NEEDED names with objdump -p, resolves them with ldd, names owners, reads unit-file
 * dependencies, finds D-Bus names, and judges install paths and writes the path reports.
 * walk_elf_files drives the ELF part: for each file it checks the kind, records restricted bus
 * names and calls elf_depends (ldd, then objdump, joined by parse_ldd_output). Each new library
 * goes to the owner hook and each unresolved name to the apt-file hook of ElfWalkHooks. Tool runs
 * are bounded by FILE_COMMAND_TIME_LIMIT and the caller's checkpoint, and a timeout is printed,
 * not thrown.
 */
#include "kinfold/declared_needs/dep_check.hpp"

#include "waypost/core/content_type.hpp"
#include "waypost/core/elf.hpp"
#include "waypost/core/errors.hpp"
#include "waypost/core/ldd.hpp"
#include "waypost/core/ldd_memo.hpp"
#include "waypost/core/process.hpp"
#include "waypost/core/text.hpp"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <regex>

namespace kinfold::declared_needs {

using waypost::contains;
using waypost::ends_with;
using waypost::starts_with;

namespace {

// "application/x-sharedlib\n" gives "x-sharedlib"; a type with no slash gives the stripped string
// whole.
std::string subtype(const std::string &mime)
{
    std::string s = waypost::strip(mime);
    auto slash = s.rfind('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
}

} // namespace

// A library needs both types to agree; a sharedlib or executable content type whose fast type says
// only octet-stream counts as a program; any other pair, such as both "x-executable", gives
// nullopt.
std::optional<std::string> file_kind(const std::string &content_type, const std::string &fast_type)
{
    const std::string content = subtype(content_type);
    const std::string fast = subtype(fast_type);
    if (content == "x-shared-library" && fast == "x-shared-library")
        return "lib";
    if (content == "x-sharedlib" && fast == "x-sharedlib")
        return "lib";
    if ((content == "x-sharedlib" || content == "x-executable") && fast == "octet-stream")
        return "exe";
    return std::nullopt;
}

std::vector<std::string> with_operand(std::vector<std::string> args, const std::string &operand)
{
    // The "--" keeps an operand such as "-x" from being read as an option; the empty string gets
    // no "--".
    if (!operand.empty() && operand[0] == '-')
        args.push_back("--");
    args.push_back(operand);
    return args;
}

NeededListing objdump_needed_output(const std::string &elf_file,
                                    const std::function<void()> &checkpoint)
{
    waypost::ProcessOptions opts;
    // Only standard output is kept, so objdump's warnings never reach the NEEDED lines.
    opts.capture_stderr = false;
    waypost::bound(opts, {waypost::FILE_COMMAND_TIME_LIMIT, checkpoint});
    waypost::ProcessResult r;
    try {
        r = waypost::run_tool(with_operand({"objdump", "-p"}, elf_file), opts);
    } catch (const waypost::ProcessTimeout &e) {
        // A timeout gives empty text, ok false and the timeout message, and does not throw.
        return {"", false, e.what()};
    }
    // grep NEEDED | awk '{print $2}': awk splits at runs of blanks and tabs.
    std::string out;
    for (const std::string &line : waypost::split(r.out, "\n")) {
        // Any line holding NEEDED counts; "  NEEDED  libc.so.6" gives "libc.so.6", and a line with
        // one field adds an empty line, as awk prints one.
        if (!contains(line, "NEEDED"))
            continue;
        std::vector<std::string> fields;
        size_t i = 0;
        while (i < line.size() && fields.size() < 2) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
                ++i;
            size_t start = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t')
                ++i;
            if (i > start)
                fields.push_back(line.substr(start, i - start));
        }
        out += (fields.size() > 1 ? fields[1] : "") + "\n";
    }
    // ok only when objdump exited normally with status 0; the text is returned either way.
    return {out, r.exited && r.status == 0, ""};
}

std::vector<std::string> needed_lines(const std::string &text)
{
    std::vector<std::string> out;
    // Blank lines stay as empty entries; only the blanks around each name go.
    for (const std::string &line : waypost::splitlines(text))
        out.push_back(waypost::strip(line));
    return out;
}

ElfDepends parse_ldd_output(const std::string &text, const std::string &file,
                            const std::vector<std::string> &needed,
                            const std::set<std::string> &package_names)
{
    ElfDepends out;
    const std::string cwd = waypost::py_dirname(file);
    for (const std::string &raw : waypost::splitlines(waypost::strip(text))) {
        std::string line = waypost::strip(raw);
        // "libx.so.1 => not found" adds "libx.so.1" to not_found, whatever its word count.
        if (contains(line, "not found")) {
            auto words = waypost::split_words(line);
            out.not_found.push_back(words.empty() ? "" : words[0]);
            continue;
        }
        auto words = waypost::split_words(line);
        // Only four-word lines, "name => path (0xaddr)", are used; a two-word line such as
        // "/lib64/ld-linux-x86-64.so.2 (0x...)" is dropped.
        if (words.size() != 4)
            continue;
        const std::string &name = words[0];
        // A name is kept only if objdump lists it as NEEDED (a direct need, not a need of a need)
        // and the package ships no file of that base name.
        if (std::find(needed.begin(), needed.end(), name) == needed.end() ||
            package_names.count(name))
            continue;
        std::string lib = words[2];
        // Relative paths are taken from the file's folder: for "/p/bin/app", "../lib/x.so" gives
        // "/p/lib/x.so" and a bare "x.so" gives "/p/bin/x.so".
        if (!starts_with(lib, "/") && !starts_with(lib, "./") && !starts_with(lib, "../"))
            lib = "./" + lib;
        if (starts_with(lib, "./"))
            lib = cwd + lib.substr(1);
        else if (starts_with(lib, "../"))
            lib = waypost::py_dirname(cwd) + lib.substr(2);
        out.libs.push_back(waypost::py_normpath(lib));
    }
    return out;
}

ElfDepends elf_depends(const std::string &file, const std::set<std::string> &package_names,
                       const std::function<void(const std::string &)> &print,
                       const std::function<void()> &checkpoint)
{
    // ldd gets the absolute path: it runs in the file's own folder, where a relative path (from a
    // relative working folder) would name nothing.
    std::string absolute = file;
    // getcwd with a null buffer allocates the text, which the unique_ptr frees.
    if (!starts_with(file, "/")) {
        std::unique_ptr<char, decltype(&std::free)> here(::getcwd(nullptr, 0), &std::free);
        if (!here)
            waypost::throw_os_error("cannot read the working directory", "");
        absolute = std::string(here.get()) + "/" + file;
    }
    waypost::LddOutput ldd;
    try {
        ldd = waypost::run_ldd_once(absolute, {waypost::FILE_COMMAND_TIME_LIMIT, checkpoint});
    } catch (const waypost::OsError &) {
        // An ldd that cannot run takes the failing path below, as a nonzero status.
        ldd.status = 127; // ldd could not run: a failing ldd
    }
    if (!ldd.time_out.empty())
        print(file + ": " + ldd.time_out);
    NeededListing needed = objdump_needed_output(file, checkpoint);
    if (!needed.time_out.empty())
        print(file + ": " + needed.time_out);
    // Output that is not UTF-8 raises NotUtf8 with the raw bytes; the walk skips the file, and
    // get_elf_depends turns it into a decoding error.
    if (!waypost::is_valid_utf8(needed.text))
        throw NotUtf8("objdump 输出的库名不是 UTF-8", needed.text);
    std::vector<std::string> needed_names = needed_lines(needed.text);
    // A failed ldd gives no libraries; the file counts as examined only when objdump ran and
    // listed no NEEDED, as for a static program.
    if (ldd.status != 0) {
        print("查询" + file + "链接库名失败,请检查手动核对");
        // A file that needs nothing (a static program) is known all the same.
        ElfDepends none;
        none.examined = needed.ok && needed_names.empty();
        return none;
    }
    if (!waypost::is_valid_utf8(ldd.out))
        throw NotUtf8("ldd 的输出不是 UTF-8", ldd.out);
    ElfDepends deps = parse_ldd_output(ldd.out, file, needed_names, package_names);
    // Examined follows objdump alone: ldd succeeded, so only a failed or timed-out objdump leaves
    // the file unexamined.
    deps.examined = needed.ok;
    return deps;
}

std::string before_colon(const std::string &text)
{
    auto colon = text.find(':');
    // Text with no colon comes back whole.
    return colon == std::string::npos ? text : text.substr(0, colon);
}

std::pair<std::string, std::string> owner_candidates(const std::string &so_name)
{
    // "/usr/lib/a.so" gives {"/usr/lib/a.so", "/lib/a.so"}, and "/lib/a.so" gives the same pair.
    if (starts_with(so_name, "/usr"))
        return {so_name, so_name.substr(4)};
    return {"/usr" + so_name, so_name};
}

std::optional<std::vector<std::string>> service_dependencies(const std::string &text)
{
    std::vector<std::string> words;
    for (const std::string &line : waypost::splitlines(text)) {
        std::string s = waypost::strip(line);
        if (!starts_with(s, "Requires") && !starts_with(s, "Requisite") &&
            !starts_with(s, "BindsTo"))
            continue;
        // "Requires=a.service b.service" gives "a.service" and "b.service"; a line without "="
        // adds nothing.
        std::vector<std::string> pieces = waypost::split(line, "=");
        if (pieces.size() < 2)
            continue;
        // A name seen on an earlier line is not added again, so the first-seen order stays.
        for (const std::string &w : waypost::split_words(pieces[1]))
            if (std::find(words.begin(), words.end(), w) == words.end())
                words.push_back(w);
    }
    // nullopt rather than an empty list, so callers can tell "nothing declared" with one test.
    if (words.empty())
        return std::nullopt;
    return words;
}

bool is_listed_service(const std::string &path)
{
    return starts_with(path, "/lib/systemd/system") && ends_with(path, ".service");
}

std::set<std::string> bus_names_in(const std::string &path)
{
    // A bus name starts with "org." or "com." and has only letters in each dotted part:
    // "org.freedesktop.DBus" matches, a part with a digit does not.
    static const std::regex BUS_NAME("^(org|com)\\.([a-zA-Z]+\\.)+[a-zA-Z]+$");
    std::set<std::string> out;
    for (const std::string &s : waypost::elf::printable_strings(path))
        if (std::regex_match(s, BUS_NAME))
            out.insert(waypost::strip(s));
    return out;
}

// ---- path standard ----

namespace {

// /usr/lib/ subfolders whose name starts with one of these stay where they are.
constexpr const char *EXEMPT_LIBRARY_NAMES[] = {"x86_64-linux-gnu", "systemd", "cups", "firmware",
                                                "modules"};

std::string replace_first(const std::string &s, const std::string &from, const std::string &to)
{
    auto at = s.find(from);
    // Only the first occurrence is replaced; text with no occurrence comes back unchanged.
    return at == std::string::npos ? s : s.substr(0, at) + to + s.substr(at + from.size());
}

} // namespace

PathVerdict check_path(const PathTables &tables, const std::string &path)
{
    // The checks run in order and the first hit wins: the two share markers, then /usr/lib/, then
    // the table's prefixes in table order.
    for (const auto &[marker, home] :
         {std::pair<std::string, std::string>{"/usr/share/tavro-", "/opt/system/resource/tavro/"},
          {"/usr/share/qilo-", "/opt/system/resource/qilo/"}}) {
        if (contains(path, marker)) {
            std::vector<std::string> pieces = waypost::split(path, "/usr/share/");
            // The suggestion keeps the text after "/usr/share/": "/usr/share/tavro-x/a" gives
            // "/opt/system/resource/tavro/tavro-x/a".
            return {true, path, home + pieces[1]};
        }
    }
    bool exempt = true;
    if (starts_with(path, "/usr/lib/")) {
        // For "/usr/lib/foo/bar" the pieces are "", "usr", "lib", "foo", so the component is "foo"
        // and the suggestion "/opt/system/lib/foo/bar".
        std::string component = waypost::split(path, "/")[3];
        exempt = false;
        for (const char *name : EXEMPT_LIBRARY_NAMES)
            exempt = exempt || starts_with(component, name);
        if (!exempt)
            return {true, path, replace_first(path, "/usr/lib/", "/opt/system/lib/")};
    }
    // A path exempt under /usr/lib/, or outside it, can still be moved by a table prefix.
    for (const auto &[prefix, relocated] : tables.mapping)
        if (starts_with(path, prefix))
            return {true, path, replace_first(path, prefix, relocated)};
    return {false, path, ""};
}

std::string classify_path(const PathTables &tables, const std::string &path)
{
    // Categories are tried in table order, and the first one with a matching prefix names the
    // path.
    for (const auto &[name, prefixes] : tables.categories)
        for (const std::string &prefix : prefixes)
            if (starts_with(path, prefix))
                return name;
    return "other";
}

std::string violation_message(const std::string &path, const std::string &suggested)
{
    return "文件 '" + path + "' 应该放在 '" + suggested + "'";
}

std::vector<std::string> fix_commands(const std::vector<std::pair<std::string, std::string>> &moves)
{
    std::vector<std::string> out;
    for (const auto &[from, to] : moves) {
        std::string comment;
        // Newlines and carriage returns in the name are written as "\n" and "\r", so the "#"
        // comment stays on one line.
        for (char c : waypost::py_basename(from)) {
            if (c == '\n')
                comment += "\\n";
            else if (c == '\r')
                comment += "\\r";
            else
                comment += c;
        }
        out.push_back("# 移动 " + comment);
        // Each move gives four lines: the comment, mkdir -p of the target folder, the quoted mv,
        // and a blank line.
        out.push_back("mkdir -p " + waypost::shell_quote(waypost::py_dirname(to)));
        out.push_back("mv " + waypost::shell_quote(from) + " " + waypost::shell_quote(to));
        out.push_back("");
    }
    return out;
}

namespace {

const std::string RULE(60, '=');

std::string join_lines(const std::vector<std::string> &lines)
{
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i)
        out += (i ? "\n" : "") + lines[i];
    return out;
}

} // namespace

std::string batch_report(const ReportSummary &summary, const std::vector<ReportPackage> &packages)
{
    std::vector<std::string> lines = {RULE, "文件路径规范检查报告", RULE,
                                      "总软件包数: " + std::to_string(summary.total_packages),
                                      "有违规的软件包: " +
                                          std::to_string(summary.packages_with_violations),
                                      "总文件数: " + std::to_string(summary.total_files),
                                      "总违规数: " + std::to_string(summary.total_violations),
                                      "",
                                      "违规按类别统计:"};
    // Byte order of UTF-8 is code-point order.
    auto categories = summary.by_category;
    // Sorted by name, and stable, so a repeated name keeps its counts in their given order.
    std::stable_sort(categories.begin(), categories.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    for (const auto &[name, count] : categories)
        lines.push_back("  " + name + ": " + std::to_string(count));
    lines.insert(lines.end(), {"", RULE, "详细违规信息:", RULE});
    for (const ReportPackage &p : packages) {
        // Packages with no violation are left out of the detail part but still counted in the
        // summary.
        if (p.violation_count <= 0)
            continue;
        lines.push_back("");
        lines.push_back("软件包: " + p.name);
        lines.push_back("违规文件数: " + std::to_string(p.violation_count) + "/" +
                        std::to_string(p.total_files));
        for (const std::string &m : p.messages)
            lines.push_back("  ✗ " + m);
    }
    return join_lines(lines);
}

std::string package_report(const ReportPackage &p)
{
    std::vector<std::string> lines = {"",
                                      "软件包: " + p.name,
                                      "总文件数: " + std::to_string(p.total_files),
                                      "合规文件: " + std::to_string(p.compliant_count),
                                      "违规文件: " + std::to_string(p.violation_count)};
    // A package with no violation gets one all-compliant line instead of a list.
    if (p.violation_count > 0) {
        lines.insert(lines.end(), {"", "违规文件列表:"});
        for (const std::string &m : p.messages)
            lines.push_back("  ✗ " + m);
    } else {
        lines.insert(lines.end(), {"", "✓ 所有文件路径符合规范"});
    }
    return join_lines(lines);
}

// ---- the walk ----

namespace {

// A linear search keeps first-insertion order; created says whether the key was added, so callers
// fill a slot only once.
template <typename V>
V &entry(std::vector<std::pair<std::string, V>> &items, const std::string &key, bool &created)
{
    for (auto &item : items)
        if (item.first == key) {
            created = false;
            return item.second;
        }
    created = true;
    items.emplace_back(key, V{});
    return items.back().second;
}

std::optional<std::set<std::string>> restricted_names(const std::string &path,
                                                      const std::set<std::string> &restricted)
{
    std::set<std::string> found;
    try {
        for (const std::string &name : bus_names_in(path))
            if (restricted.count(name))
                found.insert(name);
    } catch (const waypost::OsError &) {
        // A file strings cannot read holds no name.
        return std::nullopt;
    }
    // nullopt both when nothing restricted turns up and when the file cannot be read.
    if (found.empty())
        return std::nullopt;
    return found;
}

} // namespace

ElfWalkResult walk_elf_files(const std::vector<std::string> &files,
                             const std::set<std::string> &restricted, const ElfWalkHooks &hooks)
{
    ElfWalkResult out;
    std::set<std::string> own_names;
    // Base names of every listed file, so a library the package ships is not reported, wherever
    // ldd found it.
    for (const std::string &f : files)
        own_names.insert(waypost::py_basename(f));
    // Shared by all files of the walk, so each library path and each unfound name is looked up at
    // most once.
    std::set<std::string> examined;
    for (const std::string &file : files) {
        waypost::ContentTypes types = waypost::query_content_types(file);
        if (!types.ok || !file_kind(types.content, types.fast))
            continue;
        ++out.elf_files;
        hooks.print("检查包内" + file + "依赖...");
        ElfDepends deps;
        try {
            // Bus names are recorded before elf_depends, so a file skipped below keeps its entry;
            // the first record of a file wins.
            if (auto names = restricted_names(file, restricted)) {
                bool created;
                auto &slot = entry(out.dbus_deb, file, created);
                if (created)
                    slot = *names;
            }
            deps = elf_depends(file, own_names, hooks.print, hooks.checkpoint);
        } catch (const NotUtf8 &e) {
            // A skipped file is counted in elf_files but not in examined, which lets the report
            // tell unexamined files from clean ones.
            hooks.print("跳过" + file + ": " + e.what());
            continue;
        } catch (const waypost::OsError &e) {
            hooks.print("跳过" + file + ": " + e.what());
            continue;
        }
        if (deps.examined)
            ++out.examined;
        if (deps.libs.empty())
            continue;
        for (const std::string &so : deps.libs) {
            if (auto names = restricted_names(so, restricted)) {
                bool created;
                auto &slot = entry(out.dbus_depends, so, created);
                if (created)
                    slot = *names;
            }
            // Bus names of a library are recorded on each sighting, but only the first sighting
            // asks for its owner.
            if (!examined.insert(so).second)
                continue;
            std::optional<std::string> owner = hooks.owner(so);
            // No owner, or an empty one, is not recorded; missing maps each owner to its libraries
            // in first-seen order.
            if (owner && !owner->empty()) {
                bool created;
                entry(out.missing, *owner, created).push_back(so);
            }
        }
        for (const std::string &name : deps.not_found) {
            if (!examined.insert(name).second)
                continue;
            std::optional<std::string> package = hooks.apt_file(name);
            // An empty or absent package is not recorded; apt_file maps each package to the names
            // it was found for.
            if (package && !package->empty()) {
                bool created;
                entry(out.apt_file, *package, created).push_back(name);
            }
        }
    }
    return out;
}

} // namespace kinfold::declared_needs
