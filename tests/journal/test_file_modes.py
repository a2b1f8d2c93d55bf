"""What a run writes is proof against the umask and against what another account plants: the
result folder and its files are private (0700, 0600), the report folder and its files readable by
all (0755, 0644), and the log file is never opened through a link at its name."""
import os
import stat
import subprocess
import time
from pathlib import Path

import pytest

from fixtures.nobody import NOBODY_UID, as_nobody, reachable_dir

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="plants files as another account (needs root)")

WRITE_EVERYTHING = """
import os
os.umask({umask})
from Waypost.journal import Log
from Waypost.run_settings import ZarnConf
from Waypost.report import BaseInfo
log = Log().getlog()
log.info("one line")
ZarnConf(log)
writer = BaseInfo({{"Cmp": [("App ( app )", "risk", "detail")]}}, {report!r})
writer.create_report()
writer.create_excel_report()
"""


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


@pytest.mark.parametrize("umask", [0o000, 0o077])
def test_modes_whatever_the_umask(run_python, tmp_path, umask):
    home, report = tmp_path / "home", tmp_path / "var" / "report"
    run_python(WRITE_EVERYTHING.format(umask=umask, report=str(report)), home)
    result = home / ".zarn" / "Waypost"
    assert {mode(home / ".zarn"), mode(result)} == {0o700}
    files = list(result.iterdir())
    assert sorted(p.suffix for p in files) == [".log", ".yaml"]
    assert {p.name: mode(p) for p in files} == {p.name: 0o600 for p in files}
    assert {mode(report.parent), mode(report)} == {0o755}
    assert {p.name: mode(p) for p in report.iterdir()} == {
        "report": 0o644, "report.html": 0o644, "report.xlsx": 0o644, ".report.lock": 0o600}


def test_links_planted_at_the_log_names_are_never_followed(run_python):
    """A result folder others can write (a careless set-up): another account plants links at the
    log names of the coming seconds. The log is refused instead of appended to the link's target."""
    with reachable_dir() as shared:
        home = Path(shared) / "home"
        result = home / ".zarn" / "Waypost"
        result.mkdir(parents=True)
        result.chmod(0o777)
        home.chmod(0o755)
        (home / ".zarn").chmod(0o755)
        target = Path(shared) / "precious"
        target.write_text("keep\n")
        now = time.time()
        names = [str(result / time.strftime("tavro-waypost.%Y_%m_%d_%H:%M:%S.log",
                                            time.localtime(now + s))) for s in range(-1, 15)]
        as_nobody("sh", "-c", 'target=$1; shift; for n; do ln -s "$target" "$n"; done', "sh",
                  str(target), *names)
        assert os.lstat(names[-1]).st_uid == NOBODY_UID
        proc = run_python("from Waypost.journal import Log\nLog().getlog().error('written')\n",
                          home, check=False)
        assert proc.returncode != 0 and "OSError" in proc.stderr
        assert target.read_text() == "keep\n"
        assert all(os.path.islink(n) for n in names)
