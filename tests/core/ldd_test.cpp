// run_ldd against the real ldd: the same standard output (load addresses aside) and exit status for
// every ELF file of the system's program and library folders, and for the odd files ldd turns away.
#include "waypost/core/ldd.hpp"
#include "waypost/core/ldd_memo.hpp"

#include "waypost/core/ld_search.hpp"

#include "waypost/core/errors.hpp"
#include "waypost/core/process.hpp"

#include "tests/fixtures/workers.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using waypost::LddOutput;
using waypost::run_ldd;

// The load addresses change from run to run (address-space randomisation).
std::string without_addresses(const std::string &s)
{
    static const std::regex addr(R"(\(0x[0-9a-f]+\))");
    return std::regex_replace(s, addr, "(ADDR)");
}

LddOutput real_ldd(const std::string &path, const std::string &cwd)
{
    waypost::ProcessOptions opts;
    opts.capture_stderr = false;
    if (!cwd.empty())
        opts.cwd = cwd;
    waypost::ProcessResult r = waypost::run_process({"ldd", path}, opts);
    return {r.status, r.out, ""};
}

bool starts_with_elf_magic(const std::string &path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char m[4] = {};
    bool ok = ::read(fd, m, 4) == 4 && m[0] == 0x7f && m[1] == 'E' && m[2] == 'L' && m[3] == 'F';
    ::close(fd);
    return ok;
}

// Every ELF file under `dir`, recursively: the regular files (a symbolic link names one of them a
// second time; the odd-files case below covers links).
void collect_elves(const std::string &dir, std::vector<std::string> &out)
{
    DIR *d = ::opendir(dir.c_str());
    if (!d)
        return;
    while (dirent *e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = dir + "/" + name;
        struct stat lst;
        if (::lstat(path.c_str(), &lst) != 0)
            continue;
        if (S_ISDIR(lst.st_mode)) {
            collect_elves(path, out);
            continue;
        }
        if (S_ISREG(lst.st_mode) && starts_with_elf_magic(path))
            out.push_back(path);
    }
    ::closedir(d);
}

struct Mismatch {
    std::string path;
    std::string way; // "native search" or "loader"
    LddOutput ours, theirs;
};

// ldd_native_answer's reason for the files that are not plainly the x86-64 loader's.
const std::string NOT_PLAIN = "not plainly a file of the x86-64 loader: ldd asks the loaders";

struct Comparison {
    std::vector<Mismatch> bad;
    std::map<std::string, std::vector<std::string>> fallbacks; // reason -> files
    size_t native = 0;                                         // files the native search answered
};

// Turns the native search off for the process while it lives, so run_ldd runs the loader.
struct LoaderOnly {
    LoaderOnly() { waypost::set_native_ld_search(false); }
    ~LoaderOnly() { waypost::set_native_ld_search(true); }
    LoaderOnly(const LoaderOnly &) = delete;
    LoaderOnly &operator=(const LoaderOnly &) = delete;
};

// Compares both ways of run_ldd (the in-process search where it answers, the loader run) with
// the real ldd on each path, spread over the processors this process may use.
Comparison compare_all(const std::vector<std::string> &paths, const std::string &cwd)
{
    LoaderOnly loader_only;
    std::atomic<size_t> next{0};
    std::mutex lock;
    Comparison result;
    auto worker = [&] {
        for (size_t i; (i = next++) < paths.size();) {
            LddOutput theirs = real_ldd(paths[i], cwd);
            LddOutput loader = run_ldd(paths[i], cwd);
            waypost::LdSearchAnswer native = waypost::ldd_native_answer(paths[i], cwd);
            std::lock_guard<std::mutex> g(lock);
            if (loader.status != theirs.status ||
                without_addresses(loader.out) != without_addresses(theirs.out))
                result.bad.push_back({paths[i], "loader", loader, theirs});
            if (!native.answered) {
                // Grouped by reason: the file's own name in front of it is left out.
                std::string why = native.why;
                if (why.compare(0, paths[i].size() + 2, paths[i] + ": ") == 0)
                    why = why.substr(paths[i].size() + 2);
                result.fallbacks[why].push_back(paths[i]);
                continue;
            }
            ++result.native;
            LddOutput ours{0, native.out, ""};
            if (ours.status != theirs.status ||
                without_addresses(ours.out) != without_addresses(theirs.out))
                result.bad.push_back({paths[i], "native search", ours, theirs});
        }
    };
    waypost::testing::on_every_core(worker);
    return result;
}

