// The comparers' native judging on a table-driven host: the script line pattern, the system-library
// path rules (the query run on a real SQLite database), self-inclusion texts, the pre-upgrade sets
// and the lost-and-changed check.
#include "waypost/linkage_verdict/script_scan.hpp"
#include "waypost/linkage_verdict/verdict.hpp"

#include "waypost/result_store/result_db.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <set>

namespace lv = waypost::linkage_verdict;

namespace {

// Records one append_status call, compared field by field so that EXPECT_EQ can match whole
// findings.
struct Finding {
    std::string package, problem, detail;
    bool operator==(const Finding &o) const
    {
        return package == o.package && problem == o.problem && detail == o.detail;
    }
};

// Answers the verdict code's host calls from fixed tables, sets and maps, and records every log
// line, finding and returned package for the checks.
class TableHost : public lv::VerdictHost {
public:
    // Keyed by the exact statement text. select_all uses at(), so a statement a test has not
    // listed throws std::out_of_range.
    std::map<std::string, lv::Rows> tables; // statement -> rows
    std::set<std::string> files;
    std::map<std::string, std::string> md5s;
    // A nullopt answer plays ldd failing on that file; at() throws for a path that is not listed.
    std::map<std::string, std::optional<std::vector<std::string>>> ldd_answers;
    std::vector<std::string> log;
    std::vector<Finding> status;
    std::set<std::string> returned;
    // Counts ldd questions, so a test can tell that a file was never asked about.
    int ldd_calls = 0;

