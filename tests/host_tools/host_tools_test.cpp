// The native host logic: home and result paths, the processor-information scan, the classifier, the
// desktop-file text tests and display-name scan, and the entry and list-file handling on real
// files.
#include "tests/fixtures/temp_dir.hpp"
#include "waypost/core/errors.hpp"
#include "waypost/host_tools/host_queries.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace ht = waypost::host_tools;
namespace fs = std::filesystem;

namespace {

using waypost::testing::TempDir;

} // namespace

// Each case pairs a HOME value with a user-database home and gives the expected home and result
// path. A HOME that is set is used even when empty, and an empty one becomes "/". Trailing slashes
// are dropped down to a single root slash, so "//" gives "/" and "/srv/u//" gives "/srv/u". With
// neither value the home is the literal "~".
TEST(HomeRules, FollowExpandUser)
{
    // In env, nullopt means the variable is unset, and in passwd it means there is no
    // user-database entry; home and result are the outputs expected for that pair.
    struct Case {
        std::optional<std::string> env, passwd;
        const char *home, *result;
    } cases[] = {
        {"/home/u/", "/root", "/home/u", "/home/u/.zarn/Waypost"},
        {"/home/u", std::nullopt, "/home/u", "/home/u/.zarn/Waypost"},
        {"/", "/root", "/", "/.zarn/Waypost"},
        {"", "/root", "/", "/.zarn/Waypost"}, // set but empty still wins
        {"//", std::nullopt, "/", "/.zarn/Waypost"},
        {std::nullopt, "/srv/u//", "/srv/u", "/srv/u/.zarn/Waypost"},
        {std::nullopt, std::nullopt, "~", "~/.zarn/Waypost"}, // no user-database entry
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.env.value_or("<unset>") + " / " + c.passwd.value_or("<none>"));
        std::string home = ht::expand_home(c.env, c.passwd);
        EXPECT_EQ(home, c.home);
        // The result path is the home joined with .zarn/Waypost and never doubles the slash: the
        // root "/" gives "/.zarn/Waypost", not "//.zarn/Waypost".
        EXPECT_EQ(ht::result_path_for(home), c.result);
    }
}

// cpu_info_field takes the first line that starts with the field and returns the stripped text
// after that line's last colon. A line with no colon is returned whole, stripped, and no match
// gives an empty string.
TEST(CpuInfo, FirstMatchingLineAfterLastColon)
{
    // There are two processor blocks, so "model name" matches twice with different values and
    // shows that only the first match counts; "x : a:b" puts extra colons inside the value.
    const std::string text = "processor\t: 0\n"
                             "model name\t: AMD EPYC 7B13\n"
                             "flags\t\t: fpu vme\n"
                             "x : a:b\n"
                             "bare line  \n"
                             "processor\t: 1\n"
                             "model name\t: second cpu\n";
    struct Case {
        const char *field, *value;
    } cases[] = {
        {"model name", "AMD EPYC 7B13"}, // the first of several lines decides
        {"processor", "0"},
        {"model", "AMD EPYC 7B13"}, // plain prefix test
        {"x ", "b"},                // colons inside the value: the last piece
        {"bare", "bare line"},      // no colon: the whole line, stripped
        {"", "0"},                  // the empty field matches the first line
        {"Model name", ""},         // case-sensitive
        {"cpu MHz", ""},
    };
    // The field itself labels a failure; the empty field also matches, because every line starts
    // with it.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(ht::cpu_info_field(text, c.field), c.value);
    }
    // Empty input gives an empty string, the same result as a field that is not found.
    EXPECT_EQ(ht::cpu_info_field("", "model name"), "");
}

// Only the variable part of each command is quoted, and only when it holds characters the shell
// would read specially. Plain names and paths stay bare, while ";", spaces and "$(...)" get single
// quotes so no second command can run.
TEST(Commands, QuoteTheirVariablePart)
{
    EXPECT_EQ(ht::package_version_command("libc6"), "dpkg-query -W -f='${Version}' libc6");
    EXPECT_EQ(ht::package_version_command("x; touch y"),
              "dpkg-query -W -f='${Version}' 'x; touch y'");
    EXPECT_EQ(ht::encoding_query_command("/usr/share/applications/a.desktop"),
              "file -b --mime-encoding /usr/share/applications/a.desktop");
    EXPECT_EQ(ht::owner_query_command("/a/x$(touch P).desktop"),
              "dpkg -S '/a/x$(touch P).desktop'");
    // dpkg -S reads "*", "?", "[" and "\\" as a pattern: escaped, the argument names one file.
    EXPECT_EQ(ht::owner_query_command("/a/*[x]?\\.desktop"),
              "dpkg -S '/a/\\*\\[x]\\?\\\\.desktop'");
    // run_command_bytes returns standard output byte for byte, including the CR before LF, and
    // leaves out standard error. The exit status 3 does not stop it from returning that output.
    EXPECT_EQ(ht::run_command_bytes("printf 'a\\r\\nb'; echo err >&2; exit 3"), "a\r\nb");
}

