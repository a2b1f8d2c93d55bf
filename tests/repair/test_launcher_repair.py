"""The launcher's repairs: only after the upgrade, only with --repair, only from a result database
that is the account's own, with the repairs' lines on the console."""
import os
import subprocess
import sys
from pathlib import Path

from conftest import APP_PATH, BIN, PKG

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
    assert plain.returncode == 0, plain.stderr
    assert Path(APP_PATH).read_text() == "changed\n"
    db = tmp_path / ".zarn" / "Waypost" / "collect_information.db"
    os.chmod(db, 0o666)
    refused = launch(tmp_path, "--after-upgrade", "--repair", **env)
    assert refused.returncode == 1 and "no repairs" in refused.stderr
    assert Path(APP_PATH).read_text() == "changed\n"
    os.chmod(db, 0o600)
    run = launch(tmp_path, "--after-upgrade", "--repair", **env)
    assert run.returncode == 0, run.stderr
    assert f"{APP_PATH}文件内容修复" in run.stdout.splitlines()
    assert Path(APP_PATH).read_text() == "name = app\n"
    assert (tmp_path / "guardo.log").exists()
