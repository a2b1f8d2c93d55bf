// The finish notification of zarn-done-toast and its callbacks. They have C linkage and the program
// exports them in its dynamic symbol table, so the desktop session can reach them by name.
#pragma once

#include <libnotify/notify.h>

extern "C" {

// The loop that notifications() runs; the callbacks stop it. Empty until the notification is up.
extern GMainLoop *mainloop;

// Shows the finish notification for the check result "y" and waits until the user acts on it or
// dismisses it. Returns 1 when libnotify cannot be initialised, else 0.
int notifications(const char *result);

// The notification's "closed" signal: dismissed by the user or closed by the notification service.
void closed_handler(NotifyNotification *notification, gpointer user_data);

// The "Close" action (label "Closed").
void actionClose(NotifyNotification *notification, char *action, gpointer user_data);

// The "Open" action (label "Detail"): opens the HTML report once the loop has stopped.
void actionOpen(NotifyNotification *notification, char *action, gpointer user_data);
}