    lv::Rows select_all(const std::string &sql) override { return tables.at(sql); }
    void log_info(const std::string &t) override { log.push_back("info " + t); }
    void log_error(const std::string &t) override { log.push_back("error " + t); }
    void append_status(const std::string &p, const std::string &pr, const std::string &d) override
    {
        status.push_back({p, pr, d});
    }
    void add_return(const std::string &p) override { returned.insert(p); }
    void add_unfix(const std::string &) override {}
    bool exists(const std::string &p) override { return files.count(p) > 0; }
    // operator[] answers an unlisted path with an empty string and adds that path to the map.
    std::string md5(const std::string &p) override { return md5s[p]; }
    // Every file in files counts as ELF; no file here is non-ELF.
    bool is_elf(const std::string &p) override { return files.count(p) > 0; }
    std::optional<std::vector<std::string>> ldd(const std::string &p, const std::string *) override
    {
        ++ldd_calls;
        return ldd_answers.at(p);
    }
    // at() throws for a path not listed here, so a test fails on any library read it does not
    // expect.
    std::map<std::string, std::string> exported; // path -> get_nm_provide_res
    // Records every provided_symbols call in order, duplicates included.
    std::vector<std::string> symbol_reads;
    std::string provided_symbols(const std::string &p) override
    {
        symbol_reads.push_back(p);
        return exported.at(p);
    }
    // Renders items like a Python set of strings: duplicates dropped, sorted, each in single
    // quotes, joined by ", " inside braces. For example, miss, x'y, miss gives "{'miss', 'x'y'}",
    // with the inner quote left as is.
    std::string set_text(const std::vector<std::string> &items) override
    {
        std::set<std::string> sorted(items.begin(), items.end());
        std::string out = "{";
        for (const auto &s : sorted)
            out += (out.size() > 1 ? ", '" : "'") + s + "'";
        return out + "}";
    }
    // Every exception counts as recoverable, and its message is the text.
    std::optional<std::string> recoverable(const std::exception &e) override { return e.what(); }
};

// Any text may come before the word, and the word may end a longer one. The flag must be exactly
// "-f" in lower case, and the source must end in a non-empty name plus ".so". Only a final line
// break may follow /usr/lib/ or /lib/ at the end.
TEST(ScriptPattern, MatchesOnlyTheCopyIntoTheSystemFolderAtTheLineEnd)
{
    struct Case {
        const char *line;
        bool match;
    } cases[] = {
        {"    cp -f libx.so /usr/lib/", true},
        {"cp -f libx.so /usr/lib/\n", true},
        {"mv\t-f  ./build/libx.so\t/lib/", true},
        {"scp -f libx.so /lib/", true},            // the word may end a longer one
        {"echo; cp -f a/libx.so /usr/lib/", true}, // any text before
        {"cp -f libx.so /usr/lib", false},         // no final slash
        {"cp -f libx.so.1 /usr/lib/", false},
        {"cp libx.so /usr/lib/", false},
        {"cp -f libx.so /usr/lib/sub/", false},
        {"cp -f libx.so /usr/lib/ ", false},
        {"cp -f .so /usr/lib/", false},            // nothing before .so
        {"CP -f libx.so /usr/lib/", false},
        {"cp -fr libx.so /usr/lib/", false},
        {"cp\xc2\xa0-f libx.so /usr/lib/", true},  // Unicode white space counts as in Python
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(lv::copies_library_into_system(c.line), c.match);
    }
    // script_line_matches accepts more lines than the copy pattern, such as an export appended to
    // ~/.bashrc.
    EXPECT_TRUE(lv::script_line_matches("echo 'export X=1' >> ~/.bashrc"));
}

// Rejects any byte at or above 0x80 with DecodeProblem, so a single byte can make one line
// undecodable; the flag argument is ignored.
class Utf8Decoder : public lv::LineDecoder {
public:
    std::string decode(std::string_view bytes, bool) override
    {
        for (unsigned char c : bytes)
            if (c >= 0x80)
                throw lv::DecodeProblem("bad byte");
        return std::string(bytes);
    }
};

// "\r\n" and a lone "\r" both end a line. A line is decoded only when the scan reaches it: the
// \xff after the match is never decoded, while the one before the match throws before the match is
// seen.
TEST(ScriptScan, LineByLineWithUniversalNewlinesAndStopsAtTheFirstMatch)
{
    Utf8Decoder d;
    EXPECT_TRUE(lv::script_matches("#!/bin/sh\r\ncp -f libx.so /usr/lib/\r\n\xff\n", d));
    EXPECT_TRUE(lv::script_matches("#!/bin/sh\rcp -f libx.so /lib/", d));
    EXPECT_FALSE(lv::script_matches("#!/bin/sh\nexit 0\n", d));
    EXPECT_THROW(lv::script_matches("#!/bin/sh\n\xff\ncp -f libx.so /usr/lib/\n", d),
                 lv::DecodeProblem);
}

// db says whether the SQL from syslib_query selects the path; live says whether
// syslib_path_matches accepts it. The cases where the two differ fix both rules as they stand:
// "/usr/lib/foo.so", "/lib/libfoo.so.1", "/usr/lib/libfoo.so.1a" and the upper-case name.
TEST(SysLibRules, TheQueryAndTheLivePatternOnThePartsPaths)
{
    struct Case {
        const char *path;
        bool db, live;
    } cases[] = {
        {"/usr/lib/libfoo.so", true, true},
        {"/usr/lib/libfoo.so.1.2", true, true},
        {"/usr/lib/x86_64-linux-gnu/libfoo.so.6", true, true},
        {"/usr/lib/x86_64-linux-gnu/libfoo/libbar.so", false, false},
        {"/usr/lib/libapp/plugins/libmerged.so", false, false},
        {"/usr/lib/foo.so", false, true},
        {"/usr/lib/libfoo.so.1a", true, false},
        {"/lib/libfoo.so.1", true, false},
        {"/lib/libfoo.so", false, false},
        {"/usr/share/foo/libfoo.so", false, false},
        {"/usr/lib/LIBFOO.SO", true, false},
        {"/lib/x86_64-linux-gnu/libfoo.so.1", false, false}, // D3 wants "/lib/lib" first
    };
    // An in-memory SQLite database, so the query text is run by SQLite itself.
    waypost::result_db::Connection db(":memory:");
    db.execute("CREATE TABLE ELFINFO(debname TEXT, file TEXT)");
    for (const auto &c : cases)
        db.execute("INSERT INTO ELFINFO VALUES ('p', ?)", {std::string(c.path)});
    std::set<std::string> selected;
    // Column 1 is the file, so selected holds the paths the query picked.
    for (const auto &row : db.query(lv::syslib_query("x86_64")))
        selected.insert(std::get<std::string>(row[1]));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(selected.count(c.path) > 0, c.db);
        EXPECT_EQ(lv::syslib_path_matches(c.path, "x86_64"), c.live);
    }
    // A quote in the machine name stays inside its literal.
    EXPECT_NO_THROW(db.query(lv::syslib_query("x'); DROP TABLE ELFINFO; --")));
    // count(*) on ELFINFO can answer with its single row only while the table exists, so the
    // quoted machine name did not run as a statement.
    EXPECT_EQ(db.query("SELECT count(*) FROM ELFINFO").size(), 1u);
}