void report(const Comparison &c)
{
    for (const auto &m : c.bad)
        ADD_FAILURE() << m.path << "\n ours by " << m.way << " (" << m.ours.status << "):\n"
                      << m.ours.out << "\n ldd (" << m.theirs.status << "):\n"
                      << m.theirs.out;
}

// Which files the loader had to answer, and why: the native search's blind spots on this machine.
void print_fallbacks(const Comparison &c)
{
    size_t total = 0;
    for (const auto &[why, files] : c.fallbacks)
        total += files.size();
    std::cout << "native search answered " << c.native << " files; the loader answered " << total
              << ":\n";
    for (const auto &[why, files] : c.fallbacks) {
        std::cout << "  " << files.size() << " x " << why << "\n";
        for (size_t i = 0; i < files.size() && i < 5; ++i)
            std::cout << "      " << files[i] << "\n";
    }
}

class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/elfscan-ldd-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() { waypost::run_process({"rm", "-rf", path_}); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

void write_file(const std::string &path, const std::string &content)
{
    std::ofstream(path, std::ios::binary) << content;
}

void gcc(const std::string &dir, const std::string &out, const std::string &source,
         std::vector<std::string> flags)
{
    write_file(dir + "/src.c", source);
    std::vector<std::string> argv = {"gcc", "-o", out};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back(dir + "/src.c");
    auto r = waypost::run_process(argv);
    ASSERT_EQ(r.status, 0) << r.err;
}

TEST(LddFastPath, MatchesLddOnEverySystemElfFile)
{
    std::vector<std::string> paths;
    collect_elves("/usr/bin", paths);
    collect_elves("/usr/lib/x86_64-linux-gnu", paths);
    std::sort(paths.begin(), paths.end());
    ASSERT_GT(paths.size(), 100u);
    RecordProperty("files", static_cast<int>(paths.size()));
    Comparison c = compare_all(paths, "");
    report(c);
    print_fallbacks(c);
    RecordProperty("native", static_cast<int>(c.native));
    // The in-process search has to carry the bulk of the dynamic files of a real system (object
    // files and static programs are the loaders' to turn away).
    const size_t dynamic = paths.size() - c.fallbacks[NOT_PLAIN].size();
    EXPECT_GT(c.native, dynamic * 9 / 10);
}

TEST(LddFastPath, MatchesLddOnOddFiles)
{
    TempDir tmp;
    const std::string d = tmp.path();
    const std::string lib_dir = d + "/my lib";
    ::mkdir(lib_dir.c_str(), 0755);
    gcc(d, lib_dir + "/libgone.so", "int gone(void){return 1;}\n", {"-shared", "-fPIC"});
    gcc(d, lib_dir + "/libkept.so", "int kept(void){return 2;}\n", {"-shared", "-fPIC"});
    const std::string main_src = "int gone(void); int kept(void); int main(void){return gone()+kept();}\n";
    gcc(d, d + "/app $(touch pwned) `id`;x", main_src,
        {"-L" + lib_dir, "-Wl,-rpath,$ORIGIN/my lib", "-Wl,--no-as-needed", "-lgone", "-lkept"});
    ::unlink((lib_dir + "/libgone.so").c_str());
    gcc(d, d + "/static", "int main(void){return 0;}\n", {"-static"});
    gcc(d, d + "/static-pie", "int main(void){return 0;}\n", {"-static-pie"});
    gcc(d, d + "/obj.o", "int f(void){return 0;}\n", {"-c"});
    gcc(d, d + "/plain", "int main(void){return 0;}\n", {});

    // Truncated copies of a real executable: inside the ELF header, inside the program headers,
    // and inside the loaded segments.
    std::ifstream in(d + "/plain", std::ios::binary);
    std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t cut : {size_t(3), size_t(20), size_t(100), size_t(600), whole.size() / 2})
        write_file(d + "/truncated-" + std::to_string(cut), whole.substr(0, cut));
    std::string wrong_abi = whole;
    wrong_abi[7] = 9; // EI_OSABI: FreeBSD
    write_file(d + "/wrong-osabi", wrong_abi);
    write_file(d + "/text", "just text\n");
    write_file(d + "/empty", "");
    write_file(d + "/-dash", "x");
    ::symlink((d + "/nowhere").c_str(), (d + "/dangling").c_str());
    ::symlink((d + "/app $(touch pwned) `id`;x").c_str(), (d + "/link to app").c_str());

