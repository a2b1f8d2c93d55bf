// The in-process ELF facts against what nm -D, objdump -p, strings and md5sum print for the same
// files: real system files and small gcc-built fixtures (PIE, -shared, static-pie, text).
#include "waypost/core/elf.hpp"

#include "waypost/core/errors.hpp"
#include "waypost/core/process.hpp"
#include "waypost/core/text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace waypost;

namespace {

// Runs a shell command with LC_ALL=C so the tools print in the C locale, and returns only its
// standard output, since standard error is not captured into the result.
std::string sh(const std::string &cmd)
{
    ProcessOptions o;
    o.capture_stderr = false;
    o.env_set = {"LC_ALL=C"};
    return run_shell(cmd, o).out;
}

// Turns text into a set of its non-empty lines, so comparisons with tool output ignore order and
// duplicates.
std::set<std::string> lines_of(const std::string &text)
{
    std::set<std::string> out;
    for (auto &l : splitlines(text))
        if (!l.empty())
            out.insert(l);
    return out;
}

// nm -D prints "VALUE TYPE NAME" (no value for undefined symbols); the name is the last field.
std::set<std::string> nm_symbols(const std::string &path, bool defined)
{
    std::string out = sh(std::string("nm -D ") + (defined ? "--defined-only " : "--undefined-only ") +
                         shell_quote(path));
    std::set<std::string> syms;
    for (auto &line : splitlines(out)) {
        auto fields = split(line, " ");
        std::vector<std::string> f;
        for (auto &x : fields)
            if (!x.empty())
                f.push_back(x);
        // Lines with fewer than two fields, such as blank lines, carry no symbol.
        if (f.size() < 2)
            continue;
        const std::string &type = f[f.size() - 2];
        std::string name = f.back();
        if (!defined && (type == "w" || type == "v"))
            continue; // weak undefined: nothing has to provide it
        auto at = name.find("@@");
        if (at != std::string::npos)
            name.erase(at, 1);
        syms.insert(name);
    }
    return syms;
}

// Collects the NEEDED names in the order objdump prints them, and the SONAME when a pointer is
// given; both prefixes are seven characters, hence substr(7). The soname is left untouched when
// absent, so callers start it empty.
std::vector<std::string> objdump_needed(const std::string &path, std::string *soname)
{
    std::vector<std::string> needed;
    for (auto &line : splitlines(sh("objdump -p " + shell_quote(path)))) {
        auto s = strip(line);
        if (starts_with(s, "NEEDED "))
            needed.push_back(strip(s.substr(7)));
        if (starts_with(s, "SONAME ") && soname)
            *soname = strip(s.substr(7));
    }
    return needed;
}

class ElfFixtures : public ::testing::Test {
protected:
    // Builds the fixtures once for the whole suite in a folder named after the process id; app
    // links against libwfx.so from that folder and against libm, and the chained && commands give
    // one exit status for all three builds.
    static void SetUpTestSuite()
    {
        dir_ = fs::temp_directory_path() / ("waypost-inventory-elf-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        write(dir_ / "main.c", "#include <stdio.h>\n#include <math.h>\n"
                               "extern int lib_fn(int);\n"
                               "int main(int c, char **v) { printf(\"hello %f\\n\", sqrt(c));"
                               " return lib_fn(c); }\n");
        write(dir_ / "lib.c", "#include <string.h>\nint lib_fn(int x) { return (int)strlen(\"abc\") + x; }\n"
                              "int lib_data = 3;\n");
        write(dir_ / "static.c", "int main(void) { return 0; }\n");
        write(dir_ / "text.txt", "just some text\nline two\n");
        const std::string d = shell_quote(dir_.string());
        ASSERT_EQ(0, run_shell("cd " + d + " && gcc -shared -fPIC -Wl,-soname,libwfx.so.1 -o libwfx.so lib.c"
                               " && gcc -pie -fPIE -o app main.c -L. -lwfx -lm"
                               " && gcc -static-pie -o static static.c")
                         .status);
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }
    // Truncates and overwrites the file, which the truncation test relies on to make a four-byte
    // file.
    static void write(const fs::path &p, const std::string &text) { std::ofstream(p) << text; }
    static std::string at(const char *name) { return (dir_ / name).string(); }
    static fs::path dir_;
};

// Out-of-class definition of the static folder path shared by every test in the suite.
fs::path ElfFixtures::dir_;

struct TypeCase {
    // A path starting with '/' is used as is; any other is resolved against the fixture folder.
    const char *path; // relative: a fixture in the test folder
    bool is_elf;
    // Expected type string; empty for a file that is not ELF.
    const char *type;
};

TEST_F(ElfFixtures, TellsExecutablesFromLibraries)
{
    const TypeCase cases[] = {
        {"/bin/ls", true, "exe"},
        {"/lib/x86_64-linux-gnu/libc.so.6", true, "lib"},
        {"app", true, "exe"},
        {"libwfx.so", true, "lib"},
        {"static", true, "exe"},
        {"text.txt", false, ""},
    };
    for (const auto &c : cases) {
        std::string p = c.path[0] == '/' ? c.path : at(c.path);
        SCOPED_TRACE(p);
        auto f = elf::read_elf(p, 0);
        // The text file must come back as not ELF rather than as an error.
        EXPECT_EQ(c.is_elf, f.is_elf);
        EXPECT_EQ(c.type, f.type);
    }
}

TEST_F(ElfFixtures, NeededAndSonameMatchObjdump)
{
    for (std::string p : {std::string("/bin/ls"), std::string("/lib/x86_64-linux-gnu/libc.so.6"),
                          at("app"), at("libwfx.so"), at("static")}) {
        SCOPED_TRACE(p);
        std::string soname;
        auto needed = objdump_needed(p, &soname);
        auto f = elf::read_elf(p);
        // Compared as vectors, so the order of the needed entries must match objdump's too; the
        // static-pie build has no NEEDED entries.
        EXPECT_EQ(needed, f.needed);
        EXPECT_EQ(soname, f.soname);
    }
}

// The loader's view of DT_NEEDED (through the dynamic segment) agrees with the section table's on
// ordinary files, and is the only one left on a copy without a section table.
TEST_F(ElfFixtures, LoaderNeededAgreesWithTheSectionTable)
{
    for (std::string p : {std::string("/bin/ls"), std::string("/lib/x86_64-linux-gnu/libc.so.6"),
                          at("app"), at("libwfx.so"), at("static"), at("text.txt")}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(elf::read_elf(p, elf::NEEDED).needed, elf::loader_needed(p));
    }
    // A copy of ls with the section header fields zeroed: offset 0x28 is 40 and 0x3c is 60, and
    // the four bytes at 60 cover both two-byte fields.
    std::string bare = at("ls-without-sections");
    // e_shoff (8 bytes at 0x28), e_shnum and e_shstrndx (2 bytes each at 0x3c) zeroed.
    ASSERT_EQ(0, run_shell("cp /bin/ls " + shell_quote(bare) + " && printf '\\0\\0\\0\\0\\0\\0\\0\\0' | "
                           "dd of=" + shell_quote(bare) + " bs=1 seek=40 conv=notrunc 2>/dev/null && "
                           "printf '\\0\\0\\0\\0' | dd of=" + shell_quote(bare) +
                           " bs=1 seek=60 conv=notrunc 2>/dev/null").status);
    // With no section table, the section-based reading finds nothing, while the loader view still
    // equals the original file's list.
    EXPECT_TRUE(elf::read_elf(bare, elf::NEEDED).needed.empty());
    EXPECT_EQ(elf::read_elf("/bin/ls", elf::NEEDED).needed, elf::loader_needed(bare));
}

TEST_F(ElfFixtures, FifoIsRefusedWithoutBlocking)
{
    std::string fifo = at("fifo");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0644));
    // Each reader must fail with OsError instead of blocking on a FIFO that has no writer.
    EXPECT_THROW(elf::read_elf(fifo), OsError);
    EXPECT_THROW(elf::md5_hex(fifo), OsError);
    EXPECT_THROW(elf::printable_strings(fifo), OsError);
    EXPECT_THROW(elf::loader_needed(fifo), OsError);
}

