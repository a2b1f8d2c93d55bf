"""The launcher's library-directory comparison: both options run it after the other collectors and
commit its rows; one alone is refused; none leaves it out."""
import sqlite3
import subprocess
import sys
from pathlib import Path

import pytest

from fixtures.debs import Deb, Elf
from test_launcher_runs import LAUNCHER, launcher_env, table_counts

PKG = "waypost-fx-lid-launch-app"


def small_lib_dir(folder: Path, symbols):
    folder.mkdir()
    src = folder.parent / (folder.name + ".c")
    src.write_text("".join(f"int {s}(void) {{ return 0; }}\n" for s in symbols))
    subprocess.run(["gcc", "-shared", "-fPIC", "-Wl,-soname,libwaypost-fx-lid-l.so.1", "-o",
                    str(folder / "libwaypost-fx-lid-l.so.1"), str(src)], check=True)


def test_both_directories_compared_committed_and_reported(install_debs, tmp_path):
    install_debs(Deb(PKG, elves={f"/opt/{PKG}/bin/app": Elf()}))
    small_lib_dir(tmp_path / "old", ["keep", "lost"])
    small_lib_dir(tmp_path / "new", ["keep"])
    home = tmp_path / "home"
    home.mkdir()
    run = subprocess.run([sys.executable, str(LAUNCHER), "--report-dir", str(tmp_path / "report"),
                          "--no-third-party", "--package", PKG,
                          "--old-lib-dir", str(tmp_path / "old"), "--new-lib-dir", str(tmp_path / "new")],
                         env=launcher_env(home), capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    counts = table_counts(home)
    assert counts["OLDLIBINFO"] == 1 and counts["NEWLIBINFO"] == 1 and counts["DEBINFO"] > 0
    results = home / ".zarn" / "Waypost"
    assert "OLDLIBINFO 1, NEWLIBINFO 1" in run.stdout
    for name in ("so_in_dir_compare_res.txt", "symbol_migration_report.txt"):
        assert f"library report: {results / name}\n" in run.stdout
    assert "   缺失符号：lost\n" in (results / "so_in_dir_compare_res.txt").read_text()


def test_one_directory_alone_is_refused(tmp_path):
    run = subprocess.run([sys.executable, str(LAUNCHER), "--report-dir", str(tmp_path / "report"),
                          "--old-lib-dir", str(tmp_path)],
                         env=launcher_env(tmp_path), capture_output=True, text=True, timeout=60)
    assert run.returncode == 2
    assert "--old-lib-dir and --new-lib-dir go together" in run.stderr
    assert not (tmp_path / ".zarn").exists()