TEST(SelfInclude, TextsThatDoNotSplitIntoThreeFieldsAreReadWhereTheyCanBe)
{
    const std::string md5(32, 'a');
    std::vector<std::string> bad;
    // Each line holds the system path, the package path and an MD5. The package path may contain
    // spaces, as "/opt/My App/priv/libc.so.6" shows. Good records keep the order of their lines.
    auto recs = lv::parse_self_include(
        "/lib/libc.so.6 /opt/My App/priv/libc.so.6 " + md5 + "\n" + "/lib/libm.so.6 /lib/libm.so.6 " +
            md5 + "\n" + "/a /b /c " + md5 + "\n" + "one two\n",
        bad);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].deb_lib, "/opt/My App/priv/libc.so.6");
    EXPECT_EQ(recs[1].sys_lib, "/lib/libm.so.6");
    EXPECT_EQ(recs[1].md5, md5);
    // "/a /b /c" cuts two ways; "one two" has no MD5.
    EXPECT_EQ(bad, (std::vector<std::string>{"/a /b /c " + md5, "one two"}));
}

// libc's system copy is absent, so its only finding is the lost one, naming the system path.
// libm's files both exist but do not match the recorded MD5, which gives the other finding, naming
// the package copy. "garbage" yields an error log line and no finding.
TEST(SelfInclude, LostSystemLibraryWinsAndEachTextGivesOneFinding)
{
    TableHost h;
    const std::string md5(32, 'b');
    // Only these paths exist; /lib/libc.so.6 is left out so that it counts as lost.
    h.files = {"/opt/p/libc.so.6", "/lib/libm.so.6", "/opt/p/libm.so.6"};
    h.md5s["/lib/libm.so.6"] = std::string(32, 'c');
    lv::compare_self_include(h, {{"p", {"/lib/libc.so.6 /opt/p/libc.so.6 " + md5 + "\n",
                                        "/lib/libm.so.6 /opt/p/libm.so.6 " + md5 + "\n",
                                        "garbage\n"}}});
    ASSERT_EQ(h.status.size(), 2u);
    EXPECT_EQ(h.status[0], (Finding{"p", "系统库丢失", "/lib/libc.so.6"}));
    EXPECT_EQ(h.status[1], (Finding{"p", "系统库自包含不规范", "/opt/p/libm.so.6"}));
    EXPECT_EQ(h.log.back(), "error 自包含记录无法解析 (p): garbage");
}

// The so rows provide q_sym and shared, and a's ldd_sys_provide gives sys. Of a's required q_sym,
// sys, x'y, miss and miss, only x'y and miss remain, each shown once.
TEST(Preupgrade, MissingSymbolsAreTheRequiredMinusEveryProvider)
{
    TableHost h;
    h.tables["SELECT file,provide FROM ELFINFO WHERE type='so'"] = {
        {std::string("/opt/q/libq.so"), std::string("q_sym\nshared\n")}};
    h.tables["SELECT debname,file,require,ldd_sys,ldd_sys_provide,notfound FROM ELFINFO "
             "WHERE type='exe'"] = {
        {std::string("p"), std::string("/opt/p/a"), std::string("q_sym\nsys\nx'y\nmiss\nmiss"),
         std::string("/lib/libc.so.6\n"), std::string("sys\n"), std::nullopt},
        {std::string("p"), std::string("/opt/p/b"), std::string(""), std::string(""),
         std::string(""), std::string("libz.so.1 => not found\n")},
    };
    struct Sum : lv::CountSink {
        size_t r = 0, l = 0;
        // Sums both counts over every add call.
        void add(size_t a, size_t b) override { r += a, l += b; }
    } sum;
    // The statement must be listed even when empty, since select_all throws for an unlisted one;
    // empty means there are no recorded ldd answers.
    h.tables["SELECT debname,file,ldd FROM ELFINFO WHERE type='exe'"] = {};
    lv::compare_preupgrade_ldd_res(h, sum);
    // 5 equals a's required lines with the repeated miss counted twice; 1 equals b's single
    // not-found line.
    EXPECT_EQ(sum.r, 5u);
    EXPECT_EQ(sum.l, 1u);
    ASSERT_EQ(h.status.size(), 2u);
    EXPECT_EQ(h.status[0].problem, "应用文件需求符号缺失，存在潜在运行风险：{'miss', 'x'y'}");
    // b's notfound text gives the missing-link-library finding, with the file as its detail.
    EXPECT_EQ(h.status[1], (Finding{"p", "链接库文件缺失", "/opt/p/b"}));
}

