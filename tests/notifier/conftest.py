"""Fixtures of the finish notifier's tests: the built program and driver, and the private desktop
(desktop.py) with either our stand-in notification service or Debian's notification-daemon."""
import shutil
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from desktop import Desktop, build_dir, desktop_tools_missing  # noqa: E402


@pytest.fixture(scope="session")
def toast():
    """Path of the built zarn-done-toast."""
    path = build_dir() / "notifier" / "zarn-done-toast"
    assert path.exists(), f"{path} is not built"
    return path


@pytest.fixture
def desktop(tmp_path):
    """A private session bus with the stand-in xdg-open; start a service on it in the test."""
    if shutil.which("dbus-run-session") is None:
        pytest.skip("needs dbus-run-session")
    with Desktop(tmp_path) as d:
        yield d


@pytest.fixture
def real_desktop(desktop):
    """The private bus with notification-daemon on an Xvfb display and dbus-monitor on the bus."""
    missing = desktop_tools_missing()
    if missing:
        pytest.skip(f"needs {', '.join(missing)}")
    desktop.real_daemon()
    return desktop
