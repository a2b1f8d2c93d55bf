// The open-file recorder's native logic: finding, sampling, the NAME column, categories and the
// result text, on real processes where the fault would show.
#include "kinfold/runtime_needs/open_files.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace rn = kinfold::runtime_needs;

namespace {

struct Interrupted {};

// A child process of this test (argv[0] looked up on PATH), killed and reaped when the test ends.
class Child {
public:
    explicit Child(std::vector<std::string> argv)
    {
        std::vector<char *> cargv;
        for (auto &a : argv)
            cargv.push_back(a.data());
        cargv.push_back(nullptr);
        if (posix_spawnp(&pid_, cargv[0], nullptr, nullptr, cargv.data(), environ) != 0)
            pid_ = -1;
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child() { end(); }
    std::string pid() const { return std::to_string(pid_); }
    void end()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
};

bool has_path(const rn::OpenFileLines &lines, const std::string &path)
{
    for (const auto &p : lines.paths())
        if (p == path)
            return true;
    return false;
}

} // namespace

struct ClassifyCase {
    const char *path;
    const char *machine;
    const char *category;
};

TEST(Classify, FirstMatchingRuleDecides)
{
    const ClassifyCase cases[] = {
        {"/lib/x86_64-linux-gnu/libc.so.6", "x86_64", "系统内动态库"},
        {"/lib/x86_64-linux-gnu/gconv/gconv-modules", "x86_64", "系统内动态库"}, // any file there
        {"/usr/lib/x86_64-linux-gnu/libfoo.so.1.2", "x86_64", "系统内动态库"},
        {"/usr/lib/x86_64-linux-gnu/libfoo.so", "x86_64", "系统内动态库"},
        {"/usr/lib/x86_64-linux-gnu/gconv/gconv-modules.cache", "x86_64", "缓存文件"},
        {"/usr/lib/x86_64-linux-gnu/libfoo.so.1", "aarch64",
         "其他文件"}, // another machine's folder
        {"/usr/lib/aarch64-linux-gnu/libz.so.1", "aarch64", "系统内动态库"},
        {"/usr/lib/locale/locale-archive", "x86_64", "其他文件"},
        {"/opt/app/lib/libbar.so", "x86_64", "自包含系统库"},
        {"/opt/app/share/also", "x86_64", "自包含系统库"}, // ends in the letters "so"
        {"/opt/app/lib/libbar.so.3", "x86_64", "自包含系统库"},
        {"/opt/app/bin/app", "x86_64", "软件包内文件"},
        {"/optional/x", "x86_64", "软件包内文件"},      // plain text prefix
        {"/opt/app/x.cache", "x86_64", "软件包内文件"}, // /opt comes before the cache rule
        {"/usr/share/fonts/truetype/a.ttf", "x86_64", "字体文件"},
        {"/usr/share/fonts/.uuid.cache", "x86_64", "字体文件"},
        {"/usr/share/locale/zh_CN/LC_MESSAGES/app.mo", "x86_64", "翻译文件"},
        {"/usr/share/locale-langpack/x", "x86_64", "翻译文件"},
        {"/var/cache/fontconfig/x", "x86_64", "缓存文件"},
        {"/home/user/.cache", "x86_64", "缓存文件"},
        {"/tmp/x.cache", "x86_64", "缓存文件"},
        {"NAME", "x86_64", "其他文件"},
        {"/usr/bin/sleep", "x86_64", "其他文件"},
        {"/usr/lib/libx.so", "x86_64", "其他文件"}, // not the machine's library folder
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(std::string(rn::CATEGORY_NAMES[rn::classify(c.path, c.machine)]), c.category);
    }
}

TEST(Classify, LibraryNamedIsAboutTheLettersNotTheSuffix)
{
    EXPECT_TRUE(rn::is_library_named("a.so"));
    EXPECT_TRUE(rn::is_library_named("also"));
    EXPECT_TRUE(rn::is_library_named("/x/liba.so.1.2"));
    EXPECT_FALSE(rn::is_library_named("/x/a.sox"));
    EXPECT_FALSE(rn::is_library_named("/x/a.so1"));
}

TEST(ResultFileName, LastComponentOfTheProgram)
{
    EXPECT_EQ(rn::result_file_name("/usr/bin/app"), "app_open_file");
    EXPECT_EQ(rn::result_file_name("./app"), "app_open_file");
    EXPECT_EQ(rn::result_file_name("app"), "app_open_file");
    EXPECT_EQ(rn::result_file_name("../.."), ".._open_file"); // never a path out of the folder
    EXPECT_EQ(rn::result_file_name("/usr/bin/"), "_open_file");
}

TEST(ParseListing, IdAndProgramFromTheFirstLine)
{
    auto one = rn::parse_listing("  412 /usr/bin/app --flag x\n");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->pid, "412");
    EXPECT_EQ(one->program, "/usr/bin/app");
    EXPECT_EQ(one->listing, "412 /usr/bin/app --flag x");