// Only librow has a so row. For a, banner, shared and vendor come from reading the rowless
// libraries its ldd answer names. librow is covered by its row, libc lies in a system folder and
// libgone was not found, so only gone stays missing.
TEST(Preupgrade, LibrariesWithoutRowsInTheLddAnswerProvideTheirSymbols)
{
    TableHost h;
    h.tables["SELECT file,provide FROM ELFINFO WHERE type='so'"] = {
        {std::string("/opt/p/lib/librow.so"), std::string("row_sym\n")}};
    const std::string exe_query =
        "SELECT debname,file,require,ldd_sys,ldd_sys_provide,notfound FROM ELFINFO "
        "WHERE type='exe'";
    // Builds an exe row of package p with empty ldd_sys and ldd_sys_provide and no notfound, so
    // only the ldd answers supply providers.
    auto exe = [](const char *file, const char *require) {
        return lv::Row{std::string("p"), std::string(file), std::string(require), std::string(""),
                       std::string(""), std::nullopt};
    };
    h.tables[exe_query] = {exe("/opt/p/a", "row_sym\nbanner\nvendor\nshared\ngone"),
                           exe("/opt/p/b", "banner"), exe("/opt/p/c", "")};
    // The recorded answers: a private library without a row, one under /usr/share, another
    // package's library, a library with a row, a system library and a missing one.
    h.tables["SELECT debname,file,ldd FROM ELFINFO WHERE type='exe'"] = {
        {std::string("p"), std::string("/opt/p/a"),
         std::string("/opt/p/lib/libbanner.so\n/usr/share/p/libshared.so\n"
                     "/opt/vendor/lib/libvendor.so\n/opt/p/lib/librow.so\n"
                     "/lib/x86_64-linux-gnu/libc.so.6\nlibgone.so => not found")},
        {std::string("p"), std::string("/opt/p/b"), std::string("/opt/p/lib/libbanner.so")},
        {std::string("q"), std::string("/opt/p/b"), std::string("/opt/q/lib/libother.so")},
    };
    // Only these libraries exist as files.
    h.files = {"/opt/p/lib/libbanner.so", "/usr/share/p/libshared.so",
               "/opt/vendor/lib/libvendor.so"};
    h.exported = {{"/opt/p/lib/libbanner.so", "banner\n"},
                  {"/usr/share/p/libshared.so", "shared\n"},
                  {"/opt/vendor/lib/libvendor.so", "vendor\nextra\n"}};
    // Discards the counts.
    struct : lv::CountSink {
        void add(size_t, size_t) override {}
    } none;
    lv::compare_preupgrade_ldd_res(h, none);
    ASSERT_EQ(h.status.size(), 1u);
    EXPECT_EQ(h.status[0], (Finding{"p", "应用文件需求符号缺失，存在潜在运行风险：{'gone'}", "/opt/p/a"}));
    // Each library read once, only those without a row and outside the system folders.
    EXPECT_EQ(h.symbol_reads, (std::vector<std::string>{"/opt/p/lib/libbanner.so",
                                                        "/usr/share/p/libshared.so",
                                                        "/opt/vendor/lib/libvendor.so"}));
}

// The so row has one value where file and provide are expected. The exe statement is not in
// tables, so any later query would throw std::out_of_range. The expected std::invalid_argument
// shows the bad row ends the run first.
TEST(Preupgrade, ARowOfAnotherWidthEndsTheCheckAsPythonUnpacking)
{
    TableHost h;
    h.tables["SELECT file,provide FROM ELFINFO WHERE type='so'"] = {{std::string("x")}};
    struct : lv::CountSink {
        void add(size_t, size_t) override {}
    } none;
    EXPECT_THROW(lv::compare_preupgrade_ldd_res(h, none), std::invalid_argument);
}

