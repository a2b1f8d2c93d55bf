"""Fixtures shared by every test suite."""
import os
import shutil
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from fixtures import machine_report, package_manager  # noqa: E402
from fixtures.debs import DebInstaller  # noqa: E402
from fixtures.logs import RecordingLog  # noqa: E402
from fixtures.staged import Staged  # noqa: E402

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="installs fixture packages with dpkg (needs root)")
needs_dbus = pytest.mark.skipif(shutil.which("dbus-run-session") is None, reason="needs dbus-run-session")


def pytest_configure(config):
    # A suite stopped by CTest's timeout (SIGTERM) or a closed terminal ends as after Ctrl-C: the
    # fixtures' `finally` blocks purge what they installed.
    package_manager.purge_on_termination()


_purged_at_end = []
_machine_report = {}


def pytest_sessionstart(session):
    _machine_report["before"] = machine_report.snapshot()


def _suite(session):
    """The suite's name as CTest gives it, else the folders and files pytest was given."""
    return os.environ.get("WAYPOST_SUITE") or " ".join(
        os.path.relpath(arg, session.config.rootpath) for arg in session.config.args)


@pytest.hookimpl(trylast=True)
def pytest_sessionfinish(session):
    """After the last fixture's teardown: purges the fixture packages of this run that are still
    installed, and those of runs that ended without purging theirs (killed, say). Packages that a
    run still going has on record are left to it: suites run side by side. Then fails the run when
    the machine's own Waypost folders changed meanwhile."""
    if os.geteuid() == 0 and shutil.which("dpkg-query"):
        _purged_at_end.extend(package_manager.sweep(include_own=True)[0])
    before = _machine_report.get("before")
    changed = before is not None and machine_report.changes(before, machine_report.snapshot())
    if changed:
        _machine_report["said"] = (
            f"the machine's own Waypost folders changed while the suite {_suite(session)} ran "
            f"(or a suite running beside it), which no test may do: {machine_report.summary(changed)}")
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


def pytest_terminal_summary(terminalreporter):
    if _purged_at_end:
        terminalreporter.write_line(f"fixture packages purged at the end: {' '.join(_purged_at_end)}")
    if "said" in _machine_report:
        terminalreporter.write_line(f"FAILED {_machine_report['said']}", red=True, bold=True)


@pytest.fixture
def install_debs(tmp_path):
    """Installs fixture packages (`install_debs(Deb(...), ...)`) and purges them after the test."""
    if os.geteuid() != 0:
        pytest.skip("installs fixture packages with dpkg (needs root)")
    installer = DebInstaller(tmp_path / "debs")
    installer.folder.mkdir()
    try:
        yield installer.install
    finally:
        installer.purge_all()


@pytest.fixture
def log():
    """A logger that keeps every line it is given (`log.texts("error")`)."""
    return RecordingLog()


@pytest.fixture
def database(tmp_path):
    """A fresh result database handle in the test's folder, its file's `path`, and `rows(sql)`,
    which commits and reads the rows back through Python's own sqlite3."""
    import sqlite3

    from Waypost.result_store import TavroUpGradeDataBase

    path = tmp_path / "result.db"
    db = TavroUpGradeDataBase.create(str(path))

    def rows(sql):
        db.commit()
        with sqlite3.connect(str(path)) as conn:
            return conn.execute(sql).fetchall()

    db.rows = rows
    db.path = str(path)
    yield db
    db.close()


@pytest.fixture(scope="session")
def staged():
    """Our built modules and the launcher where another account can run them, wherever the
    checkout lies (fixtures/staged.py): `staged.python`, `staged.launcher`, `staged.environ()`."""
    copy = Staged()
    try:
        yield copy
    finally:
        copy.remove()