TEST_F(ElfFixtures, SymbolsMatchNmWithOneSpelling)
{
    for (std::string p : {std::string("/bin/ls"), std::string("/lib/x86_64-linux-gnu/libc.so.6"),
                          std::string("/lib/x86_64-linux-gnu/libm.so.6"), at("app"), at("libwfx.so")}) {
        SCOPED_TRACE(p);
        auto f = elf::read_elf(p);
        EXPECT_EQ(nm_symbols(p, false), lines_of(f.required));
        EXPECT_EQ(nm_symbols(p, true), lines_of(f.provided));
        EXPECT_EQ(std::string::npos, f.provided.find("@@"));
    }
}

TEST_F(ElfFixtures, RequiredLinesMeetProvidedLines)
{
    auto app = elf::read_elf(at("app"));
    auto libc = lines_of(elf::read_elf("/lib/x86_64-linux-gnu/libc.so.6").provided);
    auto libm = lines_of(elf::read_elf("/lib/x86_64-linux-gnu/libm.so.6").provided);
    auto own = lines_of(elf::read_elf(at("libwfx.so")).provided);
    // Every symbol app requires must be provided by libc, libm or the fixture library, with the
    // same versioned spelling on both sides.
    for (const auto &req : lines_of(app.required)) {
        SCOPED_TRACE(req);
        EXPECT_TRUE(libc.count(req) || libm.count(req) || own.count(req));
    }
    EXPECT_TRUE(lines_of(app.required).count("lib_fn"));
    // Versioned requirements keep their single-'@' version suffix, while unversioned ones such as
    // lib_fn have none.
    EXPECT_TRUE(lines_of(app.required).count("sqrt@GLIBC_2.2.5"));
    // gcc's weak hooks are no requirement
    EXPECT_FALSE(lines_of(app.required).count("__gmon_start__"));
}