    std::vector<std::string> paths = {
        d + "/app $(touch pwned) `id`;x", lib_dir + "/libkept.so", d + "/static",
        d + "/static-pie", d + "/obj.o", d + "/wrong-osabi", d + "/text", d + "/empty",
        d + "/dangling", d + "/link to app", d + "/missing", d, "/dev/null",
    };
    for (size_t cut : {size_t(3), size_t(20), size_t(100), size_t(600), whole.size() / 2})
        paths.push_back(d + "/truncated-" + std::to_string(cut));
    report(compare_all(paths, ""));
    EXPECT_NE(::access((d + "/pwned").c_str(), F_OK), 0) << "a path was run as a command";

    // Names without a folder are taken from the working directory, as ldd takes them.
    report(compare_all({"plain", "text", "missing", "-dash", "app $(touch pwned) `id`;x"}, d));

    LddOutput app = run_ldd(d + "/app $(touch pwned) `id`;x", "");
    EXPECT_EQ(app.status, 0);
    EXPECT_NE(app.out.find("libgone.so => not found"), std::string::npos) << app.out;
    EXPECT_NE(app.out.find(lib_dir + "/libkept.so"), std::string::npos) << app.out;
}

// Builds a shared library `file` in `dir`'s tree with the given soname (none when empty), needing
// `needs` (linked from `link_dirs`), with extra linker flags.
void shared_lib(const std::string &d, const std::string &file, const std::string &soname,
                const std::vector<std::string> &needs, const std::vector<std::string> &link_dirs,
                std::vector<std::string> flags = {})
{
    flags.insert(flags.begin(), {"-shared", "-fPIC", "-Wl,--no-as-needed"});
    if (!soname.empty())
        flags.push_back("-Wl,-soname," + soname);
    for (const auto &dir : link_dirs)
        flags.push_back("-L" + dir);
    for (const auto &n : needs)
        flags.push_back("-l:" + n);
    gcc(d, file,
        "int f_" + std::to_string(std::hash<std::string>()(file) % 100000) + "(void){return 1;}\n",
        flags);
}

void program(const std::string &d, const std::string &file, const std::vector<std::string> &needs,
             const std::vector<std::string> &link_dirs, std::vector<std::string> flags = {})
{
    flags.push_back("-Wl,--no-as-needed");
    for (const auto &dir : link_dirs)
        flags.push_back("-L" + dir);
    for (const auto &n : needs)
        flags.push_back("-l:" + n);
    gcc(d, file, "int main(void){return 0;}\n", flags);
}

