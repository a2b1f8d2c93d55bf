// The extra-library collector's native work: the filters and field output that stand for grep and
// awk, the stored symbol text, the package-name list, dpkg file lists and the nm listing's errors;
// the in-process symbol listing and file type against nm's pipeline and file on every ELF file of
// the system.
#include "waypost/source_scan/extra_libs.hpp"

#include "waypost/core/process.hpp"

#include "tests/fixtures/workers.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <mutex>
#include <unistd.h>

namespace ss = waypost::source_scan;
namespace fs = std::filesystem;

namespace {

// Makes a unique directory under the system temporary folder and removes it with all its contents
// on destruction; copying is deleted, since two copies would each remove the same tree.
struct TempDir {
    fs::path path;
    TempDir()
    {
        std::string tmpl = (fs::temp_directory_path() / "waypost-xlib-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    // Returns the full path so a test can hand it straight to the code under test.
    std::string write(const std::string &name, const std::string &content) const
    {
        std::ofstream(path / name, std::ios::binary) << content;
        return (path / name).string();
    }
};

} // namespace

// Each case checks one rule of the pipeline in pipeline_listing: a line must contain a blank, a
// kept type letter and a blank, and start with a word character; fields from the third on are then
// printed, each followed by one blank.
TEST(FilterNmOutput, KeepsDefinedSymbolsAsAwkPrintsThem)
{
    struct Case {
        const char *name;
        std::string nm;
        std::string listing;
    } cases[] = {
        {"text and versions", "0000000000001100 T foo@@XLIB_1.0\n0000000000001110 T bar\n",
         "foo@@XLIB_1.0 \nbar \n"},
        {"every kept type letter",
         "1 T t\n1 D d\n1 B b\n1 R r\n1 C c\n1 W w\n1 I i1\n1 i i2\n1 V v\n",
         "t \nd \nb \nr \nc \nw \ni1 \ni2 \nv \n"},
        {"undefined and weak undefined lines have no value column",
         "                 U malloc@GLIBC_2.2.5\n                 w __gmon_start__\n", ""},
        {"other letters are dropped", "0000000000000000 A XLIB_1.0\n1 u uniq\n1 t local\n1 N dbg\n",
         ""},
        {"blanks inside a demangled name shrink to one",
         "0000000000001120 T ns::f(int,  char const*)\n", "ns::f(int, char const*) \n"},
        {"a tab separates fields", "1 T foo\tbar\n", "foo bar \n"},
        {"a tab is no blank to grep", "1\tT\tfoo\n", ""},
        {"a blank-letter-blank run in the name lets any type pass", "1 u operator V x\n",
         "operator V x \n"},
        {"a printf conversion stays text", "1 T a%d%s\n", "a%d%s \n"},
        {"a last line without a line end still counts", "1 T last", "last \n"},
        {"a kept line without a third field ends empty", "1 T \n", "\n"},
        {"only a word character may start the line", "-1 T x\n", ""},
        {"bytes that are not UTF-8 pass unchanged", "1 T bad\xff\xfename\n", "bad\xff\xfename \n"},
    };
    // Undefined lines start with blanks and fail the word-character test; a tab splits awk fields
    // but is no blank to grep, so "1\tT\tfoo" drops; and " V " inside a name lets a line of any
    // type through.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ss::filter_nm_output(c.nm), c.listing);
    }
}

// Worked example: "foo \nbar \n" splits into "foo ", "bar " and an empty last piece; sorted they
// give "", "bar ", "foo ", and joining with one blank yields " bar  foo ", the empty piece making
// the leading blank.
TEST(SymbolText, SortsPiecesByCodePointAndJoinsWithOneBlank)
{
    struct Case {
        const char *name;
        std::string listing;
        std::string text;
    } cases[] = {
        {"two symbols", "foo \nbar \n", " bar  foo "},
        {"upper case, underscore, lower case", "alpha \n_mid \nZeta \n", " Zeta  _mid  alpha "},
        {"duplicates stay", "x \nx \n", " x  x "},
        {"code-point order past ASCII", "\xc3\xa9 \nz \n\xe4\xb8\xad \n",
         " z  \xc3\xa9  \xe4\xb8\xad "},
        {"backslash escapes sort as their text", "bad\\xff \nbad \n", " bad  bad\\xff "},
        {"no trailing line end leaves no empty piece", "b \na ", "a  b "},
    };
    // UTF-8 byte order equals code-point order, so 'Z' (0x5a) precedes '_' (0x5f) and 'a' (0x61),
    // and "bad " precedes "bad\\xff" because a blank is below a backslash.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ss::symbol_text(c.listing), c.text);
    }
}

