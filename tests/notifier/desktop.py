"""A private desktop for the finish notifier: a session bus of our own (dbus-run-session with
session.conf, which activates nothing), a notification service on it (our stand-in, or Debian's
notification-daemon on an Xvfb display), and a stand-in xdg-open first on PATH that records its
arguments. Used by the tests and by screenshot.py. Every process started here is ended by its id,
and every wait is bounded."""
import json
import os
import select
import shutil
import subprocess
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
PYTHON = "/usr/bin/python3"
DAEMON = "/usr/lib/notification-daemon/notification-daemon"
REPORT = "/var/opt/zarn/Waypost/report.html"
NOTIFICATIONS = "org.freedesktop.Notifications"
# Where notification-daemon draws its buttons, for the texts of the finish notification: the popup
# is 400x143 at the top right; "Detail" and "Closed" sit 39 pixels above its bottom edge, 253 and
# 314 pixels from its left edge; the close button is 376 from the left and 29 from the top.
BUTTONS = {"Detail": (253, -39), "Closed": (314, -39), "close button": (376, 29)}


def build_dir():
    return Path(os.environ.get("WAYPOST_BUILD_DIR", REPO / "build"))


def desktop_tools_missing():
    """The tools the real desktop needs that this machine lacks."""
    tools = ["dbus-run-session", "dbus-monitor", "Xvfb", "xdotool", "gdbus"]
    missing = [t for t in tools if shutil.which(t) is None]
    return missing + ([DAEMON] if not os.access(DAEMON, os.X_OK) else [])


def read_line(stream, timeout, what):
    """One line from a child's pipe, waiting at most `timeout` seconds."""
    ready, _, _ = select.select([stream], [], [], timeout)
    if not ready:
        raise TimeoutError(f"{what}: nothing within {timeout} s")
    return stream.readline()