    auto two = rn::parse_listing("412 sleep 86401\n977 sleep 86401\n");
    ASSERT_TRUE(two);
    EXPECT_EQ(two->pid, "412");
    EXPECT_EQ(two->listing, "412 sleep 86401\n977 sleep 86401");

    EXPECT_FALSE(rn::parse_listing(""));
    EXPECT_FALSE(rn::parse_listing("412\n"));
}

// lsof pads every column before NAME to its widest entry, so names start under the heading's
// "NAME" in every line of one run; names may hold blanks and lsof's own suffixes.
TEST(OpenFileLines, NamesAreCutAtTheHeadingsNameColumn)
{
    rn::OpenFileLines lines;
    lines.add_sample(
        "COMMAND   PID USER   FD   TYPE DEVICE SIZE/OFF     NODE NAME\n"
        "app     10326 root  cwd    DIR  254,0     4096  5308438 /opt/My App/data dir\n"
        "app     10326 root  mem    REG  254,0   353616   320475 /opt/My App/lib/libx.so\n"
        "app     10326 root    3r   REG  254,0     1000   320476 /tmp/gone file (deleted)\n"
        "app     10326 root    4u  IPv4  99999      0t0      TCP 127.0.0.1:80->127.0.0.1:5 "
        "(ESTABLISHED)\n");
    EXPECT_EQ(lines.paths(),
              (std::vector<std::string>{"/opt/My App/data dir", "/opt/My App/lib/libx.so",
                                        "/tmp/gone file (deleted)",
                                        "127.0.0.1:80->127.0.0.1:5 (ESTABLISHED)"}));
}

TEST(OpenFileLines, LinesAreMergedWholeAcrossSamples)
{
    rn::OpenFileLines lines;
    const char *first = "COMMAND PID FD NAME\n"
                        "app     7   mem /usr/lib/x86_64-linux-gnu/libc.so.6\n"
                        "app     7   3r  /usr/lib/x86_64-linux-gnu/libc.so.6\n";
    lines.add_sample(first);
    lines.add_sample(first); // a repeated sample adds nothing
    EXPECT_EQ(lines.paths().size(), 2u); // the heading names no file
    // Wider columns in a later run: its own heading gives its column; the changed line of a known
    // file is a new line, so the file is listed again.
    lines.add_sample("COMMAND PID FD   NAME\n"
                     "app     7   10u  /usr/lib/x86_64-linux-gnu/libc.so.6\n");
    EXPECT_EQ(lines.paths(),
              (std::vector<std::string>{"/usr/lib/x86_64-linux-gnu/libc.so.6",
                                        "/usr/lib/x86_64-linux-gnu/libc.so.6",
                                        "/usr/lib/x86_64-linux-gnu/libc.so.6"}));
}

TEST(OpenFileLines, LinesOutsideTheColumnGiveTheirLastField)
{
    rn::OpenFileLines lines;
    lines.add_sample("COMMAND PID FD NAME\n"
                     "short\n"
                     "app 7 3r /misaligned/x\n");
    lines.add_sample("no heading here /a/b\n");
    EXPECT_EQ(lines.paths(), (std::vector<std::string>{"short", "/misaligned/x", "/a/b"}));
}

TEST(RenderResult, SevenHeadingsInFileOrderEmptyOnesIncluded)
{
    std::array<std::string, rn::CATEGORY_COUNT> headings;
    for (std::size_t i = 0; i < rn::CATEGORY_COUNT; ++i)
        headings[i] = rn::CATEGORY_NAMES[i];
    EXPECT_EQ(rn::render_result(headings, {}, "x86_64"),
              "系统内动态库: \n\n自包含系统库: \n\n软件包内文件: \n\n翻译文件: \n\n缓存文件: \n\n"
              "字体文件: \n\n其他文件: \n\n");
    EXPECT_EQ(rn::render_result(
                  headings, {"/tmp/b", "/usr/lib/x86_64-linux-gnu/libc.so.6", "/tmp/a", "/tmp/b"},
                  "x86_64"),
              "系统内动态库: \n    /usr/lib/x86_64-linux-gnu/libc.so.6\n\n自包含系统库: \n\n"
              "软件包内文件: \n\n翻译文件: \n\n缓存文件: \n\n字体文件: \n\n"
              "其他文件: \n    /tmp/b\n    /tmp/a\n    /tmp/b\n\n");
}

