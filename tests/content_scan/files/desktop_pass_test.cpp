// The desktop pass's icon search against the real grep: for every plain name it keeps the lines
// `grep -e NAME` keeps, and a name that would be a ruinous expression answers at once.
#include "waypost/content_scan/desktop_pass.hpp"
#include "waypost/core/process.hpp"
#include "waypost/core/text.hpp"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace dp = waypost::desktop_pass;

// What the icon search gave while it ran grep: grep's kept lines, split as splitlines() splits
// them, or nothing when grep kept none.
std::optional<std::vector<std::string>> grep_answer(const std::string &listing,
                                                    const std::string &name)
{
    waypost::ProcessOptions opts;
    opts.capture_stderr = false;
    opts.input = listing;
    waypost::ProcessResult r = waypost::run_process({"grep", "-e", name}, opts);
    if (!r.exited || r.status != 0)
        return std::nullopt;
    return waypost::splitlines(r.out);
}

// Runs `work` in a child process leading a process group of its own; true when it has ended
// within `seconds`. A child still running then is killed together with everything it started.
bool ends_within(double seconds, const std::function<void()> &work)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        work();
        ::_exit(0);
    }
    ::setpgid(pid, pid);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return false;
}

// Icon paths as find lists them, with what grep makes of a line: text in UTF-8, a blank, a
// carriage return (splitlines() splits there), an empty line.
const std::string LISTING = "/usr/share/icons/hicolor/48x48/apps/org.example.Viewer.png\n"
                            "/usr/share/icons/hicolor/scalable/apps/viewer.svg\n"
                            "/usr/share/icons/hicolor/32x32/apps/viewer-symbolic.png\n"
                            "/usr/share/icons/Adwaita/16x16/legacy/document-open.png\n"
                            "/usr/share/icons/hicolor/48x48/apps/图标-viewer.png\n"
                            "/usr/share/icons/hicolor/48x48/apps/my icon viewer.png\n"
                            "/usr/share/icons/hicolor/48x48/apps/odd\rviewer.png\n"
                            "\n"
                            "/usr/share/icons/hicolor/48x48/apps/Viewer-CASE.png\n"
                            "/usr/share/icons/hicolor/48x48/apps/last-viewer.xpm";

TEST(IconSearch, PlainNamesKeepTheLinesGrepKeeps)
{
    // Without a final line feed, with one, and with an empty line after it.
    const std::vector<std::string> listings = {LISTING, LISTING + "\n", LISTING + "\n\n"};
    const char *const names[] = {"viewer",
                                 "Viewer",
                                 "VIEWER",
                                 "hicolor",
                                 "图标",
                                 "my icon",
                                 "document-open",
                                 "/",
                                 "-viewer",
                                 "png",
                                 "xpm",
                                 "odd",
                                 " ",
                                 "48x48/a",
                                 "Adwaita/",
                                 "symbolic",
                                 "apps/last-viewer",
                                 "nothing-of-this"};
    for (const auto &listing : listings)
        for (const char *name : names) {
            SCOPED_TRACE(std::string("name \"") + name + "\", listing of " +
                         std::to_string(listing.size()) + " bytes");
            EXPECT_EQ(dp::match_icons(listing, name), grep_answer(listing, name));
        }
}

TEST(IconSearch, NameIsTextNotAPattern)
{
    const std::string listing = "/usr/share/icons/a/org-example-App.png\n"
                                "/usr/share/icons/a/org.example.App.png\n"
                                "/usr/share/icons/a/app[1].png\n";
    EXPECT_EQ(dp::match_icons(listing, "org.example.App"),
              std::vector<std::string>{"/usr/share/icons/a/org.example.App.png"});
    EXPECT_EQ(dp::match_icons(listing, "app[1]"),
              std::vector<std::string>{"/usr/share/icons/a/app[1].png"});
    EXPECT_EQ(dp::match_icons(listing, "^/usr"), std::nullopt);
    EXPECT_EQ(dp::match_icons(listing, ".*"), std::nullopt);
    // A line break would make two expressions of one name; as text it matches no line.
    EXPECT_EQ(dp::match_icons(listing, "nothing\norg"), std::nullopt);
    EXPECT_EQ(dp::match_icons(listing, ""), std::nullopt);
    EXPECT_EQ(dp::match_icons("", "org"), std::nullopt);
}

TEST(IconSearch, HostileIconValueAnswersAtOnce)
{
    // As an expression this keeps grep busy for seconds per line of such an icon tree.
    const std::string hostile = "\\(.*\\)*\\(.*\\)*\\(.*\\)*\\1\\2\\3x";
    std::string listing;
    for (const char *theme : {"hicolor", "Adwaita", "locolor", "HighContrast", "gnome"})
        listing += std::string("/usr/share/icons/") + theme +
                   "/48x48/apps/aaaaaaaaaaaaaaaaaaaaaaaa-box.png\n";
    EXPECT_TRUE(ends_within(5.0, [&] {
        if (dp::match_icons(listing, hostile))
            ::_exit(1);
    }));
}

} // namespace