TEST(SplitWhitespace, TakesEveryTokenBetweenRunsOfWhiteSpace)
{
    using V = std::vector<std::string>;
    // Runs of white space collapse, and a repeated token is kept each time it occurs.
    EXPECT_EQ(ss::split_whitespace("a\tb\n\nc\na"), (V{"a", "b", "c", "a"}));
    EXPECT_EQ(ss::split_whitespace(""), V{});
    EXPECT_EQ(ss::split_whitespace(" \n\t \r\n"), V{});
    // Python's str.split() also cuts at no-break and ideographic spaces.
    EXPECT_EQ(ss::split_whitespace("\xe3\x80\x80libx\xc2\xa0liby \xe4\xb8\xad"),
              (V{"libx", "liby", "\xe4\xb8\xad"}));
}

TEST(MimeOf, TakesTheTextAfterTheLastColon)
{
    EXPECT_EQ(ss::mime_of("/usr/lib/a.so: application/x-sharedlib\n"), "application/x-sharedlib");
    // The colon inside the file name does not cut the type, because only the text after the last
    // colon is taken, without its line end.
    EXPECT_EQ(ss::mime_of("/tmp/a:b.so: application/x-executable\n"), "application/x-executable");
    EXPECT_TRUE(ss::is_binary_mime("application/x-sharedlib"));
    EXPECT_TRUE(ss::is_binary_mime("application/x-executable"));
    // Only the two exact types count as binary; the position-independent executable type does not.
    EXPECT_FALSE(ss::is_binary_mime("application/x-pie-executable"));
    EXPECT_FALSE(ss::is_binary_mime("inode/symlink"));
}

TEST(ExistingFiles, KeepsRegularFilesAndLinksToThemInListOrder)
{
    TempDir t;
    std::string lib = t.write("libx.so.1", "x");
    fs::create_symlink(lib, t.path / "libx.so");
    fs::create_directory(t.path / "dir");
    std::string odd = t.write("a b\rc", "x");
    std::string gone = (t.path / "gone").string();
    std::string list = "/.\n" + t.path.string() + "\n" + (t.path / "dir").string() + "\n" + lib +
                       "\n" + (t.path / "libx.so").string() + "\n" + gone + "\n" + odd + "\n\n";
    // Directories, "/." and missing paths drop out; a link to a regular file is kept under its own
    // path, a name with a blank and a carriage return stays whole, and list order is kept.
    EXPECT_EQ(ss::existing_files(list),
              (std::vector<std::string>{lib, (t.path / "libx.so").string(), odd}));
    EXPECT_TRUE(ss::existing_files("").empty());
    EXPECT_TRUE(ss::existing_files(" \n \n").empty());
}

TEST(ReadFileList, RefusesNamesThatLeaveDpkgsFolder)
{
    // "../info/dpkg" would reach dpkg's own list through the folder above.
    for (const char *name : {"../info/dpkg", "a/b", ".", "..", ""}) {
        SCOPED_TRACE(name);
        std::string reason;
        // Each name would leave the dpkg info folder or name a folder, so it is refused with the
        // same reason.
        EXPECT_FALSE(ss::read_file_list(name, "amd64", &reason));
        EXPECT_EQ(reason, "not a package name");
    }
    std::string reason;
    EXPECT_FALSE(ss::read_file_list("waypost-fx-xlib-not-installed", "", &reason));
    // A valid name without a list file reports the system's error text.
    EXPECT_EQ(reason, "No such file or directory");
    // With no architecture the second name ends in a colon right before ".list".
    EXPECT_EQ(ss::file_list_path("waypost-fx-xlib-not-installed", ""),
              "/var/lib/dpkg/info/waypost-fx-xlib-not-installed:.list");
}

TEST(NmListing, TellsFailuresFromEmptyListings)
{
    TempDir t;
    auto text = ss::nm_listing(t.write("notes.txt", "not an ELF file\n"));
    EXPECT_FALSE(text.ok);
    EXPECT_NE(text.reason.find("file format not recognized"), std::string::npos) << text.reason;
    auto missing = ss::nm_listing((t.path / "missing.so").string());
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.reason.find("No such file"), std::string::npos) << missing.reason;
    // A static program has no dynamic symbols: nm says so and succeeds.
    std::string src = t.write("s.c", "void _start(void) { for (;;); }\n");
    std::string exe = (t.path / "s").string();
    ASSERT_EQ(std::system(("gcc -static -nostdlib -o '" + exe + "' '" + src + "'").c_str()), 0);
    auto none = ss::nm_listing(exe);
    // A successful run with an empty listing must stay apart from a failure.
    EXPECT_TRUE(none.ok);
    EXPECT_EQ(none.text, "");
}

