"""Fixtures shared by every test suite."""
import os
import shutil
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from fixtures.debs import DebInstaller  # noqa: E402
from fixtures.logs import RecordingLog  # noqa: E402

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="installs fixture packages with dpkg (needs root)")
needs_dbus = pytest.mark.skipif(shutil.which("dbus-run-session") is None, reason="needs dbus-run-session")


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
