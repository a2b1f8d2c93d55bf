"""The launcher's two phases around a real upgrade of a fixture package, with a private HOME."""
import os
import sqlite3
import subprocess
import sys
from pathlib import Path

import pytest

from fixtures.debs import Deb, Elf, compile_elf
from fixtures.package_manager import dpkg
from lv_fixtures import APP, LIBC, ROOT, SHARED, app_deb

LAUNCHER = Path(__file__).resolve().parents[2] / "launcher" / "waypost-check"


def launch(home, *args):
    env = {k: v for k, v in os.environ.items() if k != "DBUS_SESSION_BUS_ADDRESS"}
    env["HOME"] = str(home)
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep))
    return subprocess.run([sys.executable, str(LAUNCHER), "--report-dir", str(home), *args],
                          capture_output=True, text=True, env=env, cwd=home, timeout=600)


def test_after_upgrade_without_a_database_is_a_clear_error(tmp_path):
    r = launch(tmp_path, "--after-upgrade")
    assert r.returncode != 0
    assert "no result database" in r.stderr and "before the upgrade first" in r.stderr
    assert not (tmp_path / ".zarn" / "Waypost" / "collect_information.db").exists()


@pytest.mark.root
def test_before_and_after_an_upgrade(install_debs, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    install_debs(app_deb(tmp_path / "v1"))
    before = launch(home, "--no-third-party", "--package", APP)
    assert before.returncode == 1, before.stderr  # findings reported
    out = before.stdout
    label = f"{APP} ( {APP} )"
    assert "SelfIncludeCompare: 1 finding(s)" in out
    assert f"  {label}: 系统库自包含不规范: {ROOT}/app/priv/libc.so.6\n" in out
    assert "DiffPreupgradeCompare: 3 finding(s)" in out
    assert f"  {label}: 应用文件需求符号缺失，存在潜在运行风险：{{'priv_b'}}: {ROOT}/app/bin/app\n" in out
    assert "DlopenCompare: 0 finding(s)" in out
    assert "DiffLddCompare" not in out
    database = home / ".zarn" / "Waypost" / "collect_information.db"
    stamp = database.stat().st_ino, database.stat().st_size

    install_debs(app_deb(tmp_path / "v2", "2.0", helper=False, app_links_libm=False))
    after = launch(home, "--after-upgrade")
    assert after.returncode == 1, after.stderr  # findings reported
    out = after.stdout
    assert "DiffLddCompare: 2 finding(s)" in out
    assert f"  {label}: 依赖文件变化，存在潜在运行风险: {ROOT}/app/bin/app\n" in out
    assert f"  {label}: 库文件丢失: {ROOT}/app/bin/helper\n" in out
    # The private copy of libc still differs from the system's.
    assert "SelfIncludeCompare: 1 finding(s)" in out
    assert f"  {label}: 系统库自包含不规范: {ROOT}/app/priv/libc.so.6\n" in out
    # The database of the first phase was opened, not recreated.
    assert (database.stat().st_ino, database.stat().st_size) == stamp


# An application whose private library links libc from a system folder that another package
# provides, and which carries its own copy of that library.
SI_APP = "waypost-fx-si-app"
SI_RT = "waypost-fx-si-rt"
SI_SYS = "/usr/lib/x86_64-linux-gnu/wpfx-si/libc.so.6"
SI_COPY = "/opt/wpfx-si/priv/libc.so.6"


def si_runtime_deb(version="1.0", extra=b""):
    return Deb(SI_RT, version=version, files={SI_SYS: Path(LIBC).read_bytes() + extra})


def si_app_deb(build: Path, version="1.0", private_copy=True):
    lib = compile_elf(Elf("#include <stdio.h>\nint si_priv(void) { return puts(\"si\"); }\n", SHARED + ["-Wl,-soname,libsipriv.so"],
                          [f"-Wl,-rpath,{Path(SI_SYS).parent}"]),
                      build / "libsipriv.so")
    files = {"/opt/wpfx-si/lib/libsipriv.so": lib.read_bytes()}
    if private_copy:
        files[SI_COPY] = Path(LIBC).read_bytes()
    return Deb(SI_APP, version=version, files=files, elves={
        "/opt/wpfx-si/bin/app": Elf("int si_priv(void);\nint main(void) { return si_priv(); }\n", [],
                                    [f"-L{build}", "-lsipriv", "-Wl,-rpath,$ORIGIN/../lib"])})


def purge(package):
    dpkg("--purge", package)


SI_LABEL = f"{SI_APP} ( {SI_APP} )"
# What the upgrade changes, and the self-inclusion findings of the second phase.
SI_CHANGES = {
    "unchanged": (None, []),
    "system library upgraded": (lambda build: si_runtime_deb("2.0", b"\0waypost"),
                                [f"{SI_LABEL}: 系统库自包含不规范: {SI_COPY}"]),
    "system library removed": ("purge", [f"{SI_LABEL}: 系统库丢失: {SI_SYS}"]),
    "private copy dropped by the application's upgrade": (
        lambda build: si_app_deb(build, "2.0", private_copy=False),
        [f"{SI_LABEL}: 包内系统库丢失: {SI_COPY}"]),
}


@pytest.mark.root
@pytest.mark.parametrize("change", SI_CHANGES)
def test_self_inclusion_judged_after_the_upgrade(install_debs, tmp_path, change):
    """The private copy of a base run-time library is judged again against the upgraded system."""
    home = tmp_path / "home"
    home.mkdir()
    (tmp_path / "v1").mkdir()
    install_debs(si_runtime_deb(), si_app_deb(tmp_path / "v1"))
    before = launch(home, "--no-third-party", "--package", SI_APP)
    assert before.returncode == 0, before.stderr
    assert "SelfIncludeCompare: 0 finding(s)" in before.stdout
    with sqlite3.connect(home / ".zarn" / "Waypost" / "collect_information.db") as con:
        recorded = con.execute("SELECT self_include FROM ELFINFO WHERE type = 'exe'").fetchall()
    assert [r[0].split()[:2] for r in recorded] == [[SI_SYS, SI_COPY]]

    upgrade, expected = SI_CHANGES[change]
    if upgrade == "purge":
        purge(SI_RT)
    elif upgrade is not None:
        (tmp_path / "v2").mkdir()
        install_debs(upgrade(tmp_path / "v2"))
    after = launch(home, "--after-upgrade")
    assert after.returncode == (1 if expected else 0), after.stderr  # findings, or nothing found
    section = after.stdout.split("\nSelfIncludeCompare: ", 1)[1].split("\n")
    assert section[0] == f"{len(expected)} finding(s)"
    assert [line.strip() for line in section[1:1 + len(expected)]] == expected
