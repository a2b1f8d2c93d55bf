// The finish notification: "Compatibility check Finished!" with the actions "Detail" (opens the
// HTML report) and "Closed", shown with no timeout and waited on in a GLib main loop until the user
// acts or the notification is dismissed. Its texts are gettext message ids; the catalogues of the
// text domain are not ours, so without them the ids are shown as they are.
#include "notifier/notifications.hpp"

#include <libintl.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

GMainLoop *mainloop = nullptr;

namespace {

constexpr const char *TEXT_DOMAIN = "zarn-done-toast";
constexpr const char *LOCALE_DIR = "/usr/share/locale";
constexpr const char *ICON = "/usr/share/zarn/zarn-suite.png";
// A fixed command line with nothing from outside in it; the report is where the check leaves it.
constexpr const char *OPEN_REPORT = "xdg-open /var/opt/zarn/Waypost/report.html";

struct GErrorFree {
    void operator()(GError *e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

NotifyNotification *build_notification()
{
    NotifyNotification *notification = notify_notification_new(
        gettext("Compatibility check Finished!"),
        gettext("Native apps seems have compatibility risks. Open the report for more details"),
        ICON);
    // Never expires: it waits for the user.
    notify_notification_set_timeout(notification, 0);
    notify_notification_add_action(notification, "Open", gettext("Detail"),
                                   NOTIFY_ACTION_CALLBACK(actionOpen), nullptr, nullptr);
    notify_notification_add_action(notification, "Close", gettext("Closed"),
                                   NOTIFY_ACTION_CALLBACK(actionClose), nullptr, nullptr);
    notify_notification_set_hint_string(notification, "Open", "Detail");
    return notification;
}

} // namespace

extern "C" {

int notifications(const char *result)
{
    setlocale(LC_ALL, "");
    bindtextdomain(TEXT_DOMAIN, LOCALE_DIR);
    textdomain(TEXT_DOMAIN);

    if (!notify_init(gettext("Compatibility check Finished")))
        return 1;

    const std::string_view answer(result ? result : "");
    if (answer == "n") {
        // Nothing to announce: no notification is built, so there is nothing to show or wait on.
        std::puts("n");
        return 0;
    }
    if (answer != "y") {
        std::puts("result error");
        return 0;
    }
    std::puts("y");

    // The notification and the loop are deliberately never released: the callbacks and the
    // notification service may refer to them until the process ends.
    NotifyNotification *notification = build_notification();

    GError *raw_error = nullptr;
    if (!notify_notification_show(notification, &raw_error)) {
        ErrorPtr error(raw_error);
        g_print("That did not work ... \"%s\".\n", error ? error->message : "");
        // Nothing was shown, so no action or closed signal can ever stop a loop: don't start one.
        return 0;
    }

    g_signal_connect_data(G_OBJECT(notification), "closed", G_CALLBACK(closed_handler), nullptr,
                          nullptr, GConnectFlags(0));

    mainloop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(mainloop);

    // closed_handler may have shut libnotify down already; a second shut-down is harmless.
    notify_uninit();
    return 0;
}

void closed_handler(NotifyNotification *, gpointer)
{
    notify_uninit();
    g_print("closed_handler() called\n");
    g_main_loop_quit(mainloop);
}

void actionClose(NotifyNotification *, char *, gpointer)
{
    g_print("Closed\n");
    g_main_loop_quit(mainloop);
}

void actionOpen(NotifyNotification *, char *, gpointer)
{
    g_print("get signal to open report\n");
    g_main_loop_quit(mainloop);
    // Waits for the opener to end; whether it worked is not reported (the loop is already stopped
    // and notifications() returns 0 either way).
    const int status = std::system(OPEN_REPORT);
    static_cast<void>(status);
}
}
