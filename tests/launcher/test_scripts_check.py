"""scripts/check, the main job's command: --help and usage errors answer at once for any account,
before anything is installed or built; a run says first that it needs root; the build's progress is
shown; a step that fails ends the run with the status of a check that could not finish."""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from fixtures.nobody import NOBODY, reachable_dir

ROOT = Path(__file__).resolve().parents[2]
USAGE, FAILED = 2, 3

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="needs root (and acts as another account)")

# Stand-ins for the steps around the launcher: each says on standard error that it ran.
INSTALL = "#!/bin/sh\necho install-deps ran >&2\nexit ${INSTALL_STATUS:-0}\n"
BUILD = "#!/bin/sh\necho \"build ran: $*\" >&2\necho '[ 50%] Building CXX object waypost/fake.cpp.o'\n" \
        "exit ${BUILD_STATUS:-0}\n"


@pytest.fixture
def tree():
    """A copy of scripts/check and the real launcher's option parser, with stand-in install and
    build steps, in a folder another account can reach."""
    with reachable_dir() as shared:
        root = Path(shared)
        (root / "scripts").mkdir(mode=0o755)
        (root / "launcher").mkdir(mode=0o755)
        for name in ("scripts/check", "scripts/python-env", "launcher/waypost-check",
                     *(f"launcher/{p.name}" for p in (ROOT / "launcher").glob("*.py"))):
            shutil.copy(ROOT / name, root / name)
        for name, text in (("scripts/install-deps", INSTALL), ("scripts/build", BUILD)):
            (root / name).write_text(text)
            os.chmod(root / name, 0o755)
        yield root


def check(tree, *args, account=(), **env):
    return subprocess.run([*account, "bash", str(tree / "scripts" / "check"), *args],
                          capture_output=True, text=True, cwd="/", timeout=60,
                          env={**os.environ, **env})


@needs_root
@pytest.mark.parametrize("account", [(), NOBODY], ids=["root", "another account"])
@pytest.mark.parametrize("args, status, says", [
    (["--help"], 0, "exit status:"),
    (["--bogus"], USAGE, "unrecognized arguments: --bogus"),
    (["--repair"], USAGE, "--repair goes with --after-upgrade"),
], ids=["help", "mistyped", "repair-alone"])
def test_help_and_usage_errors_answer_at_once(tree, account, args, status, says):
    """Nothing is installed or built first, and the answer does not depend on being root."""
    run = check(tree, *args, account=account)
    assert run.returncode == status, run.stderr
    assert says in (run.stdout if status == 0 else run.stderr)
    assert "ran" not in run.stderr
    if status == 0:
        for code in ("0", "1", "2", "3", "129", "130", "131", "141", "143"):
            assert any(line.split()[:1] == [code] for line in run.stdout.splitlines()), code


@needs_root
def test_another_account_is_told_first_that_root_is_needed(tree):
    run = check(tree, account=NOBODY)
    assert run.returncode == FAILED
    assert run.stderr.splitlines() == [
        "scripts/check: installing the dependencies and building need root; run it as root"]
    assert run.stdout == ""


@needs_root
@pytest.mark.parametrize("failing, says", [
    ({"INSTALL_STATUS": "100"}, "the dependencies could not be installed; nothing was checked"),
    ({"BUILD_STATUS": "2"}, "the build failed; nothing was checked"),
], ids=["install", "build"])
def test_a_failing_step_is_a_check_that_could_not_finish(tree, failing, says):
    run = check(tree, "--package", "x", **failing)
    assert run.returncode == FAILED
    assert run.stderr.splitlines()[-1] == f"scripts/check: {says}"


@needs_root
def test_the_build_progress_is_shown(tree):
    """What the build prints reaches the console, only the main job's targets are built, and the
    launcher gets the options."""
    (tree / "launcher" / "waypost-check").write_text(
        "import sys\nif __name__ == '__main__':\n    print('launcher ran', *sys.argv[1:])\n"
        "def parse_args(argv):\n    pass\n"
        "def checked_home():\n    pass\n")
    run = check(tree, "--package", "x")
    assert run.returncode == 0, run.stderr
    assert "[ 50%] Building CXX object waypost/fake.cpp.o" in run.stderr
    assert "build ran: main_job" in run.stderr
    assert run.stdout == "launcher ran --package x\n"


@needs_root
def test_a_home_the_check_would_refuse_is_said_before_the_build(tree):
    """Root with another account's HOME (sudo -E): one line at once, nothing installed or built."""
    with reachable_dir() as other:
        os.chown(other, 65534, 65534)
        run = check(tree, "--package", "x", HOME=other)
    assert run.returncode == FAILED
    assert run.stderr.splitlines() == [
        f"waypost-check: refused: HOME {other} belongs to another account (uid 65534); run the"
        " check with your own HOME; nothing was written"]


@needs_root
@pytest.mark.parametrize("closed, args, status", [
    ("2>&-", ["--package", "x"], 0),
    (">&-", ["--package", "x"], 0),
    ("<&- >&- 2>&-", ["--package", "x"], 0),
    ("2>&-", ["--bogus"], USAGE),
    ("2>/dev/full", ["--bogus"], USAGE),
    (">/dev/full", ["--help"], FAILED),
], ids=["stderr", "stdout", "all three", "usage error, stderr", "usage error, stderr full",
        "help, stdout full"])
def test_a_missing_standard_stream_is_as_dev_null(tree, closed, args, status):
    """Started without a standard stream (as a service manager or a cron wrapper may start it), the
    check runs as usual: what it says, the build and the launcher go to /dev/null there. A stream
    that fails is the launcher's: a usage error keeps its status, a help that cannot be written
    fails, naming the stream."""
    ran = tree / "launcher-ran"
    if status == 0:
        (tree / "launcher" / "waypost-check").write_text(
            "import os, sys\n"
            "if __name__ == '__main__':\n"
            "    print('launcher ran', flush=True)\n"
            "    print('launcher says', file=sys.stderr, flush=True)\n"
            f"    open({str(ran)!r}, 'w').write(' '.join(sys.argv[1:]))\n"
            "def parse_args(argv):\n    pass\n"
            "def checked_home():\n    pass\n")
    run = subprocess.run(["bash", "-c", f'exec bash "$0" "$@" {closed}',
                          str(tree / "scripts" / "check"), *args],
                         capture_output=True, text=True, cwd="/", timeout=60)
    assert run.returncode == status, run.stderr
    if status == 0:
        assert ran.read_text() == "--package x"
    if status == FAILED:
        assert run.stderr.splitlines() == ["waypost-check: cannot write to standard output: No space"
                                           " left on device; nothing was written"]
