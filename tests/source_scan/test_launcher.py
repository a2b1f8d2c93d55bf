"""The launcher's extra-library step: run after the collectors when the package-name list exists."""
import os
import subprocess
import sys
from pathlib import Path

from xlib_fixtures import CONF, C, LIB_C_LISTING, symbol_text

LAUNCHER = Path(__file__).resolve().parents[2] / "launcher" / "waypost-check"


def launch(tmp_path, *args):
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    env = {**os.environ, "HOME": str(home), "PYTHONPATH": os.pathsep.join(map(os.path.abspath, sys.path))}
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    r = subprocess.run([sys.executable, str(LAUNCHER), "--report-dir", str(tmp_path / "report"),
                        "--no-third-party", *args], capture_output=True, text=True, env=env,
                       cwd=str(tmp_path), timeout=600)
    assert r.returncode == 0, r.stderr
    return r.stdout, home / ".zarn" / "Waypost"


def test_launcher_collects_into_the_chosen_database_and_prints_its_rows(installed, extra_conf, tmp_path):
    extra_conf(C)
    out, _ = launch(tmp_path, "--extra-lib-db", str(tmp_path / "x.db"))
    assert f"extra-library database: {tmp_path / 'x.db'}\n" in out
    for role in ("lib", "twin"):
        assert f"  {C}  {installed[role]}  {symbol_text(LIB_C_LISTING)}\n" in out


def test_launcher_defaults_to_the_result_directory(installed, extra_conf, tmp_path):
    extra_conf("")
    out, result_dir = launch(tmp_path)
    assert f"extra-library database: {result_dir / 'extra_lib.db'}\n" in out
    assert (result_dir / "extra_lib.db").exists()


def test_launcher_without_the_list_says_so_and_finishes(extra_conf, tmp_path):
    out, result_dir = launch(tmp_path)
    assert "extra libraries: no /opt/zarn/Waypost/extra_lib.conf, nothing to collect\n" in out
    assert not (result_dir / "extra_lib.db").exists()



def test_the_list_is_this_suites_alone(extra_conf, machine_conf_folder):
    """Other suites run the whole check meanwhile: the list written here must not be there for
    them, whose extra-library step would collect this suite's packages or find the list removed
    halfway."""
    def seen():
        try:
            st = os.lstat(CONF.name, dir_fd=machine_conf_folder)
        except FileNotFoundError:
            return None
        return st.st_ino, st.st_size, st.st_mtime_ns

    before = seen()
    extra_conf(C)
    assert CONF.read_text() == C
    assert seen() == before
