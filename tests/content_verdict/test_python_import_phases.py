"""The Python-import comparer through the launcher's two phases: an application imports a module
that another package provides; between the phases that package is removed, or upgraded to a
version that moves the module file or drops a name the application imports."""
import os
import sqlite3
import subprocess
import sys
from pathlib import Path

import pytest

from fixtures.debs import Deb
from fixtures.package_manager import dpkg

LAUNCHER = Path(__file__).resolve().parents[2] / "launcher" / "waypost-check"
APP = "waypost-fx-pyimp-app"
MOD = "waypost-fx-pyimp-mod"
MODULE = "waypost_fx_pyimp_mod"
MODULE_FILE = f"/usr/lib/python3/dist-packages/{MODULE}.py"
APP_FILE = f"/opt/{APP}/main.py"
LABEL = f"{APP} ( {APP} )"

MODULE_V1 = "def helper():\n    return 1\n\n\nVALUE = 2\n"


def module_deb(version="1.0", files=None):
    return Deb(MOD, version=version, files={MODULE_FILE: MODULE_V1} if files is None else files)


def app_deb():
    return Deb(APP, files={APP_FILE: f"import {MODULE}\nfrom {MODULE} import helper\n\n"
                                     f"print({MODULE}.VALUE, helper())\n"})


def launch(home, *args):
    env = {k: v for k, v in os.environ.items() if k != "DBUS_SESSION_BUS_ADDRESS"}
    env["HOME"] = str(home)
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep))
    run = subprocess.run([sys.executable, str(LAUNCHER), "--report-dir", str(home), *args],
                         capture_output=True, text=True, env=env, cwd=home, timeout=600)
    assert run.returncode in (0, 1), run.stdout + run.stderr  # nothing found, or findings
    return run.stdout


def purge(package):
    dpkg("--purge", package)


def findings(out, comparer):
    """The lines a comparer's section of the console listing holds."""
    section = out.split(f"\n{comparer}: ", 1)[1].split("\n")
    return [line.strip() for line in section[1:] if line.startswith("  ")]


LOST = f"{LABEL}: python文件丢失: {MODULE_FILE}"
NO_HELPER = f"{LABEL}: 文件内属性缺失({{'helper'}}): {APP_FILE}"

# How the module's package changes between the phases, and what the second phase reports. The
# application imports the module twice (the module, and a name from it): one finding per import.
CHANGES = {
    "unchanged": (None, []),
    "package removed": ("purge", [LOST, LOST]),
    "module file moved by an upgrade": (
        module_deb("2.0", {f"/usr/lib/python3/dist-packages/{MODULE}/__init__.py": MODULE_V1}),
        [LOST, LOST]),
    "name dropped by an upgrade": (module_deb("2.0", {MODULE_FILE: "VALUE = 3\nhelper2 = None\n"}),
                                   [NO_HELPER, NO_HELPER]),
}


@pytest.mark.parametrize("change", CHANGES)
def test_recorded_modules_judged_against_the_upgraded_system(install_debs, tmp_path, change):
    install_debs(module_deb(), app_deb())
    home = tmp_path / "home"
    home.mkdir()
    launch(home, "--no-third-party", "--package", APP)
    # The first phase recorded the module file with its owner, and the names it defines.
    with sqlite3.connect(home / ".zarn" / "Waypost" / "collect_information.db") as con:
        owners = [r[0] for r in con.execute("SELECT pyimport FROM PYTHONIMPORTINFO WHERE pyimport LIKE '%|%'")]
        attrs = con.execute("SELECT DISTINCT file, attr FROM PYTHONATTRINFO").fetchall()
    assert owners == [f"{MODULE_FILE}|{MOD}\n" * 2]
    assert attrs == [(MODULE_FILE, "helper\nVALUE")]

    upgrade, expected = CHANGES[change]
    if upgrade == "purge":
        purge(MOD)
    elif upgrade is not None:
        install_debs(upgrade)
    out = launch(home, "--after-upgrade")
    assert findings(out, "PythonImportCompare") == expected, out
    assert f"PythonImportCompare: {len(expected)} finding(s)" in out
