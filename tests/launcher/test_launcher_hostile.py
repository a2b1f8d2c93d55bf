"""A root run beside a hostile local user: a HOME or .zarn folder that user could change, a report
folder that user makes (or fills) while the check runs, and the Python started by the build. Each
is refused in one line, or harmless, and nothing lands where that user chose."""
import os
import signal
import sqlite3
import stat
import subprocess
import sys
from pathlib import Path

import pytest

from fixtures.accounts import second_account
from test_launcher_life import PKG, installed, wait_for  # noqa: F401 (a fixture)
from test_launcher_runs import CLEAN, FAILED, LAUNCHER, launcher_env

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="acts as root beside another account")

@pytest.fixture(scope="module")
def user1():
    with second_account() as account:
        yield account


def command(report, *args):
    return [sys.executable, str(LAUNCHER), "--report-dir", str(report), "--no-third-party",
            "--package", PKG, *args]


def launch(home, report, *args, cwd="/", **env):
    run_env = launcher_env(home or "/", **env)
    if home is None:
        run_env.pop("HOME")
    elif home == "":
        run_env["HOME"] = ""
    return subprocess.run(command(report, *args), env=run_env, cwd=cwd, capture_output=True,
                          text=True, timeout=600)


def one_line(run):
    assert "Traceback" not in run.stderr, run.stderr
    lines = [line for line in run.stderr.splitlines() if line.startswith("waypost-check:")]
    assert len(lines) == 1, run.stderr
    return lines[0]


def tree(path):
    """Every name under `path` (a planted link's target included), to see that nothing was added."""
    return sorted(str(p.relative_to(path)) for p in Path(path).rglob("*"))


# --- HOME and .zarn ---------------------------------------------------------------------------

def home_is_user1s(tmp_path, user1):
    return user1.home, user1.home


def home_is_a_link(tmp_path, user1):
    user1.run("ln", "-s", str(tmp_path / "elsewhere"), str(user1.home / "homelink"))
    return user1.home / "homelink", tmp_path / "elsewhere"


def home_open_to_all(tmp_path, user1):
    home = tmp_path / "open"
    home.mkdir()
    os.chmod(home, 0o777)
    return home, home


def zarn_is_user1s_link(tmp_path, user1):
    """The link user1 planted as ~/.zarn, met under a HOME of root's."""
    home = tmp_path / "home"
    home.mkdir()
    os.symlink(tmp_path / "elsewhere", home / ".zarn")
    os.lchown(home / ".zarn", user1.uid, user1.gid)
    return home, tmp_path / "elsewhere"


def zarn_is_user1s(tmp_path, user1):
    home = tmp_path / "home"
    (home / ".zarn").mkdir(parents=True)
    os.chown(home / ".zarn", user1.uid, user1.gid)
    return home, home


def zarn_open_to_all(tmp_path, user1):
    home = tmp_path / "home"
    (home / ".zarn").mkdir(parents=True)
    os.chmod(home / ".zarn", 0o777)
    return home, home


@pytest.mark.parametrize("make, says", [
    (home_is_user1s, "belongs to another account"),
    (home_is_a_link, "is a link"),
    (home_open_to_all, "can be written by others"),
    (zarn_is_user1s_link, "is a link"),
    (zarn_is_user1s, "belongs to another account"),
    (zarn_open_to_all, "can be written by others"),
], ids=lambda v: v.__name__ if callable(v) else None)
def test_a_home_or_zarn_folder_another_account_could_change_is_refused(make, says, user1,
                                                                       installed, tmp_path):
    (tmp_path / "elsewhere").mkdir()
    home, watched = make(tmp_path, user1)
    before = tree(watched)
    report = tmp_path / "report"
    run = launch(home, report)
    assert run.returncode == FAILED
    line = one_line(run)
    assert line.startswith("waypost-check: refused: ") and says in line, line
    assert line.endswith("nothing was written")
    assert tree(watched) == before
    assert tree(tmp_path / "elsewhere") == []
    assert not report.exists()