TEST(ProcessStartTime, NamesALiveProcessOnly)
{
    auto self = rn::process_start_time(std::to_string(getpid()));
    ASSERT_TRUE(self);
    EXPECT_EQ(rn::process_start_time(std::to_string(getpid())), self);
    for (const char *bad : {"", "0", "abc", "1/../1", "4194305999"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(rn::process_start_time(bad));
    }
}

TEST(ProcessStartTime, CommandNameWithBlanksAndParentheses)
{
    auto dir =
        std::filesystem::temp_directory_path() / ("kinfold-comm-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto odd = dir / "a) b (c";
    std::filesystem::copy_file("/usr/bin/sleep", odd);
    {
        Child child({odd.string(), "30"});
        // Until exec has happened the child still carries our own start time; either way the
        // fields are read past the command name.
        auto t = rn::process_start_time(child.pid());
        ASSERT_TRUE(t);
        EXPECT_GE(*t, *rn::process_start_time(std::to_string(getpid())));
    }
    std::filesystem::remove_all(dir);
}

TEST(Sampler, SamplesTheProcessFoundOnly)
{
    Child child({"/usr/bin/sleep", "30"});
    usleep(200 * 1000); // let it exec
    auto no_stop = [] {};

    rn::OpenFileLines lines;
    rn::Sampler(child.pid()).sample(lines, no_stop);
    EXPECT_TRUE(has_path(lines, "/usr/bin/sleep"));
    EXPECT_FALSE(has_path(lines, "NAME")); // lsof's heading line names no file

    // The same id under another start time: another process, nothing is added.
    auto start = rn::process_start_time(child.pid());
    ASSERT_TRUE(start);
    rn::OpenFileLines other;
    rn::Sampler(child.pid(), *start + 1).sample(other, no_stop);
    EXPECT_TRUE(other.paths().empty());

    // The process gone: nothing is added.
    rn::Sampler sampler(child.pid());
    child.end();
    rn::OpenFileLines after;
    sampler.sample(after, no_stop);
    EXPECT_TRUE(after.paths().empty());
}

TEST(Sampler, SampleCutOffByTheCheckpointAddsNothing)
{
    Child child({"/usr/bin/sleep", "30"});
    usleep(200 * 1000);
    rn::OpenFileLines lines;
    EXPECT_THROW(rn::Sampler(child.pid()).sample(lines, [] { throw Interrupted{}; }), Interrupted);
    EXPECT_TRUE(lines.paths().empty());
    child.end();
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1); // lsof was reaped too
}

TEST(FindProcess, EntryIsOnePatternNeverShellText)
{
    Child child({"sleep", "86417"});
    usleep(200 * 1000);
    auto no_stop = [] {};
    auto found = rn::find_process("sleep 86417", no_stop);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->pid, child.pid());
    EXPECT_EQ(found->program, "sleep");
    EXPECT_EQ(found->listing, child.pid() + " sleep 86417");

    EXPECT_FALSE(rn::find_process("sleep 8641", no_stop)); // the whole command line must match
    EXPECT_FALSE(rn::find_process("", no_stop));
    EXPECT_FALSE(rn::find_process("-x", no_stop));
    EXPECT_FALSE(rn::find_process("(", no_stop)); // a pattern pgrep refuses
    EXPECT_FALSE(rn::find_process(std::string("sleep\0 86417", 12), no_stop));
    // Shell text stays text: nothing runs it.
    auto marker = std::filesystem::temp_directory_path() / ("kinfold-marker-" + child.pid());
    EXPECT_FALSE(rn::find_process("sleep 86417; touch " + marker.string(), no_stop));
    EXPECT_FALSE(rn::find_process("$(touch " + marker.string() + ")", no_stop));
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(WaitWithCheckpoints, WaitsTheTimeOrStopsAtTheCheckpoint)
{
    using clock = std::chrono::steady_clock;
    int calls = 0;
    auto start = clock::now();
    rn::wait_with_checkpoints(300, [&] { ++calls; });
    auto took = clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::milliseconds(900));
    EXPECT_GE(calls, 4);

    calls = 0;
    start = clock::now();
    EXPECT_THROW(rn::wait_with_checkpoints(5000,
                                           [&] {
                                               if (++calls == 3)
                                                   throw Interrupted{};
                                           }),
                 Interrupted);
    EXPECT_LT(clock::now() - start, std::chrono::seconds(1));
}
