"""Shared set-up of the package-facts tests: a private HOME (the result directory is fixed from it
when the modules load), a stand-in result-database handle, and small gcc-built ELF trees."""
import os
import sqlite3
import sys
import tempfile
import types
from pathlib import Path

import pytest

# Child processes (a test running the collector as another user) must find the modules from any
# folder.
os.environ["PYTHONPATH"] = os.pathsep.join(
    os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p)

# Before any Waypost module loads: result_path is taken from HOME at import.
_HOME = tempfile.mkdtemp(prefix="waypost-inventory-home-")
os.environ["HOME"] = _HOME

try:  # the real host_tools once it is built; until then the one name these modules import
    import Waypost.host_tools  # noqa: F401
except ImportError:
    stand_in = types.ModuleType("Waypost.host_tools")
    stand_in.result_path = os.path.join(os.path.expanduser("~"), ".zarn", "Waypost")
    sys.modules["Waypost.host_tools"] = stand_in


class StandInDatabase:
    """The result-database handle's operations the collectors call, over a real SQLite file."""

    def __init__(self, path):
        self.conn = sqlite3.connect(str(path))
        self.committed = 0

    def create_table(self, sql):
        self.conn.execute(sql)
        self.conn.commit()

    def insert(self, sql, values):
        self.conn.execute(sql, values)

    def insert_batch(self, sql, rows):
        self.conn.executemany(sql, rows)

    def commit(self):
        self.committed += 1
        self.conn.commit()

    def select_all(self, sql):
        return self.conn.execute(sql).fetchall()


def _open_database(path):
    try:
        from Waypost.result_store import TavroUpGradeDataBase
    except ImportError:
        return StandInDatabase(path)
    return TavroUpGradeDataBase.create(str(path))


@pytest.fixture
def database(tmp_path):
    return _open_database(tmp_path / "result.db")


class RecordingLog:
    def __init__(self):
        self.records = []

    def info(self, text):
        self.records.append(("info", text))

    def error(self, text):
        self.records.append(("error", text))

    def debug(self, text):
        self.records.append(("debug", text))

    def texts(self, level=None):
        return [t for lv, t in self.records if level is None or lv == level]


@pytest.fixture
def log():
    return RecordingLog()


@pytest.fixture
def counting_tool(tmp_path, monkeypatch):
    """Puts a shim for a tool first on PATH that counts its runs and then runs the real tool."""
    shims = tmp_path / "shims"
    shims.mkdir()
    counts = {}

    def make(name):
        real = None
        for d in os.environ["PATH"].split(os.pathsep):
            cand = Path(d) / name
            if d != str(shims) and cand.is_file() and os.access(cand, os.X_OK):
                real = cand
                break
        log_file = tmp_path / f"{name}.calls"
        log_file.write_text("")
        shim = shims / name
        shim.write_text(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{log_file}"\nexec "{real}" "$@"\n')
        shim.chmod(0o755)
        counts[name] = log_file
        return lambda: len(log_file.read_text().splitlines())

    monkeypatch.setenv("PATH", f"{shims}{os.pathsep}{os.environ['PATH']}")
    return make