// These counts pin both lists exactly, including their repeated entries, so adding, removing or
// deduplicating an entry fails here.
TEST(Whitelists, CountsWithTheirDuplicates)
{
    const auto &white = ht::desktop_whitelist();
    // There are 136 entries but only 131 distinct ones, so five names appear twice.
    EXPECT_EQ(white.size(), 136u);
    EXPECT_EQ(std::set<std::string>(white.begin(), white.end()).size(), 131u);
    // Each entry must end in ".desktop" and be longer than that suffix alone, which rules out an
    // entry that is just ".desktop".
    for (const auto &name : white)
        EXPECT_TRUE(name.size() > 8 && name.compare(name.size() - 8, 8, ".desktop") == 0) << name;
    const auto &libs = ht::ignore_lib();
    // There are nine library entries with eight distinct ones, so exactly one repeats.
    EXPECT_EQ(libs.size(), 9u);
    EXPECT_EQ(std::set<std::string>(libs.begin(), libs.end()).size(), 8u);
}

// The cases trace the order of the rules. WINE is tested first, on the name in any case, and wins
// over files and Exec. Next come the ELECTRON tests on Exec words and library paths, then WEB_APP
// before DOCKER, then adb, and last the apk, jar, war and ear paths. The tests are substring
// tests, so "node" in "anode-run" and "adb" in "badbeef" match.
TEST(VirtualApp, ClassifiesInTestOrder)
{
    using Files = std::vector<std::string>;
    // The key is the expected class, or nullopt when no rule matches.
    struct Case {
        const char *label, *name;
        Files files;
        const char *exec;
        std::optional<std::string> key;
    } cases[] = {
        {"wine in any case wins over all", "WiNe-helper", {"/x.jar"}, "docker", "WINE"},
        {"node inside a longer word", "app", {}, "/opt/x/anode-run", "ELECTRON"},
        {"nw inside unwrap", "app", {}, "/opt/x/unwrap", "ELECTRON"},
        {"chromium with /lib/ and no Exec", "app", {"/usr/lib/chromium/x"}, "", "ELECTRON"},
        {"electron path beats a firefox Exec",
         "app",
         {"/opt/App/Resources/Electron"},
         "firefox",
         "ELECTRON"},
        {"product word and directory in different paths",
         "app",
         {"/opt/chrome", "/usr/lib/x"},
         "",
         std::nullopt},
        {"web test comes before docker", "app", {}, "chrome docker", "WEB_APP"},
        {"xdg-open is a web app", "app", {}, "xdg-open http://x", "WEB_APP"},
        {"docker", "app", {}, "PODMAN run x", "DOCKER"},
        {"adb inside a longer word", "app", {}, "/usr/bin/badbeef", "ANDROID"},
        {"Exec tests off without Exec", "app", {"/usr/bin/app"}, "", std::nullopt},
        {"apk keeps case", "app", {"/opt/a.APK", "/opt/b.JAR", "/opt/ARDEX/x"}, "", std::nullopt},
        {"ardex directory", "app", {"/opt/ardex/x"}, "", "ANDROID"},
        {"apk before jar", "app", {"/opt/b.jar", "/opt/a.apk"}, "", "ANDROID"},
        {"war", "app", {"/srv/x.war"}, "", "JAVA"},
        {"ear", "app", {"/srv/x.ear"}, "", "JAVA"},
        {"name alone", "app", {}, "", std::nullopt},
        {"kelvin sign lower-cases to k",
         "app",
         {},
         "DOC\xE2\x84\xAA"
         "ER",
         "DOCKER"},
    };
    // Exec text is compared case-insensitively, so PODMAN counts as docker, while file paths keep
    // their case, so ".APK", ".JAR" and "ARDEX" match nothing. The Kelvin case only passes if the
    // lower-casing maps that three-byte sign to "k".
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(ht::classify_virtual_app(c.name, c.files, c.exec), c.key);
    }
}

