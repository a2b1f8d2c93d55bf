"""ExternalController against a real private session bus and the stand-in progress service."""
import os
import subprocess
import time
from pathlib import Path

import pytest

from Waypost.progress_bus import ExternalController

pytestmark = pytest.mark.bus
REPO = Path(__file__).resolve().parents[2]


@pytest.mark.parametrize("value", [7, 0, 150, -3])
def test_value_is_printed_and_received_unchanged(progress_service, capsys, value):
    service = progress_service("int")
    assert ExternalController().send_progress_signal(value) is None
    assert capsys.readouterr().out == f"send {value}\n"
    assert service.received() == [value]


def test_text_value_reaches_a_text_method(progress_service, capsys):
    service = progress_service("text")
    ExternalController().send_progress_signal(progress="42%")
    assert capsys.readouterr().out == "send 42%\n"
    assert service.received() == ["42%"]


def test_no_service_is_silent_and_a_later_service_is_reached(bus_env, progress_service, capsys):
    controller = ExternalController()
    assert controller.send_progress_signal(7) is None
    assert capsys.readouterr().out == "send 7\n"
    service = progress_service("int")
    controller.send_progress_signal(8)
    assert service.received() == [8]


@pytest.mark.parametrize("mode, value, reason", [
    ("fail", 7, "progress display broken"),
    ("nomethod", 7, "declares no EmitProgress"),
    ("int", "42%", "does not fit the bus type 'i'"),
    ("int", 2**40, "out of range"),
])
def test_failing_service_does_not_end_the_work(progress_service, capsys, mode, value, reason):
    """A failing remote call is printed and the caller goes on (it used to raise into the ELF scan)."""
    progress_service(mode)
    controller = ExternalController()
    assert controller.send_progress_signal(value) is None
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == f"send {value}"
    assert len(lines) == 2 and lines[1].startswith(f"send {value} failed: ") and reason in lines[1]


def test_blocked_service_costs_a_bounded_wait(progress_service, capsys):
    """A service that never answers is given up on after the call timeout."""
    service = progress_service("hang")
    controller = ExternalController()
    start = time.monotonic()
    controller.send_progress_signal(5)
    elapsed = time.monotonic() - start
    assert service.received() == [5]
    assert elapsed < 10
    assert "send 5 failed: " in capsys.readouterr().out


def test_no_session_bus_fails_construction(monkeypatch, tmp_path):
    monkeypatch.setenv("DBUS_SESSION_BUS_ADDRESS", f"unix:path={tmp_path}/no-bus")
    with pytest.raises(ConnectionError, match="session bus"):
        ExternalController()


def test_progress_command_sends_50_then_100(progress_service):
    service = progress_service("int")
    env = {**os.environ, "PYTHONPATH": os.environ.get("PYTHONPATH", "")}
    command = REPO / "waypost" / "progress_bus" / "progress-bus"
    out = subprocess.run(["/usr/bin/python3", str(command)], env=env,
                         capture_output=True, text=True, timeout=30, check=True).stdout
    assert out == "send 50\nsend 100\n"
    assert service.received() == [50, 100]