TEST(NmListing, LeadingDashIsAPath)
{
    TempDir t;
    t.write("-C", "not an ELF file\n");
    // The relative name "-C" reaches the file only from inside its directory; the working
    // directory is reset before the checks.
    ASSERT_EQ(::chdir(t.path.c_str()), 0);
    auto l = ss::nm_listing("-C");
    ASSERT_EQ(::chdir("/"), 0);
    EXPECT_FALSE(l.ok);
    // The reason names "-C" as a file, showing it was passed as a path and not read as an option.
    EXPECT_NE(l.reason.find("-C"), std::string::npos) << l.reason;
}

namespace {

// The regular files under `dir` (links not followed) that start with the ELF magic.
void collect_elves(const fs::path &dir, std::vector<std::string> &out)
{
    std::error_code ec;
    // The error_code overloads end the walk quietly on an unreadable entry instead of throwing.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->is_symlink(ec))
            continue;
        char magic[4] = {};
        // A file shorter than four bytes leaves zeros in the rest of magic, so it never matches.
        std::ifstream(it->path(), std::ios::binary).read(magic, 4);
        if (std::memcmp(magic, "\x7f" "ELF", 4) == 0)
            out.push_back(it->path().string());
    }
}

std::string shell_quote(const std::string &s)
{
    std::string out = "'";
    // Each single quote closes the quoted text, adds an escaped quote and reopens it: a'b becomes
    // 'a'\''b'.
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The listing as the shell pipeline of nm, two greps and awk gives it.
std::string pipeline_listing(const std::string &path)
{
    // awk prints fields 3 to NF, each with a trailing blank, then a line end: the format
    // filter_nm_output must match byte for byte.
    return waypost::run_shell("nm -C -D --with-symbol-versions " + shell_quote(path) +
                              " | grep ' [TDBRCWIiV] '|  grep '^\\w' | awk '{ for(i=3; i<=NF; i++) "
                              "printf $i\" \"; print \"\" }'")
        .out;
}

// Runs `check` over `paths` on every processor this process may use; gives the paths it failed on.
template <typename Check> std::vector<std::string> failing(const std::vector<std::string> &paths, Check check)
{
    std::atomic<size_t> next{0};
    std::mutex lock;
    std::vector<std::string> bad;
    auto work = [&] {
        // Each worker takes the next index from the shared atomic counter, so every path is
        // checked exactly once across threads.
        for (size_t i; (i = next++) < paths.size();)
            if (!check(paths[i])) {
                std::lock_guard<std::mutex> held(lock);
                bad.push_back(paths[i]);
            }
    };
    waypost::testing::on_every_core(work);
    // Sorting makes the result independent of which worker finished first.
    std::sort(bad.begin(), bad.end());
    return bad;
}

} // namespace

TEST(NativeSymbolListing, MatchesNmsPipelineOnEverySystemElfFile)
{
    std::vector<std::string> paths;
    collect_elves("/usr/bin", paths);
    collect_elves("/usr/lib/x86_64-linux-gnu", paths);
    // The test refuses to run its comparison on a system with 100 or fewer ELF files.
    ASSERT_GT(paths.size(), 100u);
    std::atomic<size_t> native{0}, with_percent{0};
    std::mutex lock;
    std::vector<std::string> to_nm;
    auto bad = failing(paths, [&](const std::string &path) {
        auto out = ss::native_nm_output(path);
        // A file the in-process reader declines is left to nm and counted apart; it does not fail
        // the check.
        if (!out) {
            std::lock_guard<std::mutex> held(lock);
            to_nm.push_back(path);
            return true;
        }
        ++native;
        std::string ours = ss::filter_nm_output(*out), theirs = pipeline_listing(path);
        if (ours != theirs && ours.find('%') != std::string::npos) {
            // awk takes a "%" in a field (operator%) for a printf conversion and gives up on the
            // rest; the listing writes fields as they are. Such a file is held to nm's own output
            // through the same filter.
            ++with_percent;
            theirs = ss::filter_nm_output(
                waypost::run_process({"nm", "-C", "-D", "--with-symbol-versions", "--", path}).out);
        }
        EXPECT_EQ(ours, theirs) << path;
        return ours == theirs;
    });
    std::cout << paths.size() << " ELF files: " << native << " listed in process (" << with_percent
              << " with a \"%\" in a symbol), " << to_nm.size() << " left to nm\n";
    // Only the first 20 files left to nm are printed.
    for (size_t i = 0; i < to_nm.size() && i < 20; ++i)
        std::cout << "  nm: " << to_nm[i] << "\n";
    EXPECT_TRUE(bad.empty()) << bad.size() << " files differ, the first " << (bad.empty() ? "" : bad.front());
    // Object files, static programs and other processors' files are few on a system.
    EXPECT_GT(native.load(), paths.size() * 95 / 100);
}