// A candidate's name must end in lower-case "desktop", after either a dot or a hyphen, and must
// not be on the whitelist; "a.Desktop" fails on case.
TEST(DesktopText, CandidatesHiddenAndXdgOpen)
{
    ht::NameSet white{"listed.desktop"};
    EXPECT_TRUE(ht::is_desktop_candidate("a.desktop", white));
    EXPECT_TRUE(ht::is_desktop_candidate("a-desktop", white));
    EXPECT_FALSE(ht::is_desktop_candidate("a.Desktop", white));
    EXPECT_FALSE(ht::is_desktop_candidate("listed.desktop", white));

    // The exact text "NoDisplay=true" anywhere hides an entry, even inside a comment or as the
    // tail of X-NoDisplay. A different case, or blanks around "=", does not hide it.
    EXPECT_TRUE(ht::is_hidden("[Desktop Entry]\n# NoDisplay=true\n"));
    EXPECT_TRUE(ht::is_hidden("X-NoDisplay=true\n"));
    EXPECT_FALSE(ht::is_hidden("NoDisplay=True\nNoDisplay = true\n"));

    // xdg-open on the first line alone is not enough, while an Exec line further down counts.
    EXPECT_FALSE(ht::opens_with_xdg_open("xdg-open on the first line\nName=x\n"));
    EXPECT_TRUE(ht::opens_with_xdg_open("[Desktop Entry]\nName=x\nExec=xdg-open http://x\n"));
    // Python's line boundaries: a record separator starts a new line too.
    EXPECT_TRUE(ht::opens_with_xdg_open("[Desktop Entry]\x1e"
                                        "Exec=xdg-open x"));
}

// A localized Name[...] line wins over plain Name whichever comes first, and its value is
// stripped. A [Desktop Action ...] group stops the scan, while other groups such as [X-Extra] do
// not. The value is the text after the last "=", so "a=b" gives "b". A line that starts with
// "Name" but has no "=" gives its whole stripped text, and a leading blank stops a line from
// matching.
TEST(DisplayName, ScanTable)
{
    struct Case {
        std::vector<std::string> lines;
        std::optional<std::string> name;
    } cases[] = {
        {{"[Desktop Entry]\n", "Name=Editor\n", "Name[zh_CN]=编辑器\n"}, "编辑器"},
        {{"Name=Editor\n", "Name[fr]=Editeur\n"}, "Editeur"},
        {{"Name=Editor\n", "[Desktop Action new]\n", "Name[zh_CN]=新建\n"}, "Editor"},
        {{"Name=Editor\n", "[X-Extra]\n", "Name[zh_CN]=编辑器\n"}, "编辑器"},
        {{"Name[zh_CN]=  中文 \n", "Name=Later\n"}, "中文"},
        {{"Name=a=b\n"}, "b"},
        {{" Name=x\n", "Nameless\n"}, "Nameless"},
        {{" Name=x\n"}, std::nullopt},
        {{"[Desktop Entry]\n", "Exec=x\n"}, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lines.front());
        EXPECT_EQ(ht::scan_display_name(c.lines), c.name);
    }
    // read_lines keeps each line's newline, keeps an empty line as a lone newline, and returns a
    // last line without a terminator as it stands.
    EXPECT_EQ(ht::read_lines("a\nb\n\nc"), (std::vector<std::string>{"a\n", "b\n", "\n", "c"}));
}

// owner_prefix returns the text before the first colon followed by a blank, so a qualifier such as
// ":amd64" stays part of the name. With no such separator the input comes back whole, newline
// included.
TEST(DesktopText, OwnerAndPackageDesktopPaths)
{
    EXPECT_EQ(ht::owner_prefix("libc6:amd64: /lib/x\n"), "libc6:amd64");
    EXPECT_EQ(ht::owner_prefix("postgresql-common, libpq-dev: /usr/bin/pg_config\n"),
              "postgresql-common, libpq-dev");
    EXPECT_EQ(ht::owner_prefix("no separator\n"), "no separator\n");
    // A byte after the separator that is not valid UTF-8 still leaves the prefix intact.
    EXPECT_EQ(ht::owner_prefix("pkg: /usr/share/applications/caf\xe9.desktop\n"), "pkg");

    // The path must start with "/usr/share/applications", where any continuation such as "-x" or a
    // subfolder is accepted, and must end in ".desktop"; the same folder under /opt does not
    // count.
    EXPECT_TRUE(ht::is_app_desktop_path("/usr/share/applications/a.desktop"));
    EXPECT_TRUE(ht::is_app_desktop_path("/usr/share/applications/sub/a.desktop"));
    EXPECT_TRUE(ht::is_app_desktop_path("/usr/share/applications-x/a.desktop"));
    EXPECT_FALSE(ht::is_app_desktop_path("/usr/share/applications/a.desktop.bak"));
    EXPECT_FALSE(ht::is_app_desktop_path("/opt/usr/share/applications/a.desktop"));
}

