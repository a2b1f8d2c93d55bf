// GIO's content types read in process against what `gio info` prints for the same paths, as root
// and as a user who may not read some of them.
#include "tests/fixtures/temp_dir.hpp"
#include "waypost/core/content_type.hpp"
#include "waypost/core/process.hpp"
#include "waypost/core/text.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// What `gio info -a ATTRS PATH` says of each attribute: nothing when it fails, else the values
// of its "  ATTR: value" lines ("" for an attribute it does not print).
std::optional<std::vector<std::string>> gio_info(const std::string &path,
                                                 const std::vector<std::string> &attrs)
{
    waypost::ProcessOptions opts;
    opts.time_limit = 30; // a FIFO must not hold it either
    std::string joined;
    for (const auto &a : attrs)
        joined += (joined.empty() ? "" : ",") + a;
    auto r = waypost::run_process({"gio", "info", "-a", joined, path}, opts);
    if (!r.exited || r.status != 0)
        return std::nullopt;
    std::vector<std::string> values(attrs.size());
    // Split at line feeds only: the "local path:" line carries the path's raw bytes.
    size_t start = 0;
    while (start < r.out.size()) {
        size_t end = r.out.find('\n', start);
        if (end == std::string::npos)
            end = r.out.size();
        std::string line = waypost::strip(std::string_view(r.out).substr(start, end - start));
        for (size_t i = 0; i < attrs.size(); ++i)
            if (line.rfind(attrs[i] + ": ", 0) == 0)
                values[i] = waypost::strip(line.substr(attrs[i].size() + 2));
        start = end + 1;
    }
    return values;
}

// Every difference between the two answers for the paths, one line each ("" when none).
std::string differences(const std::vector<std::pair<std::string, std::string>> &cases)
{
    std::string out;
    for (const auto &[kind, path] : cases) {
        auto tool = gio_info(path, {"standard::content-type"});
        auto native = waypost::query_content_types(path);
        std::string said = tool ? "\"" + (*tool)[0] + "\"" : "failure";
        std::string got = native.ok ? "\"" + native.content + "\"" : "failure";
        if (said != got)
            out += kind + ": gio info says " + said + ", in process " + got + "\n";
    }
    return out;
}

struct Tree {
    waypost::testing::TempDir dir{"content-type"};
    std::vector<std::pair<std::string, std::string>> cases;

    Tree()
    {
        fs::permissions(dir.path, fs::perms(0755)); // searchable by the other user
        auto add = [&](const std::string &kind, const std::string &path, int mode = -1) {
            if (mode >= 0)
                ::chmod(path.c_str(), static_cast<mode_t>(mode));
            cases.emplace_back(kind, path);
        };
        add("python file", dir.write("a.py", "import os\nprint(os.sep)\n"));
        add("shebang script", dir.write("tool", "#!/usr/bin/python3\nprint(1)\n"), 0755);
        add("env shebang", dir.write("tool3", "#!/usr/bin/env python3\nprint(1)\n"), 0755);
        add("plain text named .py", dir.write("notes.py", "just some words\n"));
        add("python named .txt", dir.write("code.txt", "#!/usr/bin/python3\nimport os\n"));
        fs::copy_file("/usr/bin/true", dir.at("prog"));
        add("ELF file", dir.at("prog"));
        fs::copy_file("/usr/bin/true", dir.at("prog.py"));
        add("ELF file named .py", dir.at("prog.py"));
        add("empty file", dir.write("empty.py", ""));
        add("empty file without suffix", dir.write("empty", ""));
        add("unreadable .py", dir.write("secret.py", "import os\n"), 0);
        add("unreadable shebang script", dir.write("secret", "#!/usr/bin/python3\n"), 0);
        fs::create_directory(dir.at("pkg.py"));
        add("directory", dir.at("pkg.py"));
        fs::create_directory(dir.at("closed"));
        add("file below a closed folder", dir.write("closed/in.py", "import os\n"));
        ::chmod(dir.at("closed").c_str(), 0700);
        fs::create_symlink(dir.at("nowhere"), dir.at("dangling.py"));
        add("dangling symlink", dir.at("dangling.py"));
        fs::create_symlink(dir.at("tool"), dir.at("link"));
        add("symlink to a shebang script", dir.at("link"));
        fs::create_symlink(dir.at("a.py"), dir.at("link.txt"));
        add("symlink named .txt to a .py file", dir.at("link.txt"));
        ::mkfifo(dir.at("fifo.py").c_str(), 0644);
        add("FIFO", dir.at("fifo.py"));
        add("missing path", dir.at("missing.py"));
        add("odd name", dir.write("o \"q\" $(touch X) `touch Y` back\\slash  two  blanks.py",
                                   "import os\n"));
        add("name not in UTF-8", dir.write("lat\xe9.py", "import os\n"));
        add("folder named like a file", dir.path.string() + "/");
    }
};

// First in this file, so that the process forks before anything here has started GLib.
TEST(ContentTypes, InProcessEqualsGioInfoAsRootAndAsAnotherUser)
{
    Tree tree;
    const passwd *nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);

    // As nobody the unreadable files and the closed folder really are out of reach: the child
    // drops root for good before it asks either way.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        std::string report;
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
            ::setuid(nobody->pw_uid) != 0)
            report = "could not become nobody\n";
        else if (::access(tree.dir.at("secret.py").c_str(), R_OK) == 0)
            report = "the unreadable file is readable\n";
        else
            report = differences(tree.cases);
        ssize_t written = ::write(fds[1], report.data(), report.size());
        ::_exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    std::string as_nobody;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        as_nobody.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(as_nobody, "");

    EXPECT_EQ(differences(tree.cases), "");
    // The cases reach the kinds they are named for, so the comparison above means something.
    EXPECT_EQ(waypost::query_content_types(tree.cases[0].second).content, "text/x-python");
    EXPECT_EQ(waypost::query_content_types(tree.cases[1].second).content, "text/x-python3");
    EXPECT_FALSE(waypost::query_content_types(tree.dir.at("missing.py")).ok);
    EXPECT_EQ(waypost::query_content_types(tree.dir.at("fifo.py")).content, "inode/fifo");
    EXPECT_EQ(waypost::query_content_types(tree.dir.at("dangling.py")).content, "inode/symlink");
    EXPECT_FALSE(fs::exists(tree.dir.at("X")) || fs::exists(tree.dir.at("Y")) || fs::exists("X"));
}

// Both types over a sample of real programs and libraries.
TEST(ContentTypes, BothTypesEqualGioInfoOnSystemFiles)
{
    std::vector<std::string> paths = {"/lib/x86_64-linux-gnu/libz.so.1", "/usr/bin"};
    // Debian's Python standard library, of whichever version the release ships.
    std::string stdlib = waypost::run_process({"/usr/bin/python3", "-c",
                                               "import sysconfig; print(sysconfig.get_path('stdlib'), end='')"})
                             .out;
    for (const std::string &folder : {std::string("/usr/bin"), stdlib}) {
        int n = 0;
        for (const auto &entry : fs::directory_iterator(folder)) {
            if (n++ >= 100)
                break;
            paths.push_back(entry.path().string());
        }
    }
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        auto native = waypost::query_content_types(path);
        auto tool = gio_info(path, {"standard::content-type", "standard::fast-content-type"});
        ASSERT_EQ(native.ok, tool.has_value());
        if (tool) {
            EXPECT_EQ(native.content, (*tool)[0]);
            EXPECT_EQ(native.fast, (*tool)[1]);
        }
    }
}

} // namespace