// The search's rules, each on a small program of its own: the in-process search must answer and
// give ldd's text.
TEST(LddNativeSearch, FollowsTheLoadersRulesOnFixtures)
{
    TempDir tmp;
    const std::string d = tmp.path();
    for (const char *sub :
         {"/priv", "/priv/deep", "/w32", "/w64", "/two", "/plat", "/plat/x86_64", "/plat/haswell",
          "/plat/xeon_phi", "/lib", "/lib/x86_64-linux-gnu", "/gone"})
        ::mkdir((d + sub).c_str(), 0755);
    const std::string priv = d + "/priv", deep = d + "/priv/deep";
    shared_lib(d, priv + "/libpriv.so", "libpriv.so", {}, {});
    shared_lib(d, priv + "/libleaf.so", "libleaf.so", {}, {});
    shared_lib(d, priv + "/libchain.so", "libchain.so", {"libleaf.so"}, {priv});
    shared_lib(d, deep + "/libend.so", "libend.so", {}, {});
    shared_lib(d, deep + "/libnext.so", "libnext.so", {"libend.so"}, {deep});
    shared_lib(d, priv + "/libmid.so", "libmid.so", {"libnext.so"}, {deep},
               {"-Wl,--disable-new-dtags", "-Wl,-rpath,$ORIGIN/deep"});
    const std::string rpath = "-Wl,--disable-new-dtags";
    const std::string runpath = "-Wl,--enable-new-dtags";
    program(d, d + "/app-rpath", {"libpriv.so"}, {priv}, {rpath, "-Wl,-rpath,$ORIGIN/priv"});
    program(d, d + "/app-runpath", {"libpriv.so"}, {priv}, {runpath, "-Wl,-rpath,${ORIGIN}/priv"});
    program(d, d + "/app-runpath-chain", {"libchain.so"}, {priv},
            {runpath, "-Wl,-rpath,$ORIGIN/priv"});
    program(d, d + "/app-rpath-chain", {"libchain.so"}, {priv}, {rpath, "-Wl,-rpath,$ORIGIN/priv"});
    program(d, d + "/app-rpath-inherited", {"libmid.so"}, {priv},
            {rpath, "-Wl,-rpath,$ORIGIN/priv", "-Wl,-rpath-link," + deep});
    program(d, d + "/app-plain", {"libpriv.so"}, {priv});

    // A 32-bit library of the right name in the first folder is passed over.
    gcc(d, d + "/w32/libwc.so", "int wc(void){return 1;}\n",
        {"-m32", "-shared", "-fPIC", "-nostdlib"});
    shared_lib(d, d + "/w64/libwc.so", "libwc.so", {}, {});
    program(d, d + "/app-wrong-class", {"libwc.so"}, {d + "/w64"},
            {runpath, "-Wl,-rpath,$ORIGIN/w32:$ORIGIN/w64"});

    // Missing libraries: one asked for by the program and by a library of it.
    shared_lib(d, d + "/gone/libgone.so", "libgone.so", {}, {});
    shared_lib(d, priv + "/libuser.so", "libuser.so", {"libgone.so"}, {d + "/gone"});
    program(d, d + "/app-missing", {"libgone.so", "libuser.so"}, {d + "/gone", priv},
            {runpath, "-Wl,-rpath,$ORIGIN/priv"});
    ::unlink((d + "/gone/libgone.so").c_str());

    // A library folder reached through a symbolic link keeps the link's name.
    ::symlink("priv", (d + "/linkdir").c_str());
    program(d, d + "/app-symlinked-dir", {"libpriv.so"}, {priv},
            {runpath, "-Wl,-rpath,$ORIGIN/linkdir"});

    // One file needed under two names is loaded once.
    shared_lib(d, d + "/two/libone.so", "libone.so", {}, {});
    shared_lib(d, d + "/two/libtwo.so", "libtwo.so", {}, {});
    program(d, d + "/app-two-names", {"libone.so", "libtwo.so"}, {d + "/two"},
            {runpath, "-Wl,-rpath,$ORIGIN/two"});
    ::unlink((d + "/two/libtwo.so").c_str());
    ::symlink("libone.so", (d + "/two/libtwo.so").c_str());

    // $PLATFORM (whichever platform name the loader uses here) and $LIB (relative: the working
    // directory's lib/x86_64-linux-gnu).
    for (const char *plat : {"x86_64", "haswell", "xeon_phi"})
        shared_lib(d, d + "/plat/" + plat + "/libplat.so", "libplat.so", {}, {});
    shared_lib(d, d + "/lib/x86_64-linux-gnu/liblib.so", "liblib.so", {}, {});
    program(d, d + "/app-tokens", {"libplat.so", "liblib.so"},
            {d + "/plat/x86_64", d + "/lib/x86_64-linux-gnu"},
            {runpath, "-Wl,-rpath,$ORIGIN/plat/$PLATFORM:$LIB"});

    // A needed name with a slash is taken from the working directory.
    shared_lib(d, priv + "/libnosoname.so", "", {}, {});
    {
        std::vector<std::string> argv = {"gcc",
                                         "-o",
                                         "app-slash",
                                         "-x",
                                         "c",
                                         "-",
                                         "-x",
                                         "none",
                                         "-Wl,--no-as-needed",
                                         "priv/libnosoname.so"};
        waypost::ProcessOptions opts;
        opts.cwd = d;
        opts.input = "int main(void){return 0;}\n";
        auto r = waypost::run_process(argv, opts);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    struct Case {
        std::string file, cwd, library_path, expect;
    };
    const std::vector<Case> cases = {
        {"app-rpath", "", "", "libpriv.so => " + d + "/priv/libpriv.so"},
        {"app-runpath", "", "", "libpriv.so => " + d + "/priv/libpriv.so"},
        {"app-runpath-chain", "", "", "libleaf.so => not found"},
        {"app-rpath-chain", "", "", "libleaf.so => " + d + "/priv/libleaf.so"},
        {"app-rpath-inherited", "", "", "libend.so => " + d + "/priv/deep/libend.so"},
        {"app-plain", "", "", "libpriv.so => not found"},
        {"app-plain", "", d + "/w32:" + d + "/priv", "libpriv.so => " + d + "/priv/libpriv.so"},
        {"../app-plain", d + "/priv", d + "/w32;;" + d + "/gone", "libpriv.so (0x"},
        {"app-wrong-class", "", "", "libwc.so => " + d + "/w64/libwc.so"},
        {"app-missing", "", "", "libgone.so => not found"},
        {"app-symlinked-dir", "", "", "libpriv.so => " + d + "/linkdir/libpriv.so"},
        {"app-two-names", "", "", "libone.so => " + d + "/two/libone.so"},
        {"app-tokens", d, "", "liblib.so => lib/x86_64-linux-gnu/liblib.so"},
        {"app-slash", d, "", "priv/libnosoname.so (0x"},
        {"../app-slash", priv, "", "priv/libnosoname.so => not found"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file + " in '" + c.cwd + "' with LD_LIBRARY_PATH '" + c.library_path + "'");
        if (!c.library_path.empty())
            ::setenv("LD_LIBRARY_PATH", c.library_path.c_str(), 1);
        const std::string path = c.cwd.empty() ? d + "/" + c.file : c.file;
        waypost::LdSearchAnswer native = waypost::ldd_native_answer(path, c.cwd);
        Comparison cmp = compare_all({path}, c.cwd);
        ::unsetenv("LD_LIBRARY_PATH");
        ASSERT_TRUE(native.answered) << native.why;
        EXPECT_NE(native.out.find(c.expect), std::string::npos) << native.out;
        report(cmp);
    }
    // Missing twice: once for each object that asked; the file under two names: one line.
    waypost::LdSearchAnswer missing = waypost::ldd_native_answer(d + "/app-missing", "");
    const std::string gone = "libgone.so => not found";
    const size_t first = missing.out.find(gone);
    EXPECT_NE(first, std::string::npos) << missing.out;
    EXPECT_NE(missing.out.find(gone, first + 1), std::string::npos) << missing.out;
    waypost::LdSearchAnswer two = waypost::ldd_native_answer(d + "/app-two-names", "");
    EXPECT_EQ(two.out.find("libtwo.so"), std::string::npos) << two.out;
}

// What the search does not model goes to the loader, and says why.
TEST(LddNativeSearch, LeavesWhatItDoesNotModelToTheLoader)
{
    TempDir tmp;
    const std::string d = tmp.path();
    gcc(d, d + "/libv.so", "int v(void){return 1;}\n", {"-shared", "-fPIC", "-Wl,-soname,libv.so"});
    program(d, d + "/app", {"libv.so"}, {d}, {"-Wl,-rpath," + d});
    ::setenv("LD_BIND_NOT", "1", 1);
    waypost::LdSearchAnswer env = waypost::ldd_native_answer(d + "/app", "");
    Comparison cmp = compare_all({d + "/app"}, "");
    ::unsetenv("LD_BIND_NOT");
    EXPECT_FALSE(env.answered);
    EXPECT_EQ(env.why, "LD_BIND_NOT is set");
    report(cmp);

    // A symbol version the library does not define: the loader adds its own message.
    write_file(d + "/v.map", "V_1 { global: v; local: *; };\n");
    gcc(d, d + "/libv.so", "int v(void){return 1;}\n",
        {"-shared", "-fPIC", "-Wl,-soname,libv.so", "-Wl,--version-script=" + d + "/v.map"});
    {
        waypost::ProcessOptions opts;
        opts.input = "int v(void); int main(void){return v();}\n";
        auto r = waypost::run_process({"gcc", "-o", d + "/app-versioned", "-x", "c", "-", "-x",
                                       "none", "-L" + d, "-lv", "-Wl,-rpath," + d},
                                      opts);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    write_file(d + "/v.map", "V_2 { global: v; local: *; };\n");
    gcc(d, d + "/libv.so", "int v(void){return 1;}\n",
        {"-shared", "-fPIC", "-Wl,-soname,libv.so", "-Wl,--version-script=" + d + "/v.map"});
    waypost::LdSearchAnswer version = waypost::ldd_native_answer(d + "/app-versioned", "");
    EXPECT_FALSE(version.answered) << version.out;
    EXPECT_NE(version.why.find("version V_1"), std::string::npos) << version.why;
    report(compare_all({d + "/app-versioned"}, ""));

    // A static program stays the loader's ("statically linked" or "not a dynamic executable").
    gcc(d, d + "/static", "int main(void){return 0;}\n", {"-static"});
    EXPECT_FALSE(waypost::ldd_native_answer(d + "/static", "").answered);
}

// Whether some process has the FIFO open for reading (a loader waiting on it): opening the write
// end without waiting succeeds only then.
bool fifo_has_reader(const std::string &fifo)
{
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno != ENXIO;
    ::close(fd); // and lets that reader go on: it reads the end of the file at once
    return true;
}

// A FIFO in a library's place on the run path, before the folder that holds the library: the
// in-process search passes it over (a folder of that name too), as a library of another class,
// and never waits on it. The loader waits on it for ever: the time limit ends it, and an interrupt
// (a checkpoint that throws) does too, with nothing left reading the FIFO.
TEST(LddStalledFile, AFifoOnTheRunPathIsPassedOverOrEndedByTheTimeLimit)
{
    TempDir tmp;
    const std::string d = tmp.path();
    for (const char *sub : {"/fifo", "/dir", "/real", "/dir/libx.so"})
        ::mkdir((d + sub).c_str(), 0755);
    shared_lib(d, d + "/real/libx.so", "libx.so", {}, {});
    program(d, d + "/app", {"libx.so"}, {d + "/real"},
            {"-Wl,--enable-new-dtags", "-Wl,-rpath," + d + "/fifo:" + d + "/dir:" + d + "/real"});
    const std::string fifo = d + "/fifo/libx.so";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

    waypost::LdSearchAnswer native = waypost::ldd_native_answer(d + "/app", "");
    ASSERT_TRUE(native.answered) << native.why;
    EXPECT_NE(native.out.find("\tlibx.so => " + d + "/real/libx.so ("), std::string::npos)
        << native.out;
    EXPECT_EQ(run_ldd(d + "/app", "").out, native.out);

    LoaderOnly loader_only;
    auto start = std::chrono::steady_clock::now();
    LddOutput traced = run_ldd(d + "/app", "", {0.5, {}});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(traced.status, 1);
    EXPECT_EQ(traced.out, "");
    EXPECT_EQ(traced.time_out, "the loader trace ran past 0.5 seconds and was ended");
    EXPECT_FALSE(fifo_has_reader(fifo)) << "the loader was left waiting on the FIFO";

    struct Interrupted {};
    int calls = 0;
    auto interrupt = [&] {
        if (++calls == 5)
            throw Interrupted{};
    };
    EXPECT_THROW(run_ldd(d + "/app", "", {30, interrupt}), Interrupted);
    EXPECT_FALSE(fifo_has_reader(fifo)) << "the loader was left waiting on the FIFO";
}

TEST(LddFastPath, MissingWorkingDirectoryIsAnError)
{
    EXPECT_THROW(run_ldd("/bin/true", "/nonexistent-elfscan-dir"), waypost::OsError);
}


// The loader's answers kept for a run ------------------------------------------------------------

using waypost::LddMemo;

struct stat version_of(const std::string &path)
{
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

LddOutput timed_out_answer() { return {1, "", "the loader trace ran past 30 seconds and was ended"}; }

// One answer per file version: a time-out is handed out again without its text, a changed file
// (touched, rewritten, another one at the name) is traced anew, and another folder is another
// question.
TEST(LddMemo, KeepsOneAnswerPerFileVersion)
{
    TempDir tmp;
    const std::string f = tmp.path() + "/app";
    std::ofstream(f) << "x";
    LddMemo memo;
    int traces = 0;
    auto trace = [&] {
        ++traces;
        return timed_out_answer();
    };
    LddOutput first = memo.ask(f, version_of(f), {}, trace);
    EXPECT_EQ(first.time_out, "the loader trace ran past 30 seconds and was ended");
    LddOutput again = memo.ask(f, version_of(f), {}, trace);
    EXPECT_EQ(traces, 1);
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.time_out, "") << "a time-out is told once";

    memo.ask("/tmp" + f, version_of(f), {}, trace);
    EXPECT_EQ(traces, 2) << "another folder is another question";

    struct timespec times[2] = {{1, 0}, {1, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
    memo.ask(f, version_of(f), {}, trace);
    EXPECT_EQ(traces, 3) << "a touched file is traced anew";
    std::ofstream(f) << "yy";
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
    memo.ask(f, version_of(f), {}, trace);
    EXPECT_EQ(traces, 4) << "a rewritten file is traced anew";
}

// A trace that throws (an interrupt through the caller's checkpoint) keeps nothing: a thread that
// waited for it traces the file itself, and the next caller too if that one throws as well.
TEST(LddMemo, ATraceThatThrowsKeepsNothing)
{
    TempDir tmp;
    const std::string f = tmp.path() + "/app";
    std::ofstream(f) << "x";
    const struct stat st = version_of(f);
    LddMemo memo;
    struct Interrupted {};
    std::atomic<int> traces{0};
    std::atomic<bool> started{false};
    std::thread first([&] {
        EXPECT_THROW(memo.ask(f, st, {},
                              [&]() -> LddOutput {
                                  ++traces;
                                  started = true;
                                  std::this_thread::sleep_for(std::chrono::milliseconds(300));
                                  throw Interrupted{};
                              }),
                     Interrupted);
    });
    while (!started)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    int checkpoints = 0;
    LddOutput waited = memo.ask(f, st, [&] { ++checkpoints; }, [&] {
        ++traces;
        return LddOutput{0, "traced\n", ""};
    });
    first.join();
    EXPECT_EQ(traces, 2);
    EXPECT_EQ(waited.out, "traced\n");
    EXPECT_GT(checkpoints, 0) << "the waiting thread saw its checkpoint";
    EXPECT_EQ(memo.ask(f, st, {}, [&] { ++traces; return LddOutput{}; }).out, "traced\n");
    EXPECT_EQ(traces, 2);
}

// Threads that ask for a file being traced wait for that trace (seeing their checkpoint meanwhile)
// rather than start the loader again; a waiter's checkpoint that throws ends its own wait only.
TEST(LddMemo, ConcurrentCallersShareOneTrace)
{
    TempDir tmp;
    const std::string f = tmp.path() + "/app";
    std::ofstream(f) << "x";
    const struct stat st = version_of(f);
    LddMemo memo;
    std::atomic<int> traces{0};
    auto slow = [&] {
        ++traces;
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return timed_out_answer();
    };
    std::vector<LddOutput> answers(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < answers.size(); ++i)
        threads.emplace_back([&, i] { answers[i] = memo.ask(f, st, {}, slow); });
    struct Interrupted {};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_THROW(memo.ask(f, st, [] { throw Interrupted{}; }, slow), Interrupted);
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(traces, 1);
    size_t told = 0;
    for (const auto &a : answers) {
        EXPECT_EQ(a.status, 1);
        told += a.time_out.empty() ? 0 : 1;
    }
    EXPECT_EQ(told, 1u) << "the time-out is told by the caller that met it";
}

// Through run_ldd: a program whose loader waits on a FIFO costs its time limit once; what the
// in-process search answers is never kept (it follows the libraries as they are).
TEST(LddMemo, AStalledLoaderTraceCostsItsLimitOnce)
{
    TempDir tmp;
    const std::string d = tmp.path();
    for (const char *sub : {"/fifo", "/real"})
        ::mkdir((d + sub).c_str(), 0755);
    shared_lib(d, d + "/real/libx.so", "libx.so", {}, {});
    program(d, d + "/app", {"libx.so"}, {d + "/real"},
            {"-Wl,--enable-new-dtags", "-Wl,-rpath," + d + "/fifo:" + d + "/real"});
    LddMemo memo;
    const LddOutput native = run_ldd(d + "/app", d, {0.5, {}}, &memo);
    ASSERT_EQ(native.status, 0);
    ::rename((d + "/real/libx.so").c_str(), (d + "/real/liby.so").c_str());
    EXPECT_NE(run_ldd(d + "/app", d, {0.5, {}}, &memo).out, native.out)
        << "an in-process answer was kept";
    ::rename((d + "/real/liby.so").c_str(), (d + "/real/libx.so").c_str());
    ASSERT_EQ(::mkfifo((d + "/fifo/libx.so").c_str(), 0644), 0);

    LoaderOnly loader_only;
    auto start = std::chrono::steady_clock::now();
    LddOutput first = run_ldd(d + "/app", d, {0.5, {}}, &memo);
    EXPECT_EQ(first.time_out, "the loader trace ran past 0.5 seconds and was ended");
    auto between = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        LddOutput again = run_ldd(d + "/app", d, {0.5, {}}, &memo);
        EXPECT_EQ(again.status, 1);
        EXPECT_EQ(again.time_out, "");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - between, std::chrono::milliseconds(300))
        << "the trace ran again";
    EXPECT_GE(between - start, std::chrono::milliseconds(500));
    EXPECT_FALSE(fifo_has_reader(d + "/fifo/libx.so")) << "the loader was left waiting";
}

} // namespace
