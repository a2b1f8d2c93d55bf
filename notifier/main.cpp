// zarn-done-toast: run by the desktop session at the end of a check. Its entry removes the user's
// result database and does nothing else; the finish notification (notifications.cpp) is exported
// for the session to call and is not shown from here.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// main has C linkage already and is exported by name with the notification's symbols. Arguments
// are ignored, nothing is printed, and the exit status is 0 on every path.
int main()
{
    const char *home = std::getenv("HOME");
    if (home == nullptr)
        return 0;
    // Built without a length limit: a cut-off path would name, and remove, some other file.
    const std::string base = std::string(home) + "/.zarn";
    const std::string database = base + "/Waypost/collect_information.db";
    // A database the user cannot read is left alone, even where its folder would allow removing it.
    if (access(database.c_str(), R_OK) == 0)
        static_cast<void>(std::remove(database.c_str()));
    return 0;
}
