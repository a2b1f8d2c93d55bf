"""A checked package whose Python module hangs on import, run through the real launcher: the module
is probed once however many lines import it, the console names it in one line, and Ctrl-C while
its probe waits ends the run at once, leaving nothing running; a daemon the module starts on
import ends with the run, however the run ends."""
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from fixtures.debs import Deb
from fixtures.processes import (commands_in_session, end_session, kill_all, recorded_pids,
                                still_running)
from test_launcher_runs import CLEAN, LAUNCHER, launcher_env

PKG = "waypost-fx-probe-once"
MODULE = "waypost_fx_probe_once_blk"
INTERRUPTED = 130
TERMINATED = 143


@pytest.fixture
def installed(install_debs):
    install_debs(Deb(PKG, files={
        f"/usr/lib/python3/dist-packages/{MODULE}.py": "import time\ntime.sleep(3600)\n",
        f"/opt/{PKG}/app.py": f"import {MODULE}\n" * 24}))
    return PKG


def start(home, package=PKG):
    """A first phase of the package alone, in a session of its own."""
    return subprocess.Popen([sys.executable, str(LAUNCHER), "--report-dir", str(home),
                             "--no-third-party", "--package", package], env=launcher_env(home),
                            cwd=home, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)


def probes_of_the_module(proc):
    return [argv for argv in commands_in_session(proc.pid).values() if MODULE in " ".join(argv)]


def test_a_module_imported_by_many_lines_is_probed_once(installed, tmp_path):
    """24 lines importing the module cost one probe: one log line, one console line, status 0."""
    proc = start(tmp_path)
    try:
        out, err = proc.communicate(timeout=300)
    finally:
        end_session(proc)
    assert proc.returncode == CLEAN, err
    said = "Python modules not looked up (their probes ran past 5 seconds): "
    assert [line for line in out.splitlines() if line.startswith(said)] == [said + MODULE]
    log = next(line.split(": ", 1)[1] for line in out.splitlines() if line.startswith("log file: "))
    logged = f"Python probe of module {MODULE} ran past 5 seconds: ended, the module was not looked up"
    ran_past = [line for line in Path(log).read_text().splitlines() if "ran past" in line]
    assert len(ran_past) == 1 and ran_past[0].endswith(logged), ran_past


def test_ctrl_c_while_a_probe_waits_ends_the_run_at_once(installed, tmp_path):
    """Ctrl-C (SIGINT to the launcher alone) ends the waiting probe and the run at once: 130."""
    proc = start(tmp_path)
    try:
        deadline = time.monotonic() + 300
        while not probes_of_the_module(proc):
            assert proc.poll() is None, proc.communicate()
            assert time.monotonic() < deadline, "the module was never probed"
            time.sleep(0.05)
        proc.send_signal(signal.SIGINT)
        sent = time.monotonic()
        try:
            _, err = proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            err = "still running"
        took = time.monotonic() - sent
        left = commands_in_session(proc.pid)
    finally:
        end_session(proc)
    assert took < 3, f"the run went on for {took:.1f} s after Ctrl-C"
    assert proc.returncode == INTERRUPTED, err
    assert "Traceback" not in err, err
    assert [line for line in err.splitlines() if line.startswith("waypost-check:")][0].startswith(
        "waypost-check: interrupted;")
    assert left == {}


DAEMON_PKG = "waypost-fx-probe-daemon"
DAEMON_MODULE = "waypost_fx_probe_daemon"


@pytest.mark.parametrize("ending", ["its end", "SIGTERM"])
def test_a_daemon_started_on_import_ends_with_the_run(install_debs, tmp_path, ending):
    """A module that starts a daemon in a session of its own (`setsid sleep`, out of reach of a
    kill of the probe's group) and then blocks: when the run ends, at its end (status 0) or on
    SIGTERM while the probe waits (143), no daemon is left running, checked by process id."""
    pids = tmp_path / "pids"
    install_debs(Deb(DAEMON_PKG, files={
        f"/usr/lib/python3/dist-packages/{DAEMON_MODULE}.py":
            f"import subprocess, time\nPIDS = {str(pids)!r}\n"
            "p = subprocess.Popen(['setsid', 'sleep', '987611'], stdout=subprocess.DEVNULL,"
            " stderr=subprocess.DEVNULL)\n"
            # The daemon's id as the machine numbers it: the probe runs in a PID namespace.
            "import glob\n"
            "kids = [c for f in glob.glob('/proc/self/task/*/children')"
            " for c in open(f).read().split()]\n"
            "open(PIDS, 'a').write(kids[-1] + '\\n')\n"
            "time.sleep(3600)\n",
        f"/opt/{DAEMON_PKG}/app.py": f"import {DAEMON_MODULE}\n"}))
    proc = start(tmp_path, DAEMON_PKG)
    started = []
    try:
        if ending == "SIGTERM":
            deadline = time.monotonic() + 300
            while not (pids.exists() and pids.read_text().endswith("\n")):
                assert proc.poll() is None, proc.communicate()
                assert time.monotonic() < deadline, "the module was never probed"
                time.sleep(0.05)
            proc.send_signal(signal.SIGTERM)
        try:
            _, err = proc.communicate(timeout=300)
        except subprocess.TimeoutExpired:
            err = "still running"
        started = recorded_pids(pids)
        left = still_running(started)
    finally:
        end_session(proc)
        kill_all(started)
    assert proc.returncode == (TERMINATED if ending == "SIGTERM" else CLEAN), err
    assert "Traceback" not in err, err
    assert started, "the module started nothing"
    assert left == [], f"still running after the run: {left}"
