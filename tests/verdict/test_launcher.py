"""The launcher's two phases around a real upgrade of a fixture package, with a private HOME."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

from lv_fixtures import APP, ROOT, app_deb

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
    assert before.returncode == 0, before.stderr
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
    assert after.returncode == 0, after.stderr
    out = after.stdout
    assert "DiffLddCompare: 2 finding(s)" in out
    assert f"  {label}: 依赖文件变化，存在潜在运行风险: {ROOT}/app/bin/app\n" in out
    assert f"  {label}: 库文件丢失: {ROOT}/app/bin/helper\n" in out
    assert "SelfIncludeCompare" not in out
    # The database of the first phase was opened, not recreated.
    assert (database.stat().st_ino, database.stat().st_size) == stamp
