"""The check runs as root: no Python module of another account is imported, whether it lies on
PYTHONPATH, in the user site folder of the HOME the check inherited (sudo -E, su -m) or in the
folder the check was started in. The launcher finds our own modules beside itself."""
import os
import subprocess
from pathlib import Path

import pytest

from fixtures.nobody import as_nobody, nobodys_dir, reachable_dir, write_as_nobody

ROOT = Path(__file__).resolve().parents[2]
LAUNCHER = ROOT / "launcher" / "waypost-check"
DEPCHECK = ROOT / "launcher" / "waypost-depcheck"

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="plants modules as another account")

# yaml is imported by the configuration, click by the dependency check.
PLANTED = ("yaml", "click")


def plant(folder, marker):
    as_nobody("mkdir", "-p", str(folder))
    for name in PLANTED:
        write_as_nobody(folder / f"{name}.py", f"open({str(marker)!r}, 'a').write({name!r})\n")


@pytest.mark.parametrize("how", ["as scripts/check runs it", "run as a program"])
def test_the_check_imports_nothing_of_another_account(tmp_path, how):
    with reachable_dir() as shared:
        shared = Path(shared)
        marker = shared / "ran"
        home = shared / "home"
        home.mkdir()
        site = subprocess.run(["/usr/bin/python3", "-c", "import site; print(site.getusersitepackages())"],
                              env={**os.environ, "HOME": str(home)}, capture_output=True, text=True,
                              check=True).stdout.strip()
        nobodys_dir(home / ".local")
        nobodys_dir(shared / "modules")
        nobodys_dir(shared / "cwd")
        for folder in (Path(site), shared / "modules", shared / "cwd"):
            plant(folder, marker)
        env = {k: v for k, v in os.environ.items() if not k.startswith("DBUS_")}
        env.update(HOME=str(home), PYTHONPATH=str(shared / "modules"))
        start = ["/usr/bin/python3", "-I", str(LAUNCHER)] if how.startswith("as") else [str(LAUNCHER)]
        run = subprocess.run([*start, "--no-third-party", "--package", "base-files",
                              "--report-dir", str(tmp_path / "report")],
                             env=env, cwd=shared / "cwd", capture_output=True, text=True, timeout=600,
                             stdin=subprocess.DEVNULL)
        assert not marker.exists(), marker.read_text()
        assert run.returncode in (0, 1), run.stderr  # nothing found, or findings reported
        assert "result database:" in run.stdout
        assert (tmp_path / "report" / "report.html").is_file()

        depcheck = subprocess.run([str(DEPCHECK), "--help"], env=env, cwd=shared / "cwd",
                                  capture_output=True, text=True, timeout=60)
        assert not marker.exists(), marker.read_text()
        assert depcheck.returncode == 0 and "--save-path" in depcheck.stdout
