"""notifications() (through the test driver) against our stand-in notification service on a private
session bus: what it asks the service to show, and how each answer of the service ends it."""
import time

import pytest

from desktop import REPORT, wait_for

pytestmark = pytest.mark.bus

SUMMARY = "Compatibility check Finished!"
BODY = "Native apps seems have compatibility risks. Open the report for more details"


def test_notify_call_carries_the_finish_notification(desktop):
    desktop.stand_in("dismiss")
    assert desktop.run_driver("y") == (0, ["y", "closed_handler() called"])
    [call] = desktop.notified()
    hints = call.pop("hints")
    assert call == {"app_name": "Compatibility check Finished", "replaces_id": 0,
                    "app_icon": "/usr/share/zarn/zarn-suite.png", "summary": SUMMARY, "body": BODY,
                    "actions": ["Open", "Detail", "Close", "Closed"], "expire_timeout": 0}
    assert hints["Open"] == "Detail"


@pytest.mark.parametrize("mode, lines, opened", [
    ("open", ["y", "get signal to open report"], ([REPORT], True)),
    ("close", ["y", "Closed"], ([], False)),
    ("dismiss", ["y", "closed_handler() called"], ([], False)),
])
def test_each_answer_ends_the_wait(desktop, mode, lines, opened):
    """"Detail" opens the report and returns after the opener ended; the others open nothing."""
    desktop.stand_in(mode)
    assert desktop.run_driver("y") == (0, lines)
    assert desktop.opener_calls() == opened


def test_closed_by_the_service_ends_the_wait(desktop):
    desktop.stand_in("wait")
    driver = desktop.start_driver("y")
    wait_for(desktop.notified, 10, "Notify call")
    time.sleep(0.2)
    assert driver.poll() is None, "returned before the notification was acted on"
    desktop.close_notification(1)
    assert desktop.finish_driver(driver) == (0, ["y", "closed_handler() called"])


@pytest.mark.parametrize("result, line", [("n", "n"), ("Y", "result error"),
                                          ("yes", "result error"), ("", "result error"),
                                          ("y ", "result error")])
def test_other_results_show_nothing(desktop, result, line):
    """"n" and unknown results print their line and return at once; nothing reaches the service."""
    desktop.stand_in("wait")
    start = time.monotonic()
    assert desktop.run_driver(result) == (0, [line])
    assert time.monotonic() - start < 5
    assert desktop.notified() == []


@pytest.mark.parametrize("service", ["refusing service", "no service on the bus", "no bus at all"])
def test_failed_show_is_reported_and_returns(desktop, service):
    """A notification that could not be shown prints why and returns instead of waiting forever."""
    if service == "refusing service":
        desktop.stand_in("fail")
    elif service == "no bus at all":
        desktop.env["DBUS_SESSION_BUS_ADDRESS"] = f"unix:path={desktop.folder}/no-bus"
    code, lines = desktop.run_driver("y", timeout=30)
    assert code == 0
    assert lines[0] == "y" and len(lines) == 2
    assert lines[1].startswith('That did not work ... "') and lines[1].endswith('".')
    if service == "refusing service":
        assert "the stand-in refuses to show it" in lines[1]
    assert desktop.opener_calls() == ([], False)
