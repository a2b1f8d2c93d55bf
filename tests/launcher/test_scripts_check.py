"""scripts/check, the main job's command: it says first that it needs root, and shows the build's
progress instead of hiding it."""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="needs root (and acts as another account)")


@needs_root
def test_another_account_is_told_first_that_root_is_needed():
    run = subprocess.run(NOBODY + ["bash", str(ROOT / "scripts" / "check"), "--help"],
                         capture_output=True, text=True, cwd="/", timeout=120)
    assert run.returncode == 1
    assert run.stderr.splitlines() == [
        "scripts/check: installing the dependencies and building need root; run it as root"]
    assert run.stdout == ""


@needs_root
def test_the_build_progress_is_shown(tmp_path):
    """In a copy of the tree whose steps are stand-ins, what the build prints reaches the console
    and the launcher gets the options."""
    (tmp_path / "scripts").mkdir()
    (tmp_path / "launcher").mkdir()
    shutil.copy(ROOT / "scripts" / "check", tmp_path / "scripts" / "check")
    steps = {
        "scripts/install-deps": "#!/bin/sh\nexit 0\n",
        "scripts/build": "#!/bin/sh\necho '[ 50%] Building CXX object waypost/fake.cpp.o'\n",
        "launcher/waypost-check": "import sys\nprint('launcher ran', *sys.argv[1:])\n",
    }
    for name, text in steps.items():
        (tmp_path / name).write_text(text)
        os.chmod(tmp_path / name, 0o755)
    run = subprocess.run([str(tmp_path / "scripts" / "check"), "--help"], capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert "[ 50%] Building CXX object waypost/fake.cpp.o" in run.stderr
    assert run.stdout == "launcher ran --help\n"
