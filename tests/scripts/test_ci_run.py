""".ci/run under a signal: the running stage's process group is ended and waited for before the
clone is removed, and the run ends with 128 plus the signal's number. Shown with a repository of
.ci/run and a stand-in test stage (nothing is built, installed or mounted)."""
import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="CI runs as root (its clone is 0700)")

# The test stage's stand-in, run by .ci/run in its clone: it says where it runs, leaves a helper in
# its group, and when asked to stop takes a while to clean up (as the suites purge their fixture
# packages), noting whether the clone was still there when it was done.
STAGE = """\
#!/usr/bin/env bash
trap 'sleep 1; [ -f scripts/test ] && echo clone-there >"$CI_PROBE/ended"; exit 143' TERM
sleep 600 &
echo "$PWD $!" >"$CI_PROBE/started.part"
mv "$CI_PROBE/started.part" "$CI_PROBE/started"
wait
"""


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def wait_for(predicate, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


@pytest.fixture
def repo(tmp_path):
    """A repository holding .ci/run and the stand-in stage, committed."""
    repo = tmp_path / "repo"
    (repo / ".ci").mkdir(parents=True)
    (repo / "scripts").mkdir()
    (repo / ".ci" / "run").write_text((ROOT / ".ci" / "run").read_text())
    (repo / "scripts" / "test").write_text(STAGE)
    for name in (".ci/run", "scripts/test"):
        os.chmod(repo / name, 0o755)
    git = ["git", "-C", str(repo), "-c", "user.name=ci", "-c", "user.email=ci@localhost"]
    for args in (["init", "-q"], ["add", "."], ["commit", "-q", "-m", "stand-in"]):
        subprocess.run([*git, *args], check=True, capture_output=True)
    return repo


@pytest.mark.parametrize("sig, status", [
    (signal.SIGTERM, 143), (signal.SIGINT, 130), (signal.SIGHUP, 129),
], ids=["TERM", "INT", "HUP"])
def test_a_signal_ends_the_stage_before_the_clone_is_removed(repo, tmp_path, sig, status):
    probe = tmp_path / "probe"
    probe.mkdir()
    run = subprocess.Popen([str(repo / ".ci" / "run")], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, start_new_session=True,
                           env={**os.environ, "CI_PROBE": str(probe)})
    clone = helper = None
    try:
        assert wait_for((probe / "started").exists, 60), "the stand-in stage did not start"
        clone, helper = (probe / "started").read_text().split()
        clone, helper = Path(clone), int(helper)
        run.send_signal(sig)
        out, _ = run.communicate(timeout=30)
        assert run.returncode == status, out
        # The stage cleaned up in the clone, then the clone was removed; nothing of it runs on.
        assert (probe / "ended").read_text() == "clone-there\n", out
        assert not clone.exists()
        assert not alive(helper)
        assert f"ci: {sig.name}: ending the running stage" in out
    finally:
        if run.poll() is None:
            os.killpg(run.pid, signal.SIGKILL)
            run.wait()
        run.stdout.close()
        if helper is not None and alive(helper):
            os.kill(helper, signal.SIGKILL)
        if clone is not None and clone.parent.name.startswith("waypost-ci-checkout."):
            subprocess.run(["rm", "-rf", str(clone.parent)])