// A directory, a FIFO and a dangling link all carry .desktop names. unreadable_reason describes
// each one, read_file refuses them with OsError instead of blocking or reading, and list_dir still
// lists all of them.
TEST(OddEntries, AreReportedNotRead)
{
    TempDir dir("waypost-host");
    const std::string good = dir.write("good.desktop", "[Desktop Entry]\n");
    fs::create_directory(dir.path / "dir.desktop");
    fs::create_symlink(dir.path / "missing", dir.path / "dangling.desktop");
    // This is an ASSERT because every later FIFO check depends on the pipe existing.
    ASSERT_EQ(::mkfifo((dir.path / "fifo.desktop").c_str(), 0644), 0);

    EXPECT_EQ(ht::unreadable_reason(good), std::nullopt);
    EXPECT_EQ(ht::unreadable_reason((dir.path / "dir.desktop").string()), "is a directory");
    EXPECT_EQ(ht::unreadable_reason((dir.path / "fifo.desktop").string()), "is a named pipe");
    // A dangling link reports the system's message for ENOENT, which the errno check below
    // confirms.
    EXPECT_EQ(ht::unreadable_reason((dir.path / "dangling.desktop").string()),
              "No such file or directory");

    EXPECT_EQ(ht::read_file(good), "[Desktop Entry]\n");
    // Neither blocks on the FIFO nor reads a directory.
    EXPECT_THROW(ht::read_file((dir.path / "fifo.desktop").string()), waypost::OsError);
    EXPECT_THROW(ht::read_file((dir.path / "dir.desktop").string()), waypost::OsError);
    // try/catch is used instead of EXPECT_THROW so the stored error number can be checked as well.
    try {
        ht::read_file((dir.path / "dangling.desktop").string());
        FAIL() << "read a dangling link";
    } catch (const waypost::OsError &e) {
        EXPECT_EQ(e.err(), ENOENT);
    }

    // Only bare names are returned, and they are compared as a set so order does not matter; odd
    // entries are not filtered out.
    auto names = ht::list_dir(dir.path.string());
    EXPECT_EQ(
        std::set<std::string>(names.begin(), names.end()),
        (std::set<std::string>{"good.desktop", "dir.desktop", "dangling.desktop", "fifo.desktop"}));
    // A missing directory throws rather than returning an empty list.
    EXPECT_THROW(ht::list_dir((dir.path / "nope").string()), waypost::OsError);
}

// regular_file_lines keeps, in input order, the lines that name regular files, and a symlink to a
// file counts. Directories, links to directories, dangling links, missing paths and blank lines
// are dropped, and a line with a leading blank is dropped rather than trimmed.
TEST(ListFile, KeepsRegularFilesInOrder)
{
    TempDir dir("waypost-host");
    const std::string a = dir.write("a", "x");
    fs::create_directory(dir.path / "d");
    fs::create_symlink(dir.path / "a", dir.path / "link-to-file");
    fs::create_symlink(dir.path / "d", dir.path / "link-to-dir");
    fs::create_symlink(dir.path / "gone", dir.path / "dangling");
    const std::string p = dir.path.string();
    // "/." and the temporary folder itself are directories mixed in with the files; a appears
    // twice, the second time behind a blank.
    const std::string text = "\n/.\n" + p + "\n" + p + "/d\n" + p + "/link-to-file\n" + a + "\n" +
                             p + "/link-to-dir\n" + p + "/dangling\n" + p + "/removed\n " + a +
                             "\n\n";
    EXPECT_EQ(ht::regular_file_lines(text), (std::vector<std::string>{p + "/link-to-file", a}));
    // Input that holds only whitespace gives an empty list.
    EXPECT_TRUE(ht::regular_file_lines("  \n").empty());
}

// list_file_path tries the package name both with and without its ":arch" qualifier and returns
// the .list file that exists. When neither exists it returns the unqualified name.list, and the
// same holds when no arch is known.
TEST(ListFile, FoundTheWayDpkgNamesIt)
{
    TempDir dir("waypost-host");
    const std::string info = dir.path.string();
    // Empty files are enough, because only the file names matter to the lookup.
    dir.write("plain.list", "");
    dir.write("multi:amd64.list", "");
    struct Case {
        const char *name;
        std::optional<std::string> arch;
        std::string expected;
    } cases[] = {
        {"plain", "amd64", info + "/plain.list"},
        {"multi", "amd64", info + "/multi:amd64.list"},       // name without its qualifier
        {"multi:amd64", "amd64", info + "/multi:amd64.list"}, // as dpkg -S prints it
        {"plain:amd64", "amd64", info + "/plain.list"},       // qualifier the file name lacks
        {"multi", std::nullopt, info + "/multi.list"},        // nothing better: the plain name
        {"absent", "amd64", info + "/absent.list"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ht::list_file_path(info, c.name, c.arch), c.expected);
    }
}
