// The ELF collector's native pass on a table-driven host: dlopen candidates, library resolution,
// the bounded full-scan closure, and the rows, logs, progress and skips of the two walks.
#include "waypost/content_scan/elf_pass.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace es = waypost::elf_scan;
using Strings = std::vector<std::string>;

// One first_so_match case: the text searched, and the expected first match, or nullopt when there
// is none.
struct SoCase {
    const char *item;
    std::optional<std::string> match; // what Python's re.findall(r"lib.*\.so\S*", item)[0] gives
};

TEST(FirstSoMatch, FollowsBacktrackingSemantics)
{
    // Worked traces. "/usr/lib/libbar.so" starts at the "lib" inside "/usr/lib/", because the
    // search begins at the first "lib" anywhere. "glibc.so.6" matches inside a word. "load libx.so
    // and liby.so.2" runs on to the last ".so" and then takes ".2". "lib\n.so" fails because
    // nothing crosses a line feed. The no-break space and \x1f end the \S* tail like a blank does,
    // while "é" is kept in it.
    const SoCase cases[] = {
        {"libfoo.so.1", "libfoo.so.1"},
        {"/usr/lib/libbar.so", "lib/libbar.so"},
        {"glibc.so.6", "libc.so.6"},
        {"load libx.so and liby.so.2", "libx.so and liby.so.2"},
        {"libGL.so.1 (fallback)", "libGL.so.1"},
        {"no match", std::nullopt},
        {"libfoo", std::nullopt},
        {".so lib", std::nullopt},
        {"lib.so", "lib.so"},
        {"libz.so\tx", "libz.so"},
        {"a\nlibq.so", "libq.so"},
        {"lib\n.so", std::nullopt},
        {"libz.so\u00a0x", "libz.so"},
        {"libz.so\x1fx", "libz.so"},
        {"lib x.so", "lib x.so"},
        {"libA.so libB.so\nlibC.so", "libA.so libB.so"},
        {"xlib\n.so libD.so.3 tail", "libD.so.3"},
        {"lib\u00e9.so.1\u00e9 z", "lib\u00e9.so.1\u00e9"},
    };
    // SCOPED_TRACE puts the item into any failure message, so a failing row of the table can be
    // told apart from the others.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.item);
        EXPECT_EQ(es::first_so_match(c.item), c.match);
    }
}

// build_basename_index maps a base name to its full paths in package order. resolve_lib_path picks
// a candidate: the first one when no package files are given, otherwise the one in those files, or
// nullopt if the package has none. An absolute name comes back as itself, even with no candidates.
TEST(ResolveLibPath, PrefersThePackagesOwnFile)
{
    const std::vector<es::Package> pkgs = {
        {"a", {"/opt/a/libfoo.so.1", "/opt/a/bin/a"}, {}},
        {"b", {"/opt/b/libfoo.so.1"}, {}},
        {"c", {"/opt/c/bin/c"}, {}},
    };
    auto index = es::build_basename_index(pkgs);
    // ASSERT rather than EXPECT, because the next line keeps a pointer into this very entry.
    ASSERT_EQ(index["libfoo.so.1"], (Strings{"/opt/a/libfoo.so.1", "/opt/b/libfoo.so.1"}));
    const Strings *cands = &index["libfoo.so.1"];
    EXPECT_EQ(es::resolve_lib_path("libfoo.so.1", cands, nullptr), "/opt/a/libfoo.so.1");
    EXPECT_EQ(es::resolve_lib_path("libfoo.so.1", cands, &pkgs[1].files), "/opt/b/libfoo.so.1");
    EXPECT_EQ(es::resolve_lib_path("libfoo.so.1", cands, &pkgs[2].files), std::nullopt);
    EXPECT_EQ(es::resolve_lib_path("/usr/lib/aarch64-linux-gnu/libz.so.1", nullptr, &pkgs[0].files),
              "/usr/lib/aarch64-linux-gnu/libz.so.1");
}

