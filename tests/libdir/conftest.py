"""Shared set-up of the library-directory tests: a private HOME with its result directory (the
directory is fixed from HOME when the modules load), a fresh result database, a recording logger."""
import os
import tempfile
from pathlib import Path

import pytest

from fixtures.logs import RecordingLog

# Child processes (a run as another user) must find the modules from any folder.
os.environ["PYTHONPATH"] = os.pathsep.join(
    os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p)

# Before any Waypost module loads: result_path is taken from HOME at import. Readable by all, so a
# run as another user reaches the modules' inputs (its own HOME is made apart).
_HOME = tempfile.mkdtemp(prefix="waypost-fx-lid-home-")
os.chmod(_HOME, 0o755)
os.environ["HOME"] = _HOME
RESULT_DIR = Path(_HOME) / ".zarn" / "Waypost"
RESULT_DIR.mkdir(parents=True)


@pytest.fixture
def result_dir():
    return RESULT_DIR


@pytest.fixture
def database(tmp_path):
    from Waypost.result_store import TavroUpGradeDataBase

    return TavroUpGradeDataBase.create(str(tmp_path / "result.db"))


@pytest.fixture
def log():
    return RecordingLog()
