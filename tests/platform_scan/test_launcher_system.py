"""The launcher records the system facts with the collectors, compares the base libraries with the
comparers, and judges an earlier result database after the upgrade without recreating it."""
import os
import sqlite3
import subprocess
from pathlib import Path

from test_dbus_info import reference

LAUNCHER = Path(__file__).resolve().parents[2] / "launcher" / "waypost-check"


def launch(home, *args):
    return subprocess.run(["/usr/bin/python3", str(LAUNCHER), "--no-third-party",
                           "--report-dir", str(home), *args],
                          capture_output=True, text=True, cwd=home, env={**os.environ, "HOME": str(home)},
                          timeout=600)


def test_before_and_after_the_upgrade(tmp_path, tavro_files, dpkg_admin):
    tavro_files(None, b"1070\n")
    home = tmp_path / "home"
    home.mkdir()
    db_path = home / ".zarn" / "Waypost" / "collect_information.db"

    first = launch(home)
    assert first.returncode == 0, first.stderr
    with sqlite3.connect(db_path) as db:
        facts = dict(db.execute("SELECT field, value FROM SYSINFO").fetchall())
        dbus = db.execute("SELECT dbusname, filepath, information FROM DBUSINFO").fetchall()
    assert list(facts) == ["tavro-version", "Glibc", "Qt", "Kernel_Release", "Arch", "System_Bit", "Cpu"]
    assert facts["tavro-version"] == "1070\n"
    assert dbus == reference("/etc/dbus-1")[0]
    assert "0 finding(s)" in first.stdout           # straight after collection nothing changed

    dpkg_admin.set_version("libc6", "2.41-12")
    dpkg_admin.set_version("libqt5gui5", "5.15.15+dfsg-6")
    inode = db_path.stat().st_ino
    after = launch(home, "--after-upgrade")
    assert after.returncode == 1, after.stderr  # findings reported
    assert f"  libc6: 系统基础库版本变更: {facts['Glibc']} -> 2.41-12\n" in after.stdout
    assert f"  qt: 系统基础库版本变更: {facts['Qt']} -> 5.15.15+dfsg-6\n" in after.stdout
    assert "2 finding(s)" in after.stdout
    assert db_path.stat().st_ino == inode
    with sqlite3.connect(db_path) as db:
        assert dict(db.execute("SELECT field, value FROM SYSINFO").fetchall()) == facts


def test_after_upgrade_needs_an_earlier_database(tmp_path):
    after = launch(tmp_path, "--after-upgrade")
    assert after.returncode == 3
    assert "no result database of an earlier check" in after.stderr
    assert not (tmp_path / ".zarn" / "Waypost" / "collect_information.db").exists()
