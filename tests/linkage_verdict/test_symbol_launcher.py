"""The launcher runs the symbol comparer: against the target release after the target-release
collector (with --target-source), and against the system in both phases."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from fixtures.debs import local_repository
from sym_fixtures import LIBPKG, app_deb, lib_deb

LAUNCHER = Path(__file__).resolve().parents[2] / "launcher" / "waypost-check"
APP = "waypost-fx-sym-launch"


def launch(home, cwd, *args):
    env = {k: v for k, v in os.environ.items() if k != "DBUS_SESSION_BUS_ADDRESS"}
    env["HOME"] = str(home)
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep))
    return subprocess.run([sys.executable, str(LAUNCHER), "--report-dir", str(home), *args],
                          capture_output=True, text=True, env=env, cwd=cwd, timeout=600,
                          stdin=subprocess.DEVNULL)


@pytest.mark.root
def test_target_release_symbols_reach_the_report(install_debs, tmp_path):
    home, work = tmp_path / "home", tmp_path / "work"
    home.mkdir()
    work.mkdir()
    (work / "mine.deb").write_text("the user's own package file")
    source_list = local_repository(tmp_path / "target", lib_deb("2.0", ["wpfx_a"], tmp_path / "v2"))
    install_debs(lib_deb("1.0", ["wpfx_a", "wpfx_b"], tmp_path), app_deb(APP, tmp_path, LIBPKG))

    before = launch(home, work, "--no-third-party", "--package", APP, "--target-source",
                    str(source_list))
    assert before.returncode == 1, before.stderr  # findings reported
    out = before.stdout
    label = f"{APP} ( {APP} )"
    deb_root = home / ".zarn" / "Waypost" / "cache" / "deb-cache" / "deb"
    assert "DiffSymCompare: 2 finding(s)" in out
    assert f"  {label}: 依赖库缺失: 在目标源中未找到包：{APP} 的 libc6 依赖\n" in out
    tree = deb_root / f"000001-{LIBPKG}_2.0_amd64.deb"
    assert f"  {label}: 符号缺失，存在兼容风险: {tree}//lib/x86_64-linux-gnu/libwpfxsym.so.1\n" in out
    assert "符号缺失，存在兼容风险" in (home / "report.html").read_text()
    # Fetched into a folder of the comparer's own, never the folder the launcher ran in.
    assert sorted(os.listdir(work)) == ["mine.deb"]
    assert (deb_root.parent / f"{LIBPKG}_2.0_amd64.deb").is_file()

    after = launch(home, work, "--after-upgrade")
    assert after.returncode == 0, after.stderr
    # After the upgrade the system still holds 1.0: nothing is lost.
    assert "DiffSymCompare: 0 finding(s)" in after.stdout


@pytest.mark.root
@pytest.mark.parametrize("entry", [
    "deb [trusted=yes] file:{tmp}/no-repository ./",
    "deb http://unreachable.invalid/debian trixie main",
], ids=["missing-repository", "unreachable-host"])
def test_skipped_target_release_check_is_said_and_fails_the_run(entry, install_debs, tmp_path):
    """The target sources cannot be updated (a repository that is not there; a host apt cannot
    reach, which apt itself only warns about): the console says the check was skipped, the symbol
    comparer judges nothing against them, and the exit status is not 0."""
    home = tmp_path / "home"
    home.mkdir()
    install_debs(lib_deb("1.0", ["wpfx_a", "wpfx_b"], tmp_path), app_deb(APP, tmp_path, LIBPKG))
    source_list = tmp_path / "gone.list"
    source_list.write_text(entry.format(tmp=tmp_path) + "\n")
    run = launch(home, home, "--no-third-party", "--package", APP, "--target-source",
                 str(source_list))
    assert run.returncode == 3, run.stderr  # the check could not finish
    skipped = [line for line in run.stdout.splitlines() if "check skipped" in line]
    assert skipped == [f"target release: check skipped: the update of the target sources"
                       f" {source_list} failed (see the log)"]
    assert "DiffSymCompare: 0 finding(s)" in run.stdout
    assert "在目标源中未找到包" not in run.stdout
    assert (home / "report.html").is_file()


@pytest.mark.root
def test_system_mode_after_an_upgrade(install_debs, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    install_debs(lib_deb("1.0", ["wpfx_a", "wpfx_b"], tmp_path), app_deb(APP, tmp_path, LIBPKG))
    before = launch(home, home, "--no-third-party", "--package", APP)
    assert before.returncode == 0, before.stderr
    assert "DiffSymCompare: 0 finding(s)" in before.stdout
    install_debs(lib_deb("2.0", ["wpfx_a"], tmp_path / "v2"))
    after = launch(home, home, "--after-upgrade")
    assert after.returncode == 1, after.stderr  # findings reported
    assert (f"  {APP} ( {APP} ): 符号缺失，存在兼容风险：{{'wpfx_b'}}: /opt/{APP}/bin/app\n"
            in after.stdout)
