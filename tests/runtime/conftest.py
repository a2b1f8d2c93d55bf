"""Fixtures of the run-time services tests: a private session bus with the stand-in progress
service, and a way to run a snippet in a fresh interpreter with its own HOME (the result directory
is fixed when host_tools is first imported, and the root logger belongs to the process)."""
import json
import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
SERVICE = HERE / "progress_service.py"
PYTHON = "/usr/bin/python3"


@pytest.fixture(scope="module")
def session_bus():
    """Address of a private session bus run by dbus-run-session for this module's tests."""
    if shutil.which("dbus-run-session") is None:
        pytest.skip("needs dbus-run-session")
    proc = subprocess.Popen(
        ["dbus-run-session", "--", "sh", "-c", 'echo "$DBUS_SESSION_BUS_ADDRESS"; exec cat >/dev/null'],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        address = proc.stdout.readline().strip()
        assert address, "dbus-run-session gave no bus address"
        yield address
    finally:
        # Ending the child (cat) makes dbus-run-session stop its bus daemon and exit.
        proc.stdin.close()
        proc.wait(timeout=10)
        proc.stdout.close()


class ProgressService:
    """One run of the stand-in service; `received()` lists the values it was sent."""

    def __init__(self, address, record, mode):
        self.record = record
        self.address = address
        self.proc = subprocess.Popen([PYTHON, str(SERVICE), str(record), mode], stdout=subprocess.PIPE,
                                     text=True, env={**os.environ, "DBUS_SESSION_BUS_ADDRESS": address})
        line = self.proc.stdout.readline().strip()
        assert line == "ready", f"stand-in progress service did not start ({line!r})"

    def received(self):
        if not self.record.exists():
            return []
        return [json.loads(line) for line in self.record.read_text().splitlines()]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self.proc.stdout.close()
        # The name must be free again before the next test starts a service.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                                  "--object-path", "/org/freedesktop/DBus", "--method",
                                  "org.freedesktop.DBus.NameHasOwner", "org.zarn.service"],
                                 capture_output=True, text=True,
                                 env={**os.environ, "DBUS_SESSION_BUS_ADDRESS": self.address})
            if "false" in out.stdout:
                return
            time.sleep(0.05)


@pytest.fixture
def bus_env(session_bus, monkeypatch):
    """The test process talks to the private bus."""
    monkeypatch.setenv("DBUS_SESSION_BUS_ADDRESS", session_bus)
    return session_bus


@pytest.fixture
def progress_service(bus_env, tmp_path):
    """Starts the stand-in service in a mode (`progress_service("fail")`); stopped after the test."""
    started = []

    def start(mode="int"):
        service = ProgressService(bus_env, tmp_path / f"received-{len(started)}.jsonl", mode)
        started.append(service)
        return service

    try:
        yield start
    finally:
        for service in started:
            service.stop()


@pytest.fixture
def run_python(tmp_path):
    """Runs a Python snippet in a fresh /usr/bin/python3 with HOME set; returns the finished process."""

    def run(code, home, check=True, env=None):
        full_env = {**os.environ, "HOME": str(home), **(env or {})}
        proc = subprocess.run([PYTHON, "-c", code], capture_output=True, text=True, env=full_env,
                              cwd=tmp_path, timeout=60)
        if check and proc.returncode != 0:
            raise AssertionError(f"snippet failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
        return proc

    return run
