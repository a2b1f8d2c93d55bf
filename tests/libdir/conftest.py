"""Shared set-up of the library-directory tests: a private HOME with its result directory (the
directory is fixed from HOME when the modules load)."""
from pathlib import Path

import pytest

from fixtures.home import use_private_home

_HOME = use_private_home("waypost-fx-lid-home-")
RESULT_DIR = Path(_HOME) / ".zarn" / "Waypost"
RESULT_DIR.mkdir(parents=True)


@pytest.fixture
def result_dir():
    return RESULT_DIR