TEST_F(ElfFixtures, StringsMatchTheStringsTool)
{
    for (std::string p : {at("app"), at("text.txt"), std::string("/bin/ls")}) {
        SCOPED_TRACE(p);
        // Compared as ordered lists, so printable_strings must return strings in file order like
        // the tool.
        auto expected = splitlines(sh("strings " + shell_quote(p)));
        EXPECT_EQ(expected, elf::printable_strings(p));
    }
}

TEST_F(ElfFixtures, Md5MatchesMd5sum)
{
    for (std::string p : {at("app"), at("text.txt")}) {
        // md5sum prints "HASH  PATH"; the first space-separated field is the hex digest.
        auto expected = split(sh("md5sum " + shell_quote(p)), " ")[0];
        EXPECT_EQ(expected, elf::md5_hex(p));
    }
}

TEST_F(ElfFixtures, TruncatedElfIsAnElfErrorNotACrash)
{
    std::string cut = at("truncated.so");
    // Keeps only the first 3000 bytes of the shared library, so headers point past the end of the
    // file; the four-byte file has only the magic. Both must raise ElfError.
    ASSERT_EQ(0, run_shell("head -c 3000 " + shell_quote(at("libwfx.so")) + " > " + shell_quote(cut)).status);
    EXPECT_THROW(elf::read_elf(cut), ElfError);
    std::string tiny = at("tiny");
    write(tiny, "\x7f" "ELF");
    EXPECT_THROW(elf::read_elf(tiny), ElfError);
}

TEST_F(ElfFixtures, MissingFileIsAnOsErrorWithErrno)
{
    // Catches OsError to check its errno; reaching FAIL means nothing was thrown, and any other
    // exception type escapes and fails the test.
    try {
        elf::read_elf(at("no-such-file"));
        FAIL() << "no error";
    } catch (const OsError &e) {
        EXPECT_EQ(ENOENT, e.err());
    }
    EXPECT_THROW(elf::md5_hex(at("no-such-file")), OsError);
    EXPECT_THROW(elf::printable_strings(at("no-such-file")), OsError);
}

} // namespace
