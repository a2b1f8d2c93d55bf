"""zarn-done-toast's own entry: it removes exactly $HOME/.zarn/Waypost/collect_information.db when
the user can read it, prints nothing and exits 0; and it exports the six names by which the desktop
session reaches the finish notification."""
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

DB = Path(".zarn/Waypost/collect_information.db")


def run(toast, home, *args, user=None):
    env = {k: v for k, v in os.environ.items() if k != "HOME"}
    if home is not None:
        env["HOME"] = str(home)
    argv = [str(toast), *args]
    if user is not None:
        argv = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", *argv]
    return subprocess.run(argv, env=env, capture_output=True, text=True, timeout=30)


def make_db(home, text="rows"):
    path = Path(home) / DB
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


@pytest.mark.parametrize("args", [[], ["y"], ["n", "--help", "/etc/passwd"]])
def test_readable_database_is_removed_and_nothing_else(toast, tmp_path, args):
    """Arguments change nothing: the database goes, its neighbours stay, nothing is printed."""
    db = make_db(tmp_path)
    keep = [db.parent / "config.yaml", db.parent / "collect_information.db-journal",
            tmp_path / ".zarn" / "collect_information.db"]
    for path in keep:
        path.write_text("keep")
    proc = run(toast, tmp_path, *args)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")
    assert not db.exists()
    assert all(path.read_text() == "keep" for path in keep)


@pytest.mark.parametrize("layout", ["no result folder", "folder without database"])
def test_missing_database_is_silent(toast, tmp_path, layout):
    if layout != "no result folder":
        (tmp_path / DB).parent.mkdir(parents=True)
    proc = run(toast, tmp_path)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")


def test_home_unset_removes_nothing(toast, tmp_path):
    proc = run(toast, None)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")


def test_long_home_removes_its_own_database_not_the_cut_off_path(toast):
    """A HOME of 200 characters: a path cut to fit a buffer would name, and remove, another file."""
    top = Path(tempfile.mkdtemp(prefix="zt", dir="/tmp"))
    try:
        home = top / ("h" * (200 - len(str(top)) - 1))
        assert len(str(home)) == 200
        db = make_db(home)
        # What "%s/.zarn" cut to 31 characters, plus the database's tail, would name.
        decoy = Path(str(home)[:31] + "/Waypost/collect_information.db")
        decoy.parent.mkdir(parents=True)
        decoy.write_text("decoy")
        proc = run(toast, home)
        assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")
        assert not db.exists()
        assert decoy.read_text() == "decoy"
    finally:
        shutil.rmtree(top)


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run as another user (setpriv)")
@pytest.mark.parametrize("mode, removed", [(0o644, True), (0o400, True), (0o200, False),
                                           (0o000, False)])
def test_database_the_user_cannot_read_is_kept(staged, mode, removed):
    """Run as nobody, whose folder would allow the removal: only a readable database goes."""
    nobody = 65534
    top = Path(tempfile.mkdtemp(prefix="zt", dir="/tmp"))
    try:
        top.chmod(0o755)
        db = make_db(top)
        for path in (top / ".zarn", db.parent, db):
            os.chown(path, nobody, nobody)
        db.chmod(mode)
        proc = run(staged.build / "notifier" / "zarn-done-toast", top, user=nobody)
        assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")
        assert db.exists() is not removed
    finally:
        shutil.rmtree(top)


def test_exports_the_six_names(toast):
    out = subprocess.run(["nm", "-D", "--defined-only", str(toast)], capture_output=True, text=True,
                         check=True, timeout=30).stdout
    symbols = {fields[2]: fields[1] for fields in (line.split() for line in out.splitlines())
               if len(fields) == 3}
    expected = {"main": "T", "notifications": "T", "closed_handler": "T", "actionClose": "T",
                "actionOpen": "T", "mainloop": "B"}
    assert {name: symbols.get(name) for name in expected} == expected