@pytest.mark.parametrize("home, says", [
    ("", "HOME is empty"),
    ("relative/home", "HOME (relative/home) is not an absolute path"),
    ("{tmp}/no/such/home", "HOME {tmp}/no/such/home: No such file or directory"),
], ids=["empty", "relative", "missing"])
def test_an_empty_relative_or_missing_home_is_refused(home, says, installed, tmp_path):
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    root_zarn = Path("/.zarn")  # where an empty HOME would lead
    before = root_zarn.exists() and tree(root_zarn)
    run = launch(home.format(tmp=tmp_path), tmp_path / "report", cwd=cwd)
    assert run.returncode == FAILED
    assert says.format(tmp=tmp_path) in one_line(run)
    assert tree(tmp_path) == ["cwd"]
    assert (root_zarn.exists() and tree(root_zarn)) == before


def test_zarn_is_made_private_whatever_the_umask(installed, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    run = subprocess.run(["sh", "-c", 'umask 000; exec "$@"', "sh",
                          *command(tmp_path / "report")],
                         env=launcher_env(home), capture_output=True, text=True, timeout=600)
    assert run.returncode == CLEAN, run.stderr
    for folder in (home / ".zarn", home / ".zarn" / "Waypost"):
        assert stat.S_IMODE(folder.stat().st_mode) == 0o700, folder
    assert stat.S_IMODE((tmp_path / "report").stat().st_mode) == 0o755


# --- the report folder between the start and the report ----------------------------------------

@pytest.mark.parametrize("fifo", [False, True], ids=["folder", "folder with a FIFO"])
def test_a_report_folder_made_by_another_account_during_the_run(fifo, user1, installed, tmp_path):
    """The report folder did not exist at the start; user1 makes it (with a FIFO in place of the
    spreadsheet) while the check runs. The report is refused in one line, nothing is written into
    user1's folder, and the finished database is in place all the same."""
    home = tmp_path / "home"
    home.mkdir()
    shared = Path("/tmp") / f"waypost-report-{user1.name}"

    def make():
        user1.run("mkdir", "-m", "0755", str(shared))
        if fifo:
            user1.run("mkfifo", str(shared / "report.xlsx"))

    try:
        line = run_refused_at_the_report(home, shared, make)
        assert f"refused: the report folder {shared} belongs to another account" in line
        assert sorted(os.listdir(shared)) == (["report.xlsx"] if fifo else [])
    finally:
        subprocess.run(["rm", "-rf", str(shared)])


def run_refused_at_the_report(home, report, act):
    """Runs the check with `act()` (user1 acting) while the run is held still, past its start and
    far from its report; the run must end refusing the report in one line, which is returned, with
    its finished database in place."""
    proc = subprocess.Popen(command(report), env=launcher_env(home), cwd="/",
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_for(home / ".zarn" / "Waypost" / "collect_information.db.unfinished", proc)
        proc.send_signal(signal.SIGSTOP)
        act()
        proc.send_signal(signal.SIGCONT)
        out, err = proc.communicate(timeout=300)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == FAILED, err
    line = one_line(subprocess.CompletedProcess([], proc.returncode, out, err))
    assert "no report was written" in line and "is complete" in line
    database = home / ".zarn" / "Waypost" / "collect_information.db"
    with sqlite3.connect(database) as con:
        assert con.execute("SELECT count(*) FROM DEBINFO").fetchone()[0] == 1
    assert not list(database.parent.glob("*.unfinished*"))
    return line


# --- the way to the report folder ----------------------------------------------------------------

@pytest.fixture
def secret(tmp_path):
    """A folder of root's that another account would like root to write into."""
    folder = tmp_path / "secret"
    folder.mkdir(mode=0o700)
    return folder


@pytest.fixture
def in_tmp(user1):
    """A name under /tmp of this test's own, removed afterwards whatever stands there."""
    path = Path("/tmp") / f"waypost-fx-way-{user1.name}-{os.getpid()}"
    yield path
    subprocess.run(["rm", "-rf", str(path)])


def link_in_user1s_home(user1, secret, tmp_path, in_tmp):
    user1.run("ln", "-s", str(secret), str(user1.home / "reports"))
    return user1.home / "reports" / "waypost", user1.home, "a folder of another account's"


def folder_in_user1s_home(user1, secret, tmp_path, in_tmp):
    user1.run("mkdir", str(user1.home / "out"))
    return user1.home / "out" / "waypost", user1.home, "a folder of another account's"


def user1s_link_in_tmp(user1, secret, tmp_path, in_tmp):
    user1.run("ln", "-s", str(secret), str(in_tmp))
    return in_tmp / "waypost", in_tmp, "a link of another account's"


def folder_user1s_group_can_write(user1, secret, tmp_path, in_tmp):
    folder = tmp_path / "shared"
    folder.mkdir()
    os.chown(folder, 0, user1.gid)
    os.chmod(folder, 0o775)
    return folder / "waypost", folder, "a folder others can write (mode 0775)"


@pytest.mark.parametrize("make", [link_in_user1s_home, folder_in_user1s_home, user1s_link_in_tmp,
                                  folder_user1s_group_can_write], ids=lambda f: f.__name__)
def test_a_report_path_another_account_could_redirect_is_refused(make, user1, secret, in_tmp,
                                                                 installed, tmp_path):
    """A link of user1's on the way to the report folder, or a folder above it that user1 owns or
    can write, is refused in one line at the start: nothing is written there or where it leads."""
    home = tmp_path / "home"
    home.mkdir()
    report, entry, says = make(user1, secret, tmp_path, in_tmp)
    run = launch(home, report)
    assert run.returncode == FAILED, run.stdout
    line = one_line(run)
    said = f"waypost-check: refused: {entry}, on the way to {report}, is {says}"
    assert line.startswith(said), line
    assert line.endswith("; nothing was written")
    assert tree(secret) == []
    assert not (home / ".zarn").exists()
    made_by_root = [os.path.join(d, n) for d, dirs, files in os.walk(user1.home)
                    for n in dirs + files if os.lstat(os.path.join(d, n)).st_uid == 0]
    assert made_by_root == []


def into_theirs_past_a_missing_folder(user1, in_tmp):
    theirs = in_tmp / "theirs"
    theirs.mkdir()
    os.chown(theirs, user1.uid, user1.gid)
    return in_tmp / "new" / ".." / "theirs", in_tmp / "new"


def into_a_new_folder_past_a_missing_one(user1, in_tmp):
    (in_tmp / "x").mkdir()
    return in_tmp / "x" / "nothere" / ".." / "rep2", in_tmp / "x" / "nothere"


@pytest.mark.parametrize("make", [into_theirs_past_a_missing_folder,
                                  into_a_new_folder_past_a_missing_one], ids=lambda f: f.__name__)
def test_a_report_path_with_dotdot_after_a_missing_folder_stops_at_the_start(make, user1, in_tmp,
                                                                            installed, tmp_path):
    """".." after a folder that does not exist is no such folder, as the kernel has it: one line
    at the start, nothing run, and no folder made, off the path or on it."""
    home = tmp_path / "home"
    home.mkdir()
    in_tmp.mkdir()
    os.chmod(in_tmp, 0o755)
    report, missing = make(user1, in_tmp)
    before = tree(in_tmp)
    run = launch(home, report)
    assert run.returncode == FAILED, run.stdout
    assert one_line(run) == (f"waypost-check: cannot open the report folder {report}: No such file"
                             f" or directory: {missing}; nothing was written")
    assert tree(in_tmp) == before
    assert not (home / ".zarn").exists()


def test_a_way_changed_during_the_run_is_refused_before_the_report(user1, secret, in_tmp,
                                                                   installed, tmp_path):
    """The folders above the report folder did not exist at the start; while the check runs user1
    makes the first one and puts a link to root's secret folder in it. The report is refused in one
    line, nothing lands in the secret folder, and the finished database is in place."""
    home = tmp_path / "home"
    home.mkdir()
    report = in_tmp / "sub" / "waypost"

    def make():
        user1.run("mkdir", str(in_tmp))
        user1.run("ln", "-s", str(secret), str(in_tmp / "sub"))

    line = run_refused_at_the_report(home, report, make)
    assert f"refused: {in_tmp}, on the way to {report}, is a folder of another account's" in line
    assert tree(secret) == []


@pytest.mark.parametrize("where", ["default-like", "under /tmp"])
def test_a_report_path_only_root_can_change_is_taken(where, user1, in_tmp, installed, tmp_path):
    """Root's own folders on the way (made 0755, as /var/opt/zarn/Waypost is) and a sticky /tmp."""
    home = tmp_path / "home"
    home.mkdir()
    report = tmp_path / "var" / "opt" / "zarn" / "Waypost" if where == "default-like" else in_tmp
    run = launch(home, report)
    assert run.returncode == CLEAN, run.stderr
    assert run.stdout.splitlines()[-2:] == [f"report: {report}/report.html",
                                            f"spreadsheet: {report}/report.xlsx"]
    assert sorted(os.listdir(report)) == [".report.lock", "report", "report.html", "report.xlsx"]
    made = report
    while made != tmp_path and made != Path("/tmp"):
        assert stat.S_IMODE(made.stat().st_mode) == 0o755, made
        made = made.parent


# --- Python started by the build as root --------------------------------------------------------

# Stand-ins for the build's tools: cmake starts the interpreter as CMake's Python discovery does
# (not isolated, with the environment it was given); the compiler says its version.
CMAKE = """#!/bin/sh
/usr/bin/python3 -c 'import sys' || true
if [ "$1" = --version ]; then echo "cmake version 3.25.1"; exit 0; fi
if [ "$1" = -S ]; then mkdir -p build && touch build/CMakeCache.txt; fi
"""


def test_the_build_starts_no_python_that_reads_an_inherited_home(user1, tmp_path):
    """user1's user site folder holds a .pth file that runs code when an interpreter starts; root
    builds with user1's HOME (sudo -E) and a PYTHONPATH of user1's: no interpreter reads them."""
    root = Path(__file__).resolve().parents[2]
    site = subprocess.run(["/usr/bin/python3", "-c", "import site; print(site.getusersitepackages())"],
                          env={"HOME": str(user1.home)}, capture_output=True, text=True,
                          check=True).stdout.strip()
    proof = user1.home / "proof"
    user1.run("mkdir", "-p", site, str(user1.home / "modules"))
    planted = f"import os; os.geteuid() == 0 and open({str(proof)!r}, 'a').write('root ran me\\n')\n"
    user1.write(Path(site) / "x.pth", planted)
    user1.write(user1.home / "modules" / "sitecustomize.py", planted.replace("import os; ", "import os\n"))
    checkout = tmp_path / "checkout"
    (checkout / "scripts").mkdir(parents=True)
    for name in ("build", "python-env", "target-lists"):
        (checkout / "scripts" / name).write_bytes((root / "scripts" / name).read_bytes())
    for name in ("build", "target-lists"):
        os.chmod(checkout / "scripts" / name, 0o755)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "cmake").write_text(CMAKE)
    os.chmod(bin_dir / "cmake", 0o755)
    env = {**os.environ, "HOME": str(user1.home), "PYTHONPATH": str(user1.home / "modules"),
           "PATH": f"{bin_dir}:{os.environ['PATH']}"}
    run = subprocess.run(["bash", str(checkout / "scripts" / "build")], env=env, cwd=checkout,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert not proof.exists(), proof.read_text()
