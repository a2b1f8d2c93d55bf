"""The launcher as a person runs it: a private HOME, one installed fixture package, and what must
survive when something around the collectors fails."""
import os
import sqlite3
import subprocess
import sys
from pathlib import Path

import pytest

from fixtures.debs import Deb, Elf, desktop_entry

ROOT = Path(__file__).resolve().parents[2]
LAUNCHER = ROOT / "launcher" / "waypost-check"
PKG = "waypost-fx-launch-app"
# The launcher's exit statuses.
CLEAN, FINDINGS, USAGE, FAILED = 0, 1, 2, 3


def desktop_app(name, title):
    """A package with a desktop entry `title` that starts its one program, /opt/NAME/bin/app."""
    return Deb(name, files={f"/usr/share/applications/{name}.desktop":
                            desktop_entry(title, f"/opt/{name}/bin/app %U")},
               elves={f"/opt/{name}/bin/app": Elf()})


@pytest.fixture
def installed(install_debs):
    install_debs(desktop_app(PKG, "App"))
    return PKG


def launcher_env(home, **extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("DBUS_")}
    env.update(HOME=str(home), **extra)
    return env


def table_counts(home, name="collect_information.db"):
    db = Path(home) / ".zarn" / "Waypost" / name
    with sqlite3.connect(db) as con:
        tables = [r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE type = 'table'")]
        return {t: con.execute(f'SELECT count(*) FROM "{t}"').fetchone()[0] for t in tables}


def test_unreachable_session_bus_turns_progress_off(installed, tmp_path):
    """A stale bus address (after su, sudo -E, ssh) says progress is off once; the check goes on."""
    env = launcher_env(tmp_path, DBUS_SESSION_BUS_ADDRESS=f"unix:path={tmp_path}/no-bus")
    run = subprocess.run([sys.executable, str(LAUNCHER), "--no-third-party", "--package", installed,
                          "--report-dir", str(tmp_path)],
                         env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stdout.count("progress is off") == 1
    counts = table_counts(tmp_path)
    assert counts["DEBINFO"] > 0 and counts["EXEINFO"] > 0
    # The package-file collectors ran after the ELF collection (the fixture's program is in XRW_B).
    assert {"DESKTOPINFO", "SERVICEINFO", "SHELLINFO", "CONFINFO", "DBUSLISTINFO",
            "SYSTEMDSTRONGDEPENDINFO", "HPERMISSIONINFO"} <= set(counts)
    assert counts["XRW_B"] >= 1


# The end of a script run as `python3 -c SCRIPT LAUNCHER ARGS...`, after it has patched what it
# needs: loads the launcher (sys.argv[1]) as a module and runs its main with ARGS.
RUN_LAUNCHER_MAIN = """
import importlib.machinery, sys, types
launcher = types.ModuleType("waypost_check")
launcher.__file__ = sys.argv[1]
importlib.machinery.SourceFileLoader("waypost_check", sys.argv[1]).exec_module(launcher)
sys.exit(launcher.main(sys.argv[2:]))
"""
FAILING_ELF_PASS = """
import importlib.machinery, sys, types
import Waypost.content_scan as content_scan

class Broken(content_scan.ElfInfo):
    def run(self):
        raise RuntimeError(f"the ELF pass broke, Exec map {self._desktop_exec_map!r}")

content_scan.ElfInfo = Broken
""" + RUN_LAUNCHER_MAIN


def test_rows_of_a_finished_collector_survive_a_later_failure(installed, tmp_path):
    env = launcher_env(tmp_path)
    run = subprocess.run([sys.executable, "-c", FAILING_ELF_PASS, str(LAUNCHER), "--no-third-party",
                          "--package", installed, "--report-dir", str(tmp_path)], env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode != 0 and "the ELF pass broke" in run.stderr
    # The desktop collector ran before the ELF pass, filled its Exec map and was committed, in the
    # unfinished database (which never replaces a finished one).
    assert repr({installed: f"/opt/{PKG}/bin/app"}) in run.stderr
    assert not (tmp_path / ".zarn" / "Waypost" / "collect_information.db").exists()
    counts = table_counts(tmp_path, "collect_information.db.unfinished")
    assert counts["DEBINFO"] > 0 and counts["DESKTOPINFO"] == 1


def test_python_module_owners_recorded_by_default(install_debs, tmp_path):
    """The attribute recorder resolves a recorded import to its module file and owning package, and
    records the names the module defines, on every check."""
    pkg = "waypost-fx-launch-py"
    install_debs(Deb(pkg, files={f"/opt/{pkg}/app.py": "import yaml\nprint(yaml.__name__)\n"}))
    run = subprocess.run([sys.executable, str(LAUNCHER), "--no-third-party", "--package", pkg,
                          "--report-dir", str(tmp_path)],
                         env=launcher_env(tmp_path), capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    db = tmp_path / ".zarn" / "Waypost" / "collect_information.db"
    with sqlite3.connect(db) as con:
        owners = [r[0] for r in con.execute("SELECT pyimport FROM PYTHONIMPORTINFO WHERE pyimport LIKE '%|%'")]
        attrs = con.execute("SELECT file, attr FROM PYTHONATTRINFO").fetchall()
    assert len(owners) == 1, run.stdout
    module, owner = owners[0].strip().split("|")
    assert module.startswith("/usr/lib/python3/dist-packages/yaml/") and owner == "python3-yaml"
    assert any("safe_load" in attr.split("\n") for _, attr in attrs)