// A host answering from tables; records what the pass asks and hands over.
class TableHost : public es::ElfPassHost {
public:
    // Answers for file_type, nm_require, nm_provide and md5, keyed by path.
    std::map<std::string, std::string> type, require, provide, md5_of;
    // is_elf is true only for these paths.
    std::set<std::string> elves;
    std::map<std::string, Strings> strings_of;
    std::map<std::pair<std::string, std::string>, std::optional<Strings>> ldd_of; // (path, pkg|"")
    std::set<std::string> failing;    // nm_require throws for these
    std::set<std::string> unreadable; // access fails with EACCES
    std::set<std::string> vanished;   // access fails with ENOENT
    // Keyed by package index; an index that is not listed is not virtualised.
    std::map<size_t, es::VirtualApp> virtual_apps;
    // With progress starting at 5, the first step records "6".
    bool progress_on = true;
    int progress = 5;

    // What the pass handed over, in call order.
    Strings logs, skips, progress_sent, high;
    std::map<std::string, std::string> memo;
    // Calls are counted even when ldd fails. This lets tests prove that the memo and the SYMINFO
    // dedup avoid a second listing.
    std::map<std::string, int> provide_calls, ldd_calls;
    // Rows for each table, indexed by the enum's value.
    std::array<std::vector<Strings>, es::TABLE_COUNT> rows;
    std::vector<es::Table> batches;

