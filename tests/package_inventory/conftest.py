"""Shared set-up of the package-facts tests: a private HOME with its result directory (the directory
is fixed from HOME when the modules load) and a shim that counts a tool's runs."""
import os
from pathlib import Path

import pytest

from fixtures.home import use_private_home

_HOME = use_private_home("waypost-inventory-home-")
RESULT_DIR = Path(_HOME) / ".zarn" / "Waypost"
RESULT_DIR.mkdir(parents=True)


@pytest.fixture
def result_dir():
    return RESULT_DIR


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
