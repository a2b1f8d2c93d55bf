// The library-directory comparison without Python; see lib_in_dir.hpp.
#include "waypost/package_inventory/lib_in_dir.hpp"

#include "waypost/core/errors.hpp"
#include "waypost/core/new_file.hpp"
#include "waypost/core/process.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>
#include <unordered_set>

namespace waypost::lib_in_dir {

// The text shown for a soname that has no entry in its side's path map.
const char *const UNKNOWN_PATH = "未知";

Listing list_regular_files(const std::string &dir)
{
    std::string start = dir;
    // For example, "-libs" becomes "./-libs"; an empty dir stays empty.
    if (!start.empty() && start[0] == '-')
        start = "./" + start;
    ProcessResult r = run_process({"find", start, "-type", "f", "-print0"});
    Listing out;
    size_t begin = 0;
    // Each path ends at a NUL, as -print0 writes it: "a\0b\0" gives "a" and "b".
    for (size_t end; (end = r.out.find('\0', begin)) != std::string::npos; begin = end + 1)
        out.paths.push_back(r.out.substr(begin, end - begin));
    out.errors = std::move(r.err);
    return out;
}

std::string library_key(const std::string &soname, const std::string &path)
{
    if (!soname.empty())
        return soname;
    // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is the key;
    // "/usr/lib/x.so" gives "x.so".
    return path.substr(path.rfind('/') + 1);
}

// Each line is appended to that line's key list once per occurrence.
void Side::add(const std::string &key, const std::string &path, std::vector<std::string> lines)
{
    std::vector<std::string_view> held;
    held.reserve(lines.size());
    for (auto &line : lines) {
        auto it = by_line_.find(line);
        if (it == by_line_.end()) {
            // The view stays valid: emplace_back on a deque never moves the elements already held.
            std::string_view kept = pool_.emplace_back(std::move(line));
            it = by_line_.emplace(kept, sym_to_lib_.size()).first;
            sym_to_lib_.push_back({kept, {}});
        }
        sym_to_lib_[it->second].second.push_back(key);
        held.push_back(sym_to_lib_[it->second].first);
    }
    // A repeated key keeps its first position in libs_ but takes the new path and lines.
    auto [it, fresh] = by_key_.emplace(key, libs_.size());
    if (fresh) {
        libs_.push_back({key, path, std::move(held)});
    } else {
        libs_[it->second].path = path;
        libs_[it->second].lines = std::move(held);
    }
}

const Side::Library *Side::find(const std::string &key) const
{
    auto it = by_key_.find(key);
    // The pointer points into libs_ and is valid only until the next add.
    return it == by_key_.end() ? nullptr : &libs_[it->second];
}

namespace {

using LineSet = std::unordered_set<std::string_view>;

LineSet line_set(const std::vector<std::string_view> &lines)
{
    return LineSet(lines.begin(), lines.end());
}

// Lost lines decide first: old {a,b} against new {a,c} gives lost [b] and an empty status; only
// with nothing lost are added lines counted, so old {a} against new {a,c} counts 1.
Verdict judge(const Side::Library &o, const Side::Library &n)
{
    Verdict v{o.key, {}, {}};
    LineSet new_lines = line_set(n.lines);
    LineSet lost_seen;
    // lost_seen keeps a line that repeats on the old side to one entry.
    for (const auto &line : o.lines)
        if (!new_lines.count(line) && lost_seen.insert(line).second)
            v.lost.emplace_back(line);
    if (!v.lost.empty())
        return v;
    LineSet old_lines = line_set(o.lines);
    LineSet added;
    for (const auto &line : n.lines)
        if (!old_lines.count(line))
            added.insert(line);
    if (added.empty())
        v.status = "无接口改动 " + o.path + " " + n.path;
    else
        v.status = "无接口删减 ,新增 " + std::to_string(added.size()) + " 个接口 ";
    return v;
}

} // namespace

std::vector<Verdict> compare_sides(const Side &old_side, const Side &new_side)
{
    std::vector<Verdict> out;
    for (const auto &o : old_side.libraries()) {
        if (const auto *n = new_side.find(o.key))
            out.push_back(judge(o, *n));
        else
            out.push_back({o.key, {}, "缺失库 " + o.path});
    }
    for (const auto &n : new_side.libraries())
        if (!old_side.find(n.key))
            out.push_back({n.key, {}, "新增库 " + n.path});
    return out;
}

Migration analyze_migration(const SymbolIndex &old_sym_to_lib, const SymbolIndex &new_sym_to_lib,
                            const PathMap &old_paths, const PathMap &new_paths)
{
    // A hash index over the new side; its pointers refer to new_sym_to_lib's vectors, which must
    // outlive the call.
    std::unordered_map<std::string_view, const std::vector<std::string_view> *> new_index;
    new_index.reserve(new_sym_to_lib.size());
    for (const auto &[line, libs] : new_sym_to_lib)
        new_index.emplace(line, &libs);
    auto path_of = [](const PathMap &m, std::string_view key) {
        auto it = m.find(std::string(key));
        return it == m.end() ? std::string(UNKNOWN_PATH) : it->second;
    };

    Migration out;
    for (const auto &[symbol, old_libs] : old_sym_to_lib) {
        auto hit = new_index.find(symbol);
        if (hit == new_index.end()) {
            Missing m{std::string(symbol), {old_libs.begin(), old_libs.end()}, {}};
            for (const auto &lib : old_libs)
                m.old_paths.push_back(path_of(old_paths, lib));
            out.missing.push_back(std::move(m));
            // A missing symbol skips the migration and duplication checks below.
            continue;
        }
        const auto &new_libs = *hit->second;
        std::unordered_set<std::string_view> new_set(new_libs.begin(), new_libs.end());
        bool shared = false;
        for (const auto &lib : old_libs)
            shared = shared || new_set.count(lib);
        // Migration is recorded only when no old provider still provides the symbol; every old-new
        // pair is listed, so two old and three new libraries give six entries.
        if (!shared)
            for (const auto &from : old_libs)
                for (const auto &to : new_libs)
                    out.migrated.push_back({std::string(symbol), std::string(from), std::string(to),
                                            path_of(old_paths, from), path_of(new_paths, to)});
        // Several providers on a side are recorded whether or not the symbol migrated.
        if (old_libs.size() > 1)
            out.duplicated.push_back({std::string(symbol), {old_libs.begin(), old_libs.end()}, true});
        if (new_libs.size() > 1)
            out.duplicated.push_back({std::string(symbol), {new_libs.begin(), new_libs.end()}, false});
    }
    return out;
}

void replace_file(const std::string &path, const std::string &bytes)
{
    // The reports lie in the result folder: private to the running account.
    waypost::replace_file(path, bytes, 0600);
}

} // namespace waypost::lib_in_dir