TEST(NativeSymbolListing, LeavesDamagedFilesToNm)
{
    TempDir t;
    std::string src = t.write("lib.c", "int exported(void) { return 1; }\n");
    std::string lib = (t.path / "lib.so").string();
    ASSERT_EQ(std::system(("gcc -shared -fPIC -o '" + lib + "' '" + src + "'").c_str()), 0);
    // The native output must equal nm's output with the undefined-symbol lines, those starting
    // with a blank, removed.
    ASSERT_EQ(ss::native_nm_output(lib).value_or(""), [&] {
        auto r = waypost::run_process({"nm", "-C", "-D", "--with-symbol-versions", "--", lib});
        // Undefined symbols print without a value; the native listing leaves them out.
        std::string kept;
        for (size_t pos = 0, nl; (nl = r.out.find('\n', pos)) != std::string::npos; pos = nl + 1)
            if (r.out[pos] != ' ')
                kept += r.out.substr(pos, nl + 1 - pos);
        return kept;
    }());
    std::ifstream in(lib, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    // Cut short: the section table lies past the end.
    std::string cut = t.write("cut.so", bytes.substr(0, bytes.size() / 2));
    EXPECT_FALSE(ss::native_nm_output(cut));
    EXPECT_FALSE(ss::nm_listing(cut).ok);

    // A dynamic symbol table whose size field claims a terabyte: refused before anything of
    // that size is asked for; nm then gives its own answer.
    auto u64 = [&](size_t off) {
        uint64_t v;
        std::memcpy(&v, bytes.data() + off, 8);
        return v;
    };
    // In an ELF64 header the section table offset is the 8 bytes at 0x28 and the section count the
    // 2 little-endian bytes at 0x3c.
    const uint64_t shoff = u64(0x28);
    const uint16_t shnum = static_cast<uint16_t>(static_cast<unsigned char>(bytes[0x3c]) |
                                                 static_cast<unsigned char>(bytes[0x3d]) << 8);
    std::string huge = bytes;
    bool patched = false;
    for (uint16_t i = 0; i < shnum; ++i) {
        // Each ELF64 section header is 64 bytes long, with its type at offset 4 and its size at
        // offset 0x20.
        const size_t sh = shoff + i * 64u;
        uint32_t type;
        std::memcpy(&type, bytes.data() + sh + 4, 4);
        if (type == 11) { // SHT_DYNSYM
            // 1 << 40 is 1,099,511,627,776 bytes.
            const uint64_t size = uint64_t(1) << 40;
            std::memcpy(huge.data() + sh + 0x20, &size, 8);
            patched = true;
        }
    }
    // The built library must carry a dynamic symbol table, or the refusal below would prove
    // nothing.
    ASSERT_TRUE(patched);
    EXPECT_FALSE(ss::native_nm_output(t.write("huge.so", huge)));

    // Not ELF, or not there: nm's answer.
    EXPECT_FALSE(ss::native_nm_output(t.write("notes.txt", "not an ELF file\n")));
    EXPECT_FALSE(ss::native_nm_output((t.path / "missing.so").string()));
}

TEST(FileMimeType, AnswersAsTheFileProgramDoes)
{
    std::vector<std::string> paths;
    for (const auto &dir : {"/usr/bin", "/usr/lib/x86_64-linux-gnu"}) {
        std::error_code ec;
        size_t taken = 0;
        // At most 150 entries of any kind are taken from each directory: files, links and
        // subdirectories alike.
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end && taken < 150; it.increment(ec), ++taken)
            paths.push_back(it->path().string());
    }
    TempDir t;
    // A script, an empty file, a missing path and a link into the system library widen the cases
    // beyond ELF files.
    paths.push_back(t.write("script.py", "#!/usr/bin/python3\nprint(1)\n"));
    paths.push_back(t.write("empty", ""));
    paths.push_back((t.path / "missing").string());
    fs::create_symlink("/usr/lib/x86_64-linux-gnu/libc.so.6", t.path / "link.so");
    paths.push_back((t.path / "link.so").string());
    auto bad = failing(paths, [](const std::string &path) {
        waypost::ProcessOptions opts;
        // Only standard output is captured, so mime_of parses file's answer alone.
        opts.capture_stderr = false;
        std::string theirs = ss::mime_of(waypost::run_process({"file", "--mime-type", "--", path}, opts).out);
        std::string ours = ss::file_mime_type(path);
        EXPECT_EQ(ours, theirs) << path;
        return ours == theirs;
    });
    EXPECT_TRUE(bad.empty());
}
