// run_ldd against the real ldd: the same standard output (load addresses aside) and exit status for
// every ELF file of the system's program and library folders, and for the odd files ldd turns away.
#include "waypost/core/ldd.hpp"

#include "waypost/core/errors.hpp"
#include "waypost/core/process.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
    return {r.status, r.out};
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
// the real ldd on each path, spread over the machine's cores.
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
                result.fallbacks[native.why].push_back(paths[i]);
                continue;
            }
            ++result.native;
            LddOutput ours{0, native.out};
            if (ours.status != theirs.status ||
                without_addresses(ours.out) != without_addresses(theirs.out))
                result.bad.push_back({paths[i], "native search", ours, theirs});
        }
    };
    unsigned n = std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < n; ++i)
        pool.emplace_back(worker);
    for (auto &t : pool)
        t.join();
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
    // The in-process search has to carry the bulk of a real system.
    EXPECT_GT(c.native, paths.size() * 9 / 10);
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

TEST(LddFastPath, MissingWorkingDirectoryIsAnError)
{
    EXPECT_THROW(run_ldd("/bin/true", "/nonexistent-elfscan-dir"), waypost::OsError);
}

} // namespace