def wait_for(predicate, timeout, what, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    raise TimeoutError(f"{what}: not within {timeout} s")


def end(proc, timeout=10):
    """Ends one child we started, by its id: SIGTERM, then SIGKILL if it lingers."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=timeout)
    for stream in (proc.stdin, proc.stdout, proc.stderr):
        if stream is not None:
            stream.close()


class Desktop:
    """The set; `with Desktop(folder) as d:` starts the bus, `d.stand_in(mode)` or `d.real_daemon()`
    a service on it, `d.run_driver(result)` or `d.start_driver(result)` the notification."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.procs = []
        self.env = dict(os.environ)
        bin_dir = self.folder / "bin"
        bin_dir.mkdir(parents=True, exist_ok=True)
        self.opened = self.folder / "xdg-open.args"
        self.opener_done = self.folder / "xdg-open.args.ended"
        opener = bin_dir / "xdg-open"
        # Records its arguments one per line, then, after a pause, that it ended: whether the
        # caller waited for it shows in the second file.
        opener.write_text('#!/bin/sh\nprintf "%s\\n" "$@" >> "$XDG_OPEN_RECORD"\nsleep 0.3\n'
                          ': > "$XDG_OPEN_RECORD.ended"\n')
        opener.chmod(0o755)
        home = self.folder / "home"
        home.mkdir(exist_ok=True)
        self.env.update(PATH=f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}",
                        XDG_OPEN_RECORD=str(self.opened), HOME=str(home))
        self.env.pop("DISPLAY", None)

    def _start(self, argv, **kwargs):
        proc = subprocess.Popen(argv, env=self.env, **kwargs)
        self.procs.append(proc)
        return proc

    def __enter__(self):
        try:
            with open(self.folder / "dbus-daemon.log", "w") as log:
                bus = self._start(
                    ["dbus-run-session", f"--config-file={HERE / 'session.conf'}", "--",
                     "sh", "-c", 'echo "$DBUS_SESSION_BUS_ADDRESS"; exec cat >/dev/null'],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, text=True)
            address = read_line(bus.stdout, 10, "dbus-run-session").strip()
            if not address:
                raise RuntimeError("dbus-run-session gave no bus address")
            self.env["DBUS_SESSION_BUS_ADDRESS"] = address
            return self
        except BaseException:
            self.__exit__(None, None, None)
            raise

    def __exit__(self, *exc):
        # Newest first; the bus (closing its cat ends dbus-run-session and its daemon) last.
        for proc in reversed(self.procs):
            if proc.stdin is not None and proc.poll() is None:
                proc.stdin.close()
                proc.stdin = None
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    pass
            end(proc)
        self.procs.clear()

    def service_has_owner(self):
        out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                              "--object-path", "/org/freedesktop/DBus", "--method",
                              "org.freedesktop.DBus.NameHasOwner", NOTIFICATIONS],
                             env=self.env, capture_output=True, text=True, timeout=10)
        return "true" in out.stdout

    def stand_in(self, mode):
        """Starts the stand-in notification service; `notified()` then lists its Notify calls."""
        self.record = self.folder / "notify-calls.jsonl"
        proc = self._start([PYTHON, str(HERE / "notification_service.py"), str(self.record), mode],
                           stdout=subprocess.PIPE, text=True)
        line = read_line(proc.stdout, 10, "stand-in notification service").strip()
        if line != "ready":
            raise RuntimeError(f"stand-in notification service did not start ({line!r})")

    def notified(self):
        if not self.record.exists():
            return []
        return [json.loads(line) for line in self.record.read_text().splitlines()]

    def real_daemon(self, screen="1280x800x24"):
        """Starts Xvfb on a free display, notification-daemon on it, and dbus-monitor recording
        the Notify calls into `self.monitor_log`."""
        read_end, write_end = os.pipe()
        displayfd = os.fdopen(read_end, "r")
        try:
            try:
                self._start(["Xvfb", "-displayfd", str(write_end), "-screen", "0", screen,
                             "-nolisten", "tcp"], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
            finally:
                os.close(write_end)
            number = read_line(displayfd, 15, "Xvfb").strip()
        finally:
            displayfd.close()
        if not number:
            raise RuntimeError("Xvfb gave no display number")
        self.env["DISPLAY"] = f":{number}"
        self.monitor_log = self.folder / "dbus-monitor.log"
        monitor_out = open(self.monitor_log, "w")
        try:
            self._start(["dbus-monitor", "--address", self.env["DBUS_SESSION_BUS_ADDRESS"],
                         f"type='method_call',interface='{NOTIFICATIONS}',member='Notify'"],
                        stdout=monitor_out, stderr=subprocess.STDOUT)
        finally:
            monitor_out.close()
        # A monitor drops its unique name once it is in place.
        wait_for(lambda: "member=NameLost" in self.monitor_log.read_text(), 10, "dbus-monitor")
        self._start([DAEMON], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(self.service_has_owner, 10, "notification-daemon on the bus")

    def start_driver(self, result):
        """Starts notifications(result) in the test driver; its output goes to a file."""
        self.driver_out = self.folder / "driver.out"
        with open(self.driver_out, "w") as out:
            return self._start([str(build_dir() / "notifier" / "notify-driver"), result],
                               stdout=out, stderr=subprocess.STDOUT)

    def finish_driver(self, proc, timeout=20):
        """Waits (bounded) for the driver; gives its exit status and output lines."""
        try:
            code = proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            end(proc)
            raise AssertionError(f"notifications() did not return within {timeout} s:\n"
                                 f"{self.driver_out.read_text()}")
        return code, self.driver_out.read_text().splitlines()

    def run_driver(self, result, timeout=20):
        return self.finish_driver(self.start_driver(result), timeout)

    def opener_calls(self):
        """The arguments the stand-in xdg-open received, and whether it had ended."""
        args = self.opened.read_text().splitlines() if self.opened.exists() else []
        return args, self.opener_done.exists()

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True,
                              timeout=10).stdout

    def popup(self, timeout=10):
        """Geometry (x, y, width, height) of notification-daemon's popup once it is on screen."""
        def find():
            windows = self.xdotool("search", "--onlyvisible", "--name", "^Notification$").split()
            if not windows:
                return None
            shell = dict(line.split("=", 1) for line in
                         self.xdotool("getwindowgeometry", "--shell", windows[0]).split())
            return int(shell["X"]), int(shell["Y"]), int(shell["WIDTH"]), int(shell["HEIGHT"])
        return wait_for(find, timeout, "notification popup")

    def click(self, button):
        """Clicks one of BUTTONS in the popup, placed from the popup's own geometry."""
        x, y, width, height = self.popup()
        dx, dy = BUTTONS[button]
        self.xdotool("mousemove", str(x + dx), str(y + dy if dy > 0 else y + height + dy),
                     "click", "1")

    def screenshot(self, out):
        subprocess.run(["import", "-window", "root", str(out)], env=self.env, check=True,
                       timeout=30)

    def close_notification(self, nid):
        """Asks the service to close notification `nid` (CloseNotification)."""
        subprocess.run(["gdbus", "call", "--session", "--dest", NOTIFICATIONS, "--object-path",
                        "/org/freedesktop/Notifications", "--method",
                        f"{NOTIFICATIONS}.CloseNotification", str(nid)],
                       env=self.env, check=True, capture_output=True, timeout=10)
