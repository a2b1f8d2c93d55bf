"""The finish notification on a real desktop: Debian's notification-daemon on an Xvfb display, its
buttons clicked with xdotool, the Notify call as dbus-monitor sees it on the bus. This daemon closes
a notification after an action, so "closed_handler() called" may follow the action's line."""
import re

import pytest

from desktop import REPORT

pytestmark = pytest.mark.bus

VALUE = re.compile(r'^\s*(?:variant\s+)?(string|uint32|int32|int64) (.*)$')


def notify_calls(log):
    """The arguments of each Notify call in dbus-monitor's output, in order, as plain values."""
    calls = []
    for line in log.splitlines():
        if line.startswith(("method call", "signal", "method return", "error")):
            if "member=Notify" in line:
                calls.append([])
            continue
        match = VALUE.match(line)
        if match and calls:
            kind, text = match.groups()
            calls[-1].append(text[1:-1] if kind == "string" else int(text))
    return calls


def test_popup_stays_and_carries_the_notification(real_desktop):
    """Shown at the top right without a timeout; closed by the daemon's CloseNotification."""
    driver = real_desktop.start_driver("y")
    x, y, width, height = real_desktop.popup()
    assert (width, height) == (400, 143)
    assert x + width > 1280 - 20 and y < 20
    [call] = notify_calls(real_desktop.monitor_log.read_text())
    assert call[:9] == ["Compatibility check Finished", 0, "/usr/share/zarn/zarn-suite.png",
                        "Compatibility check Finished!",
                        "Native apps seems have compatibility risks. Open the report for more details",
                        "Open", "Detail", "Close", "Closed"]
    hints = dict(zip(call[9:-1:2], call[10:-1:2]))
    assert hints["Open"] == "Detail" and call[-1] == 0
    assert driver.poll() is None, "returned before the notification was acted on"
    real_desktop.close_notification(1)
    assert real_desktop.finish_driver(driver) == (0, ["y", "closed_handler() called"])
    assert real_desktop.opener_calls() == ([], False)


@pytest.mark.parametrize("button, lines, opened", [
    ("Detail", ["y", "get signal to open report"], ([REPORT], True)),
    ("Closed", ["y", "Closed"], ([], False)),
    ("close button", ["y", "closed_handler() called"], ([], False)),
])
def test_clicking_the_popup(real_desktop, button, lines, opened):
    driver = real_desktop.start_driver("y")
    real_desktop.click(button)
    code, out = real_desktop.finish_driver(driver)
    assert code == 0
    assert out[:2] == lines
    # After an action the daemon closes the notification as well, which may still reach the handler.
    trailing = [[]] if button == "close button" else [[], ["closed_handler() called"]]
    assert out[2:] in trailing
    assert real_desktop.opener_calls() == opened