    // The count guard returns "" for an unknown path without adding an entry to the map.
    std::string file_type(const std::string &p) override { return type.count(p) ? type[p] : ""; }
    bool is_elf(const std::string &p) override { return elves.count(p) != 0; }
    std::string nm_require(const std::string &p) override
    {
        if (failing.count(p))
            throw es::FileProblem("get_nm_require_res: broken");
        // An unlisted path gets an empty requirement text, because operator[] inserts "".
        return require[p];
    }
    std::string nm_provide(const std::string &p) override
    {
        ++provide_calls[p];
        // By default the answer is the base name, for example "/usr/lib/29r" gives "29r". A path
        // with no '/' gives npos + 1 == 0, so the whole string is returned.
        return provide.count(p) ? provide[p] : p.substr(p.rfind('/') + 1);
    }
    Strings strings(const std::string &p) override { return strings_of[p]; }
    std::string md5(const std::string &p) override { return md5_of[p]; }
    std::optional<Strings> ldd(const std::string &p, const std::string *pkg) override
    {
        ++ldd_calls[p];
        // A null package is looked up under "", the key the full scan's tables use.
        auto it = ldd_of.find({p, pkg ? *pkg : ""});
        if (it == ldd_of.end())
            return std::nullopt;
        return it->second;
    }
    std::optional<es::VirtualApp> virtual_app(size_t i) override
    {
        auto it = virtual_apps.find(i);
        if (it == virtual_apps.end())
            return std::nullopt;
        return it->second;
    }
    void log_info(const std::string &t) override { logs.push_back(t); }
    // "path: reason" is the form the skip tests compare against.
    void log_skip(const std::string &p, const std::string &r) override { skips.push_back(p + ": " + r); }
    void progress_step() override
    {
        if (progress_on)
            progress_sent.push_back(std::to_string(++progress));
    }
    // "index:path", where the index is the package's position; "0:" is the first package.
    void high_permission(size_t i, const std::string &p) override
    {
        high.push_back(std::to_string(i) + ":" + p);
    }
    // The set is ordered, so the same visited set always yields the same key. For example,
    // key("/usr/lib/A", {}) is "/usr/lib/A|".
    static std::string key(const std::string &lib, const std::set<std::string> &v)
    {
        std::string k = lib + "|";
        for (auto &s : v)
            k += s + ",";
        return k;
    }
    std::optional<std::string> memo_find(const std::string &lib, const std::set<std::string> &v) override
    {
        auto it = memo.find(key(lib, v));
        return it == memo.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    void memo_store(const std::string &lib, const std::set<std::string> &v, const std::string &t) override
    {
        memo[key(lib, v)] = t;
    }
    void add_row(es::Table t, Strings &&values) override
    {
        rows[static_cast<size_t>(t)].push_back(std::move(values));
    }
    void insert_batch(es::Table t) override { batches.push_back(t); }
    // errno is set the way access() would set it. The pass tells a vanished file (skipped) from an
    // unreadable one (high_permission). A path in both sets reports ENOENT.
    bool readable(const std::string &p) override
    {
        if (vanished.count(p)) {
            errno = ENOENT;
            return false;
        }
        if (unreadable.count(p)) {
            errno = EACCES;
            return false;
        }
        return true;
    }

    const std::vector<Strings> &table(es::Table t) const { return rows[static_cast<size_t>(t)]; }
};

// One dependency graph for FullScan::collect and the text expected from its top library.
struct ClosureCase {
    const char *name;
    std::map<std::string, std::optional<Strings>> graph; // library -> ldd entries (None: ldd fails)
    std::string top;
    std::string expected;
};

// The expected texts show that each library's provide text is followed, when it has dependencies,
// by a line feed and their texts joined by line feeds. A library already visited contributes "".
// Diamond traces: D gives "D"; B gives "B\nD"; C gives "C\n" because D is visited; A gives
// "A\nB\nD\nC\n". Entries marked "not found" and paths outside the system prefixes are not
// followed.
TEST(FullScan, CollectsEachReachableSystemLibraryOnce)
{
    const ClosureCase cases[] = {
        {"two leaves", {{"/usr/lib/A", Strings{"/usr/lib/B", "/usr/lib/C"}}, {"/usr/lib/B", Strings{}}, {"/usr/lib/C", Strings{}}},
         "/usr/lib/A", "A\nB\nC"},
        {"cycle", {{"/usr/lib/A", Strings{"/usr/lib/B"}}, {"/usr/lib/B", Strings{"/usr/lib/A"}}},
         "/usr/lib/A", "A\nB\n"},
        {"ldd fails", {{"/usr/lib/A", std::nullopt}}, "/usr/lib/A", "A"},
        {"missing ignored", {{"/usr/lib/A", Strings{"libx.so.1 => not found", "/lib/B"}}, {"/lib/B", Strings{}}},
         "/usr/lib/A", "A\nB"},
        {"not under a system prefix", {{"/usr/lib/A", Strings{"/opt/app/lib/libq.so", "/usr/lib64/E"}}, {"/usr/lib64/E", Strings{}}},
         "/usr/lib/A", "A\nE"},
        // A diamond: D is reached through B and again through C; its symbols appear once.
        {"diamond", {{"/usr/lib/A", Strings{"/usr/lib/B", "/usr/lib/C"}}, {"/usr/lib/B", Strings{"/usr/lib/D"}},
                     {"/usr/lib/C", Strings{"/usr/lib/D"}}, {"/usr/lib/D", Strings{}}},
         "/usr/lib/A", "A\nB\nD\nC\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TableHost host;
        for (const auto &[lib, deps] : c.graph)
            host.ldd_of[{lib, ""}] = deps;
        es::BasenameIndex index;
        es::FullScan full(host, index);
        std::set<std::string> visited;
        // The visited set is filled by the call and shared across its recursion.
        EXPECT_EQ(full.collect(c.top, visited), c.expected);
        EXPECT_TRUE(visited.count(c.top));
        // The second top-level call is answered by the memo: no listing runs again.
        auto calls = host.ldd_calls;
        std::set<std::string> fresh;
        EXPECT_EQ(full.collect(c.top, fresh), c.expected);
        EXPECT_EQ(host.ldd_calls, calls);
        // The stored text is keyed by the top library and the empty visited set it was entered
        // with.
        EXPECT_EQ(host.memo.at(TableHost::key(c.top, {})), c.expected);
    }
}

// Followed route by route, this graph would need 2^30 listings. With the visited set, each library
// is listed once.
TEST(FullScan, WideRepetitionStaysLinear)
{
    // Every library of a 30-level ladder needs both libraries of the next level: 2^30 routes.
    TableHost host;
    for (int level = 0; level < 30; ++level)
        for (char side : {'l', 'r'}) {
            std::string lib = "/usr/lib/" + std::to_string(level) + side;
            Strings deps;
            if (level < 29)
                deps = {"/usr/lib/" + std::to_string(level + 1) + "l",
                        "/usr/lib/" + std::to_string(level + 1) + "r"};
            host.ldd_of[{lib, ""}] = deps;
        }
    es::BasenameIndex index;
    es::FullScan full(host, index);
    std::set<std::string> visited;
    std::string text = full.collect("/usr/lib/0l", visited);
    EXPECT_LT(text.size(), 1000u);
    // 59, not 60: "0r" is needed only from a level above 0, and the walk starts at "0l".
    EXPECT_EQ(visited.size(), 59u);
    // The library reachable by the most routes was still listed only once.
    EXPECT_EQ(host.provide_calls["/usr/lib/29r"], 1);
}

// The bare names from ldd are resolved through the package index. libown.so becomes
// /opt/p/libown.so, which is outside the system prefixes and so is not followed. libsys.so becomes
// a system path and its default provide text is added.
TEST(FullScan, ResolvesNamesThroughThePackageFiles)
{
    TableHost host;
    host.ldd_of[{"/usr/lib/A", ""}] = Strings{"libown.so", "libsys.so"};
    host.ldd_of[{"/usr/lib/x86_64-linux-gnu/libsys.so", ""}] = Strings{};
    std::vector<es::Package> pkgs = {{"p", {"/opt/p/libown.so", "/usr/lib/x86_64-linux-gnu/libsys.so"}, {}}};
    auto index = es::build_basename_index(pkgs);
    es::FullScan full(host, index);
    std::set<std::string> visited;
    EXPECT_EQ(full.collect("/usr/lib/A", visited), "A\nlibsys.so");
}

// Three packages: "app" (an executable with a private library that pulls in base libraries, a
// dlopen caller, a missing library), "wine" (a virtualised application), "tool" (an executable
// linking a system library that "app" links too).
class PassTest : public ::testing::Test {
protected:
    TableHost host;
    std::vector<es::Package> pkgs;
    // Passed to collect_elf_files as given.
    Strings ignore_lib = {"libc.so.6", "libdl.so.2", "libm.so.6", "librt.so.1", "librt.so.1",
                          "libpthread.so.0", "libutil.so.1", "libstdc++.so.6", "libgcc_s.so.1"};
    const std::string libc = "/lib/x86_64-linux-gnu/libc.so.6";
    const std::string libz = "/lib/x86_64-linux-gnu/libz.so.1";

    void SetUp() override
    {
        pkgs = {
            {"app", {"/opt/app/bin/app", "/opt/app/lib/libfoo.so", "/opt/app/priv/libc.so.6",
                     "/opt/app/lib/libmine.so.2", "/usr/share/app/x.so", "/opt/app/secret",
                     "/opt/app/gone"}, {}},
            {"wine-app", {"/opt/wine/bin/w"}, {}},
            {"tool", {"/usr/bin/tool", "/usr/bin/broken"}, {}},
        };
        for (auto &p : pkgs)
            p.fs_files = p.files;
        // Index 1 is "wine-app"; it becomes a virtualised application of kind "WINE".
        host.virtual_apps[1] = {"WINE", "Wine应用"};
        for (auto f : {"/opt/app/bin/app", "/opt/wine/bin/w", "/usr/bin/tool", "/usr/bin/broken"})
            host.type[f] = "exe", host.elves.insert(f);
        // x.so is typed and ELF but has no ldd entry, so it gets no ELFINFO row.
        for (auto f : {"/opt/app/lib/libfoo.so", "/opt/app/lib/libmine.so.2", "/usr/share/app/x.so"})
            host.type[f] = "lib", host.elves.insert(f);
        // An ELF file with no type, carrying an md5: a package-private copy of libc.
        host.elves.insert("/opt/app/priv/libc.so.6");
        host.unreadable = {"/opt/app/secret"};
        host.vanished = {"/opt/app/gone"};
        host.failing = {"/usr/bin/broken"};
        // Requiring dlopen makes the pass read the file's strings for library names.
        host.require["/opt/app/bin/app"] = "dlopen@GLIBC_2.34\nfoo";
        // Both strings give "libGL.so.1" and "hello" gives nothing, so one DLOPENINFO row is
        // expected.
        host.strings_of["/opt/app/bin/app"] = {"libGL.so.1", "libGL.so.1 (fallback)", "hello"};
        host.md5_of["/opt/app/priv/libc.so.6"] = "0123abcd";
        // libmine.so.2 is "not found" here, but the package ships it, so only libgone.so ends up
        // in the missing column.
        host.ldd_of[{"/opt/app/bin/app", "app"}] =
            Strings{"/opt/app/lib/libfoo.so", libz, "libgone.so => not found",
                    "libmine.so.2 => not found", libc};
        host.ldd_of[{"/opt/app/lib/libfoo.so", "app"}] = Strings{libc};
        host.ldd_of[{"/opt/app/lib/libmine.so.2", "app"}] = Strings{libc};
        // libfoo's package-less listing, used only by the full scan, differs from its listing in
        // package context.
        host.ldd_of[{"/opt/app/lib/libfoo.so", ""}] = Strings{libc, libz};
        host.ldd_of[{"/opt/wine/bin/w", "wine-app"}] = Strings{libc};
        host.ldd_of[{"/usr/bin/tool", "tool"}] = Strings{libz, libc};
        host.ldd_of[{"/usr/bin/broken", "tool"}] = Strings{libc};
        host.ldd_of[{libc, ""}] = Strings{};
        host.ldd_of[{libz, ""}] = Strings{libc};
    }

    // Runs the whole pass over the fixture, with or without the full-scan closure.
    void run(bool full_scan)
    {
        auto index = es::build_basename_index(pkgs);
        es::PassOptions opts;
        opts.full_scan = full_scan;
        es::FullScan full(host, index);
        es::collect_elf_files(host, pkgs, index, ignore_lib, opts, full);
    }

    // Finds the ELFINFO row whose second value is the file. The pointer stays valid only until
    // rows are added again.
    const Strings *elf_row(const std::string &file)
    {
        for (const auto &r : host.table(es::Table::ELFINFO))
            if (r[1] == file)
                return &r;
        return nullptr;
    }
};

// The "[n/3]" counts are 1-based positions among all packages. The virtualised package at position
// 2 is logged as skipped instead.
TEST_F(PassTest, LogsProgressAndSkipsVirtualApplications)
{
    run(false);
    EXPECT_EQ(host.logs, (Strings{"开始收集ELF信息", "开始收集 app 包内elf信息[1/3]",
                                  "跳过虚拟化应用: wine-app (类型: Wine应用)",
                                  "开始收集 tool 包内elf信息[3/3]", "开始批量插入数据...",
                                  "ELF信息收集完成"}));
    // Two steps, counted from 5.
    EXPECT_EQ(host.progress_sent, (Strings{"6", "7"}));
    EXPECT_EQ(host.table(es::Table::SKIPPED), (std::vector<Strings>{{"wine-app", "WINE"}}));
    // The virtualised application still gets its ELFINFO row.
    ASSERT_NE(elf_row("/opt/wine/bin/w"), nullptr);
    EXPECT_EQ(host.batches, (std::vector<es::Table>{es::Table::SOINFO, es::Table::EXEINFO,
                                                     es::Table::DLOPENINFO, es::Table::SYMINFO,
                                                     es::Table::ELFINFO, es::Table::SKIPPED}));
}

// Only libraries resolved to system paths get EXEINFO rows. The package's own libfoo and the "not
// found" entries give none. /usr/bin/broken gives none because its nm_require threw.
TEST_F(PassTest, FirstWalkRows)
{
    run(false);
    EXPECT_EQ(host.table(es::Table::EXEINFO),
              (std::vector<Strings>{{"app", "/opt/app/bin/app", libz, ""},
                                    {"app", "/opt/app/bin/app", libc, ""},
                                    {"tool", "/usr/bin/tool", libz, ""},
                                    {"tool", "/usr/bin/tool", libc, ""}}));
    EXPECT_EQ(host.table(es::Table::SOINFO),
              (std::vector<Strings>{{"app", "/opt/app/lib/libfoo.so", libc, ""},
                                    {"app", "/opt/app/lib/libmine.so.2", libc, ""}}));
    // One SYMINFO row per library, however many files link it, and one listing of it.
    EXPECT_EQ(host.table(es::Table::SYMINFO),
              (std::vector<Strings>{{libz, "libz.so.1", "libz.so.1"}, {libc, "libc.so.6", "libc.so.6"}}));
    // libc is linked by five files yet its symbols were listed once.
    EXPECT_EQ(host.provide_calls[libc], 1);
    EXPECT_EQ(host.table(es::Table::DLOPENINFO),
              (std::vector<Strings>{{"app", "/opt/app/bin/app", "libGL.so.1"}}));
}

TEST_F(PassTest, SecondWalkRowTexts)
{
    run(false);
    const Strings *app = elf_row("/opt/app/bin/app");
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(*app, (Strings{"app", "/opt/app/bin/app", "dlopen@GLIBC_2.34\nfoo", " ",
                             "/opt/app/lib/libfoo.so\n" + libz +
                                 "\nlibgone.so => not found\nlibmine.so.2 => not found\n" + libc,
                             libz + "\n" + libc + "\n", "libz.so.1\nlibc.so.6\n", "",
                             libc + " /opt/app/priv/libc.so.6 0123abcd\n", "exe",
                             "libgone.so => not found\n"}));
    const Strings *lib = elf_row("/opt/app/lib/libfoo.so");
    ASSERT_NE(lib, nullptr);
    // For a library row, the fourth value is its nm_provide answer, here the default base name.
    EXPECT_EQ(*lib, (Strings{"app", "/opt/app/lib/libfoo.so", "", "libfoo.so", "", "", "", "", "",
                             "so", ""}));
    EXPECT_EQ(elf_row("/usr/share/app/x.so"), nullptr);
    // Skipped without a row.
    EXPECT_EQ(elf_row("/opt/app/priv/libc.so.6"), nullptr); // ldd gives nothing for it
}

// Value 7 is the full-scan text, which stays "" in the first walk.
TEST_F(PassTest, FullScanAddsClosuresAndPrivateLibraryDependencies)
{
    run(true);
    const Strings *app = elf_row("/opt/app/bin/app");
    ASSERT_NE(app, nullptr);
    // libfoo (private) adds its own system libraries' symbols; then libz's closure, in which libc
    // resolves to the package's own copy (not under a system prefix: not followed); then libc's.
    EXPECT_EQ((*app)[7], "libc.so.6\nlibz.so.1\nlibz.so.1\nlibc.so.6\n");
}

TEST_F(PassTest, OddFilesAreRecordedOrSkippedWithAReason)
{
    run(false);
    // EACCES: app's unreadable file is reported as needing higher permission under package index
    // 0.
    EXPECT_EQ(host.high, (Strings{"0:/opt/app/secret"}));
    ASSERT_EQ(host.skips.size(), 3u);
    EXPECT_EQ(host.skips[0], "/usr/bin/broken: get_nm_require_res: broken");
    EXPECT_EQ(host.skips[1], "/opt/app/gone: the file no longer exists");
    // The file that failed half-way left no row at all; the pass went on to the end.
    for (auto t : {es::Table::EXEINFO, es::Table::ELFINFO})
        for (const auto &r : host.table(t))
            EXPECT_NE(r[1], "/usr/bin/broken");
    EXPECT_EQ(host.logs.back(), "ELF信息收集完成");
}

// With no packages, no table gets a batch. Only the opening, insertion and closing log lines
// appear.
TEST(Pass, EmptyRunWritesNoBatch)
{
    TableHost host;
    es::BasenameIndex index;
    es::FullScan full(host, index);
    es::collect_elf_files(host, {}, index, {}, {}, full);
    EXPECT_TRUE(host.batches.empty());
    EXPECT_EQ(host.logs, (Strings{"开始收集ELF信息", "开始批量插入数据...", "ELF信息收集完成"}));
}

} // namespace
