"""The launcher's repairs: only after the upgrade, only with --repair, only from a result database
that is the account's own (its folder and journal files too), with the repairs' lines on the
console before the report's, and a copy of every file whose content they replace."""
import hashlib
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from fixtures.repair_package import APP_PATH, BIN, PKG

LAUNCHER = Path(__file__).resolve().parents[2] / "launcher" / "waypost-check"


def launch(home, *args, **env):
    e = {k: v for k, v in os.environ.items() if not k.startswith("DBUS_")}
    e.update(HOME=str(home), PATH=f"{BIN}:{os.environ['PATH']}", **env)
    return subprocess.run([sys.executable, str(LAUNCHER), "--no-third-party", "--package", PKG,
                           "--report-dir", str(home), *args], env=e, capture_output=True,
                          text=True, timeout=600)


def test_after_upgrade_repairs(files, tmp_path):
    alt = tmp_path / "alt"
    for sub in ("alternatives", "admin", "bin"):
        (alt / sub).mkdir(parents=True)
    env = dict(WAYPOST_ALT_ROOT=str(alt), GUARDO_LOG=str(tmp_path / "guardo.log"))
    first = launch(tmp_path, **env)
    assert first.returncode == 0, first.stderr
    Path(APP_PATH).write_text("changed\n")
    plain = launch(tmp_path, "--after-upgrade", **env)
    assert plain.returncode == 1, plain.stderr  # findings reported
    assert Path(APP_PATH).read_text() == "changed\n"
    db = tmp_path / ".zarn" / "Waypost" / "collect_information.db"
    os.chmod(db, 0o666)
    refused = launch(tmp_path, "--after-upgrade", "--repair", **env)
    assert refused.returncode == 3 and "no repairs" in refused.stderr
    assert Path(APP_PATH).read_text() == "changed\n"
    os.chmod(db, 0o600)
    Path(APP_PATH).write_text("edited by hand\n")
    os.chmod(APP_PATH, 0o640)
    run = launch(tmp_path, "--after-upgrade", "--repair", **env)
    assert run.returncode == 1, run.stderr  # findings reported
    lines = run.stdout.splitlines()
    assert f"{APP_PATH}文件内容修复" in lines
    assert Path(APP_PATH).read_text() == "name = app\n"
    assert (tmp_path / "guardo.log").exists()
    # The edit is kept, with its owner and mode, and the console says where.
    kept = [line for line in lines if line.startswith(f"{APP_PATH}: the replaced file")]
    assert len(kept) == 1 and "(owner 0:0, mode 0640)" in kept[0]
    copy = Path(kept[0].split(" is kept as ", 1)[1])
    backups = tmp_path / ".zarn" / "Waypost" / "repair-backup"
    assert copy.parent.parent.parent.parent == backups and str(copy).endswith(APP_PATH)
    assert copy.read_text() == "edited by hand\n" and oct(copy.stat().st_mode & 0o7777) == "0o640"
    # The repairs come before the report's paths, which stay the last lines.
    assert lines.index(f"{APP_PATH}文件内容修复") < lines.index(kept[0]) < len(lines) - 2
    assert lines[-2].startswith("report: ") and lines[-1].startswith("spreadsheet: ")


NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
PLANTED = "pwned = 1\n"


def hostile_journal(database, work):
    """A hot journal whose pages, played back into `database`, record PLANTED as the fixture's
    configuration file: the pages of an edited copy, left in the journal of a transaction that
    never ended (synchronous off, so the header is valid at once)."""
    evil = work / "evil.db"
    shutil.copy(database, evil)
    with sqlite3.connect(evil) as con:
        con.execute("UPDATE CONFINFO SET info = ?, check_sum = ? WHERE file = ?",
                    (PLANTED, hashlib.md5(PLANTED.encode()).hexdigest(), APP_PATH))
    subprocess.run([sys.executable, "-c", """if 1:
        import os, sqlite3, sys
        con = sqlite3.connect(sys.argv[1], isolation_level=None)
        con.execute("PRAGMA synchronous = OFF")
        con.execute("BEGIN")
        con.execute("UPDATE CONFINFO SET info = 'x'")
        os._exit(0)
        """, str(evil)], check=True)
    journal = work / "evil.db-journal"
    assert journal.stat().st_size > 0
    return journal


def plant(source, target):
    """`source` copied to `target` by another account, through a result folder it may write for
    the moment (as when that account owned the folder)."""
    folder = target.parent
    for opened in (folder.parent, folder):
        os.chmod(opened, 0o777)
    try:
        subprocess.run(NOBODY + ["cp", str(source), str(target)], check=True)
    finally:
        for opened in (folder, folder.parent):
            os.chmod(opened, 0o700)
    assert target.stat().st_uid == 65534


@pytest.fixture
def reachable_home():
    """A HOME that another account can reach (the test's own folder is private), for planting."""
    home = Path(tempfile.mkdtemp(prefix="waypost-repair-attack-"))
    os.chmod(home, 0o755)
    yield home
    shutil.rmtree(home)


@pytest.mark.parametrize("attack", ["journal", "link"])
def test_repairs_refuse_a_database_someone_else_could_change(attack, files, reachable_home):
    home = reachable_home
    env = dict(WAYPOST_ALT_ROOT=str(home / "alt"), GUARDO_LOG=str(home / "guardo.log"))
    for sub in ("alternatives", "admin", "bin"):
        (home / "alt" / sub).mkdir(parents=True)
    first = launch(home, **env)
    assert first.returncode == 0, first.stderr
    result = home / ".zarn" / "Waypost"
    database = result / "collect_information.db"
    work = home / "work"
    work.mkdir()
    if attack == "journal":
        journal = hostile_journal(database, work)
        os.chmod(journal, 0o644)
        plant(journal, result / "collect_information.db-journal")
    else:
        # The database's name is a link to a database of this account elsewhere.
        elsewhere = work / "elsewhere.db"
        shutil.copy(database, elsewhere)
        with sqlite3.connect(elsewhere) as con:
            con.execute("UPDATE CONFINFO SET info = ?, check_sum = ? WHERE file = ?",
                        (PLANTED, hashlib.md5(PLANTED.encode()).hexdigest(), APP_PATH))
        os.chmod(elsewhere, 0o600)
        database.unlink()
        database.symlink_to(elsewhere)
    run = launch(home, "--after-upgrade", "--repair", **env)
    assert run.returncode == 3
    assert "no repairs" in run.stderr and "Traceback" not in run.stderr
    assert Path(APP_PATH).read_text() == "name = app\n"
    assert not (home / "guardo.log").exists()
