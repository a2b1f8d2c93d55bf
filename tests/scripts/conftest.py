"""Shared set-up of the script and runtime collector tests: a private HOME, /usr/bin first on PATH
(the probes must see Debian's interpreter), a fresh result database and a recording logger."""
import os
import sqlite3
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
os.environ["PYTHONPATH"] = os.pathsep.join(
    os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p)
_HOME = tempfile.mkdtemp(prefix="waypost-scripts-home-")
os.environ["HOME"] = _HOME
os.environ["PATH"] = "/usr/bin:/bin:" + os.environ.get("PATH", "")

from fixtures.logs import RecordingLog  # noqa: E402


@pytest.fixture
def database(tmp_path):
    from Waypost.result_store import TavroUpGradeDataBase
    path = tmp_path / "collect_information.db"
    db = TavroUpGradeDataBase.create(str(path))

    def rows(sql):
        db.commit()
        with sqlite3.connect(str(path)) as conn:
            return conn.execute(sql).fetchall()

    db.rows = rows
    db.path = str(path)
    yield db
    db.close()


@pytest.fixture
def log():
    return RecordingLog()