// gone is absent, so it is reported lost without an ldd call. changed lost libm, which gives the
// changed finding; grown only gained libm and gives none. dead's ldd fails, which also counts as
// lost.
TEST(DiffLdd, LostChangedAndGrown)
{
    TableHost h;
    h.files = {"/opt/p/changed", "/opt/p/grown", "/opt/p/dead"};
    // These are the current ldd lists, set against the recorded ldd text of each row.
    h.ldd_answers["/opt/p/changed"] = std::vector<std::string>{"/lib/libc.so.6", "/lib/libz.so.1"};
    h.ldd_answers["/opt/p/grown"] = std::vector<std::string>{"/lib/libc.so.6", "/lib/libm.so.6"};
    h.ldd_answers["/opt/p/dead"] = std::nullopt;
    h.tables["SELECT debname,file,ldd FROM ELFINFO WHERE type='exe'"] = {
        {std::string("p"), std::string("/opt/p/gone"), std::string("/lib/libc.so.6")},
        {std::string("p"), std::string("/opt/p/changed"), std::string("/lib/libc.so.6\n/lib/libm.so.6")},
        {std::string("p"), std::string("/opt/p/grown"), std::string("/lib/libc.so.6")},
        {std::string("p"), std::string("/opt/p/dead"), std::string("")},
    };
    lv::compare_ldd_res(h);
    EXPECT_EQ(h.ldd_calls, 3) << "no ldd question for a missing executable";
    ASSERT_EQ(h.status.size(), 3u);
    EXPECT_EQ(h.status[0], (Finding{"p", "库文件丢失", "/opt/p/gone"}));
    EXPECT_EQ(h.status[1], (Finding{"p", "依赖文件变化，存在潜在运行风险", "/opt/p/changed"}));
    EXPECT_EQ(h.status[2], (Finding{"p", "库文件丢失", "/opt/p/dead"}));
    // The second log line. Its text joins package and path with "/", which doubles against the
    // path's own leading slash.
    EXPECT_EQ(h.log[1], "error 库文件丢失: p//opt/p/gone");
}

// multi has both an i386 and an amd64 script and gets the amd64 one; foreign has only armhf and
// gets that one. A name already qualified is used as it stands, and an absent name gives nullopt.
TEST(InstallScript, PlainNameThenTheArchitectureQualifiedOnes)
{
    char tmpl[] = "/tmp/waypost-lv-scripts-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    // Empty files, since only the names are looked up.
    auto touch = [&](const std::string &n) { fclose(fopen((dir + "/" + n).c_str(), "w")); };
    touch("plain.postinst");
    touch("multi:i386.postinst");
    touch("multi:amd64.postinst");
    touch("foreign:armhf.postinst");
    EXPECT_EQ(lv::install_script(dir, "plain", "amd64"), dir + "/plain.postinst");
    EXPECT_EQ(lv::install_script(dir, "multi", "amd64"), dir + "/multi:amd64.postinst");
    EXPECT_EQ(lv::install_script(dir, "foreign", "amd64"), dir + "/foreign:armhf.postinst");
    EXPECT_EQ(lv::install_script(dir, "multi:i386", "amd64"), dir + "/multi:i386.postinst");
    EXPECT_EQ(lv::install_script(dir, "missing", "amd64"), std::nullopt);
    EXPECT_EQ(lv::install_script(dir, "../x", "amd64"), std::nullopt);
    std::string cmd = "rm -rf " + dir;
    // rm -rf removes the folder and its files; 0 is its exit status.
    EXPECT_EQ(system(cmd.c_str()), 0);
}

} // namespace

namespace {

// Each name carries shell syntax that would create marker if a shell ran it. Both names give
// nullopt, and the marker must stay absent.
TEST(LinkerConfiguration, APackageNameIsOneArgument)
{
    char tmpl[] = "/tmp/waypost-lv-marker-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string marker = dir + "/pwned";
    EXPECT_EQ(lv::linker_configuration("libc6; touch " + marker), std::nullopt);
    EXPECT_EQ(lv::linker_configuration("$(touch " + marker + ")"), std::nullopt);
    // A failing access means marker does not exist.
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
    // rmdir removes only an empty folder, so it succeeds only if no marker was made.
    rmdir(dir.c_str());
}

} // namespace
