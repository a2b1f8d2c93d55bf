""".ci/run under a signal: the running stage is ended, all of it, before the clone is removed, and
the run ends with 128 plus the signal's number, whatever signals its parent ignored or blocked; a
signal during the clean-up on exit neither cuts it short nor changes the status. However the run
ends (its terminal hung up, its log gone, any signal that would end it, SIGKILL), nothing of the
stage runs on and nothing stays mounted. A signal as a stage starts reaches it; one as a stage ends
leaves the stage's status or its own; SIGPIPE ends neither the run nor its wait for the stage. A
stage's status is the one it told, never a tool's around it (its first process killed, it is a
signal's); the log's reader gone changes nothing inside a stage, and what is left of its group when
its command ends on its own is given its clean-up. Shown with a repository of .ci/run, its stage
supervisor and stand-in stages (nothing is built or installed)."""
import fcntl
import hashlib
import os
import re
import select
import shutil
import signal
import subprocess
import tarfile
import termios
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="CI runs as root (its clone is 0700)")

# The test stage's stand-in, run by .ci/run in its clone: a runner that ends at once on TERM (as
# ctest does), a suite below it in its group, and a helper that left for a session of its own and
# ignores TERM. Each helper is named by the probe folder, to be found by process id from outside.
RUNNER = """\
#!/usr/bin/env bash
setsid bash -c 'trap "" TERM; exec -a "$CI_PROBE/session-helper" sleep 600' >/dev/null 2>&1 &
bash scripts/suite &
wait
"""

# The suite says where it runs, leaves a helper in its group, and when asked to stop takes a while to
# clean up (as the suites purge their fixture packages), noting whether the clone was still there
# when it was done.
SUITE = """\
#!/usr/bin/env bash
trap 'sleep 1; [ -f scripts/test ] && echo clone-there >"$CI_PROBE/ended"; exit 143' TERM
(exec -a "$CI_PROBE/group-helper" sleep 600) >/dev/null 2>&1 &
echo "$PWD" >"$CI_PROBE/started.part"
mv "$CI_PROBE/started.part" "$CI_PROBE/started"
wait
"""


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):  # gone before, or while read
        return False


def processes(matches):
    """The processes of this machine whose command line (its arguments, each ended by a NUL byte)
    `matches`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if matches(f.read()):
                    found.append(int(pid))
        except OSError:
            continue
    return found


def named(name):
    """The processes whose first argument is `name`."""
    return processes(lambda cmdline: cmdline.split(b"\0")[0] == os.fsencode(name))


def running_with(text):
    """The processes, zombies aside, whose command line holds `text`."""
    return [pid for pid in processes(lambda cmdline: os.fsencode(text) in cmdline) if alive(pid)]


def wait_for(predicate, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


def make_repo(tmp_path, files, grace=None):
    """A repository holding .ci/run, its stage supervisor and the stand-ins `files` (path -> text),
    committed; the minute a stage is given to end shortened to `grace` seconds when given."""
    repo = tmp_path / "repo"
    ci = {f".ci/{name}": (ROOT / ".ci" / name).read_text() for name in ("run", "stage")}
    if grace is not None:
        assert ci[".ci/stage"].count("\nmy $GRACE = 60;\n") == 1
        ci[".ci/stage"] = ci[".ci/stage"].replace("\nmy $GRACE = 60;\n", f"\nmy $GRACE = {grace};\n")
    for name, text in {**ci, **files}.items():
        (repo / name).parent.mkdir(parents=True, exist_ok=True)
        (repo / name).write_text(text)
        if text.startswith("#!"):
            os.chmod(repo / name, 0o755)
    git = ["git", "-C", str(repo), "-c", "user.name=ci", "-c", "user.email=ci@localhost"]
    for args in (["init", "-q"], ["add", "."], ["commit", "-q", "-m", "stand-in"]):
        subprocess.run([*git, *args], check=True, capture_output=True)
    return repo


def mounts_under(folder, pid="self"):
    """What is mounted below `folder` in the mount namespace of process `pid`."""
    with open(f"/proc/{pid}/mountinfo") as f:
        # The fifth field, with space, tab, newline and backslash written as octal escapes.
        targets = [re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), line.split()[4])
                   for line in f]
    return [t for t in targets if t.startswith(f"{folder}/")]


def mounted_anywhere(folder):
    """What is mounted below `folder` in the mount namespace of any process of this machine."""
    found = set()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            found.update(mounts_under(folder, pid))
        except OSError:
            continue
    return sorted(found)


def undo_mounts(root):
    """Unmounts what a run left below `root` here and removes it once nothing is mounted there."""
    # As .ci/run's clean-up: nothing unmounted below the root reaches the machine's /dev.
    subprocess.run(["mount", "--make-rslave", f"{root}/dev"], capture_output=True)
    for target in sorted(mounts_under(root), reverse=True):
        subprocess.run(["umount", "-l", target])
    if not mounts_under(root):
        subprocess.run(["rm", "-rf", root])


def end_run(run, console=None):
    """The run killed with its session if it still runs; what it wrote to closed."""
    if run.poll() is None:
        os.killpg(run.pid, signal.SIGKILL)
        run.wait()
    if console is not None:
        console.close()
    elif run.stdout is not None:
        run.stdout.close()


def remove_clone(clone):
    if clone is not None and clone.parent.name.startswith("waypost-ci-checkout."):
        subprocess.run(["rm", "-rf", str(clone.parent)])


def stand_ins(tmp_path, programs):
    """A folder of stand-in programs (name: script text), for the front of the run's PATH."""
    folder = tmp_path / "bin"
    folder.mkdir()
    for name, text in programs.items():
        (folder / name).write_text(text)
        os.chmod(folder / name, 0o755)
    return folder


def start_run(repo, probe, bin_folder=None, cache=None, console=None, **popen):
    """.ci/run of `repo` in a session of its own, told where its probe files go, with the stand-ins
    of `bin_folder` first on PATH (and the Debian 13 root's tarball from `cache`), writing to
    `console` when given."""
    env = {**os.environ, "CI_PROBE": str(probe)}
    if bin_folder is not None:
        env["PATH"] = f"{bin_folder}:{os.environ['PATH']}"
    if cache is not None:
        env["WAYPOST_CI_CACHE"] = str(cache)
    try:
        return subprocess.Popen([str(repo / ".ci" / "run")], start_new_session=True, env=env,
                                **(console.start if console else {}), **popen)
    finally:
        if console:
            console.started()


def ignoring(sig):
    """A parent that ignores `sig` in what it starts (as nohup does SIGHUP)."""
    def set_up():
        signal.signal(sig, signal.SIG_IGN)
    return set_up


def blocking(sig):
    """A parent that blocks `sig` in what it starts."""
    def set_up():
        signal.pthread_sigmask(signal.SIG_BLOCK, {sig})
    return set_up


# Started by a parent that ignores or blocks SIGTERM, the run still takes the signal at once, and
# its stage takes the TERM it is sent.
@pytest.mark.parametrize("parent, sig, status", [
    (None, signal.SIGTERM, 143), (None, signal.SIGINT, 130), (None, signal.SIGHUP, 129),
    (ignoring(signal.SIGTERM), signal.SIGTERM, 143), (ignoring(signal.SIGTERM), signal.SIGINT, 130),
    (blocking(signal.SIGTERM), signal.SIGTERM, 143), (blocking(signal.SIGTERM), signal.SIGINT, 130),
], ids=["TERM", "INT", "HUP", "TERM, the parent ignoring it", "INT, the parent ignoring TERM",
        "TERM, the parent blocking it", "INT, the parent blocking TERM"])
def test_a_signal_ends_all_of_the_stage_before_the_clone_is_removed(tmp_path, parent, sig, status):
    repo = make_repo(tmp_path, {"scripts/test": RUNNER, "scripts/suite": SUITE})
    probe = tmp_path / "probe"
    probe.mkdir()
    run = start_run(repo, probe, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                    preexec_fn=parent)
    clone = None
    helpers = {}
    try:
        assert wait_for((probe / "started").exists, 60), "the stand-in stage did not start"
        clone = Path((probe / "started").read_text().strip())
        for name in ("group-helper", "session-helper"):
            assert wait_for(lambda: named(probe / name), 10), f"no {name}"
            helpers[name] = named(probe / name)
        run.send_signal(sig)
        # Well within the minute a stage is given to end.
        out, _ = run.communicate(timeout=30)
        assert run.returncode == status, out
        # The suite cleaned up in the clone though its runner had ended at once, then the clone was
        # removed; nothing of the stage runs on, in its group or in a session of its own.
        assert (probe / "ended").read_text() == "clone-there\n", out
        assert not clone.exists()
        assert {name: [p for p in pids if alive(p)] for name, pids in helpers.items()} == {
            "group-helper": [], "session-helper": []}
        assert f"ci: {sig.name}: ending the running stage" in out
    finally:
        end_run(run)
        for pid in (p for pids in helpers.values() for p in pids):
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
        remove_clone(clone)


def said(out, lines):
    """Whether `out` has lines beginning with each of `lines`, in that order."""
    remaining = iter(out.splitlines())
    return all(any(line.startswith(text) for line in remaining) for text in lines)


def console_says(console, text, seconds):
    return wait_for(lambda: text in console.read(), seconds)


# Stands in for setpriv, the stage's first process, to hold the stage's start back until the test's
# word: meanwhile the stage has no trap of its own yet (as the namespace's first process before it
# has set one). It notes a TERM that comes then, which the stage would miss.
SETPRIV = """\
#!/usr/bin/env bash
trap 'echo >"$CI_PROBE/term-before-start"' TERM
echo "$PWD" >"$CI_PROBE/starting"
until [ -e "$CI_PROBE/go" ]; do sleep 0.1; done
exec {setpriv} "$@"
"""

# The test stage's stand-in for a start: a while passes before it sets its trap, then it notes that
# it has.
STALLING_STAGE = """\
#!/usr/bin/env bash
sleep 10
trap 'exit 143' TERM
echo >"$CI_PROBE/trap-set"
(exec -a "$CI_PROBE/group-helper" sleep 600) &
wait
"""


def test_a_signal_as_a_stage_starts_reaches_it_at_once(tmp_path):
    """A signal that comes before the stage can take TERM is acted on once it can: the stage ends at
    its start, not a minute later with a kill."""
    repo = make_repo(tmp_path, {"scripts/test": STALLING_STAGE})
    probe = tmp_path / "probe"
    probe.mkdir()
    bin_folder = stand_ins(tmp_path, {"setpriv": SETPRIV.format(setpriv=shutil.which("setpriv"))})
    console = Console(terminal=False)
    run = start_run(repo, probe, bin_folder, console=console)
    clone = None
    try:
        assert wait_for((probe / "starting").exists, 60), console.read()
        clone = Path((probe / "starting").read_text().strip())
        run.send_signal(signal.SIGTERM)
        assert console_says(console, "ci: SIGTERM: ending the running stage", 10), console.read()
        time.sleep(0.5)
        (probe / "go").touch()
        # Well within the minute the stage is given to end.
        run.wait(timeout=30)
        out = console.read()
        assert run.returncode == 143, out
        # TERM came once the stage could take it, and reached the stage in its first moment.
        assert not (probe / "term-before-start").exists(), out
        assert not (probe / "trap-set").exists(), out
        assert "did not end within a minute" not in out
        assert not clone.exists()
    finally:
        end_run(run, console)
        for pid in named(probe / "group-helper"):
            os.kill(pid, signal.SIGKILL)
        remove_clone(clone)


# The test stage's stand-in for a stage that ends by itself, on the test's word, with a status of
# its own.
ENDS_ON_WORD = """\
#!/usr/bin/env bash
echo "$PWD" >"$CI_PROBE/started"
until [ -e "$CI_PROBE/go" ]; do sleep 0.1; done
exit 5
"""


def test_sigpipe_neither_ends_the_run_nor_its_wait_for_the_stage(tmp_path):
    """SIGPIPE sent to the run while it waits for a stage: the run goes on waiting, and its status is
    the stage's own."""
    repo = make_repo(tmp_path, {"scripts/test": ENDS_ON_WORD})
    probe = tmp_path / "probe"
    probe.mkdir()
    run = start_run(repo, probe, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    clone = None
    try:
        assert wait_for((probe / "started").exists, 60), "the stand-in stage did not start"
        clone = Path((probe / "started").read_text().strip())
        for _ in range(2):
            run.send_signal(signal.SIGPIPE)
            time.sleep(0.5)
        assert run.poll() is None, run.communicate(timeout=30)[0]
        (probe / "go").touch()
        out, _ = run.communicate(timeout=30)
        assert run.returncode == 5, out
        assert "ending the running stage" not in out
        assert not clone.exists()
    finally:
        end_run(run)
        remove_clone(clone)


# The test stage's stand-in for a stage that ends at once with a status of its own, having said
# where it runs on the descriptor the test passes down as {fd}.
ENDS_AT_ONCE = """\
#!/usr/bin/env bash
echo "$PWD" >&{fd}
exit 7
"""
TRIES = 150


@pytest.mark.parametrize("sig, statuses", [
    (signal.SIGPIPE, {7}), (signal.SIGTERM, {7, 128 + signal.SIGTERM}),
], ids=["SIGPIPE", "SIGTERM"])
def test_a_signal_as_a_stage_ends_leaves_its_status_or_the_signals(tmp_path, sig, statuses):
    """A signal 0.1 to 30 ms after the stage's last step, tried many times: each run ends at once
    with the stage's own status or, once a signal that ends the run has come, 128 plus its number;
    never a hang, never the shell's own 2, and the clone is removed."""
    read_end, write_end = os.pipe()
    try:
        repo = make_repo(tmp_path, {"scripts/test": ENDS_AT_ONCE.format(fd=write_end)})
        probe = tmp_path / "probe"
        probe.mkdir()
        for attempt in range(TRIES):
            # Each try a few per cent later than the one before: as many tries fall in the moment
            # the stage's end is taken, however long that takes on this machine.
            delay = 0.0001 * 300 ** (attempt / (TRIES - 1))
            run = start_run(repo, probe, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, pass_fds=[write_end])
            clone = None
            try:
                assert select.select([read_end], [], [], 60)[0], run.communicate(timeout=30)[0]
                clone = Path(os.read(read_end, 4096).decode().strip())
                time.sleep(delay)
                run.send_signal(sig)
                try:
                    out, _ = run.communicate(timeout=10)
                except subprocess.TimeoutExpired:
                    pytest.fail(f"try {attempt} ({delay * 1000:.1f} ms): the run still runs 10 s "
                                f"after {sig.name}")
                assert run.returncode in statuses, (attempt, delay, out)
                assert not clone.exists(), (attempt, delay, out)
            finally:
                end_run(run)
                remove_clone(clone)
    finally:
        os.close(read_end)
        os.close(write_end)


# A whole run with stand-ins: the Debian 13 root is a tarball holding this machine's bash and env
# (with the libraries they load), sleep and setsid, and stand-ins for the few programs the stages
# call there; the Debian 12 stages and the check are stand-ins in the clone. The GoogleTest stage's
# ctest runs build/ctest-stand-in of the clone.
TARGET = "trixie"
MIRROR = "http://mirror.invalid/debian"
PACKAGES = ["stand-in"]
FULL_RUN = {
    "scripts/test": '#!/usr/bin/env bash\necho "$PWD" >"$CI_PROBE/clone"\n',
    "scripts/check": "#!/usr/bin/env bash\nexit 0\n",
    "scripts/build": "#!/usr/bin/env bash\nexit 0\n",
    "scripts/target-lists": f"#!/usr/bin/env bash\necho {MIRROR}\n",
    "scripts/install-deps": f"#!/usr/bin/env bash\necho {PACKAGES[0]}\n",
}
IN_ROOT = {
    "usr/bin/python3": "#!/usr/bin/env bash\necho 'Python (stand-in)'\n",
    "usr/bin/nproc": "#!/usr/bin/env bash\necho 1\n",
    "usr/bin/ctest": "#!/usr/bin/env bash\nexec bash ctest-stand-in\n",
}

def full_run_stand_ins(tmp_path, setpriv=None):
    """The stand-ins of a whole run: mmdebstrap, which fails (the root comes from the cache), and,
    when given, setpriv from the text `setpriv`, which runs the real one as {setpriv}."""
    programs = {"mmdebstrap": "#!/usr/bin/env bash\nexit 1\n"}
    if setpriv:
        programs["setpriv"] = setpriv.format(setpriv=shutil.which("setpriv"))
    return stand_ins(tmp_path, programs)


# Stands in for umount in .ci/run's clean-up: its first call notes where it unmounts and waits for
# the test's word (the signal sent meanwhile) before it goes on.
UMOUNT = """\
#!/usr/bin/env bash
if [ ! -e "$CI_PROBE/umounting" ]; then
    echo "$1" >"$CI_PROBE/umounting"
    for ((i = 0; i < 300; i++)); do
        [ -e "$CI_PROBE/go" ] && break
        sleep 0.1
    done
fi
exec {umount} "$@"
"""


@pytest.fixture(scope="module")
def bind_mounts(tmp_path_factory):
    """Skips unless this account can make real bind mounts here (as .ci/run does)."""
    folder = tmp_path_factory.mktemp("bind")
    (folder / "a").mkdir()
    (folder / "b").mkdir()
    made = subprocess.run(["mount", "--bind", str(folder / "a"), str(folder / "b")],
                          capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip(f"no bind mount can be made here: {made.stderr.strip()}")
    subprocess.run(["umount", str(folder / "b")], check=True)


@pytest.fixture(scope="module")
def root_tarball(tmp_path_factory):
    """The cache folder holding the stand-in Debian 13 root, under the name .ci/run looks for."""
    cache = tmp_path_factory.mktemp("cache")
    key = hashlib.sha256("".join(f"{line}\n" for line in [TARGET, MIRROR, *PACKAGES])
                         .encode()).hexdigest()[:16]
    in_root = tmp_path_factory.mktemp("in-root")
    with tarfile.open(cache / f"{TARGET}-{key}.tar", "w", dereference=True) as tar:
        for folder in ("proc", "dev", "tmp"):
            info = tarfile.TarInfo(folder)
            info.type, info.mode = tarfile.DIRTYPE, 0o755
            tar.addfile(info)
        programs = {"usr/bin/bash": shutil.which("bash"), "usr/bin/env": "/usr/bin/env",
                    "usr/bin/sleep": shutil.which("sleep"), "usr/bin/setsid": shutil.which("setsid")}
        loaded = subprocess.run(["ldd", *programs.values()], capture_output=True, text=True,
                                check=True).stdout
        for path in re.findall(r"(/\S+) \(0x", loaded):
            programs[path.lstrip("/")] = path
        for name, path in programs.items():
            tar.add(path, arcname=name)
        for name, text in IN_ROOT.items():
            (in_root / name.replace("/", "_")).write_text(text)
            os.chmod(in_root / name.replace("/", "_"), 0o755)
            tar.add(in_root / name.replace("/", "_"), arcname=name)
    return cache


@pytest.mark.parametrize("sig, ctest, status", [
    (signal.SIGTERM, 0, 0), (signal.SIGINT, 8, 8),
], ids=["normal end", "failed stage"])
def test_a_signal_during_the_clean_up_neither_cuts_it_short_nor_changes_the_status(
        tmp_path, bind_mounts, root_tarball, sig, ctest, status):
    repo = make_repo(tmp_path, {**FULL_RUN, "build/ctest-stand-in": f"exit {ctest}\n"})
    probe = tmp_path / "probe"
    probe.mkdir()
    bin_folder = stand_ins(tmp_path, {"umount": UMOUNT.format(umount=shutil.which("umount")),
                                      "mmdebstrap": "#!/usr/bin/env bash\nexit 1\n"})
    run = start_run(repo, probe, bin_folder, cache=root_tarball, stdout=subprocess.PIPE,
                    stderr=subprocess.STDOUT, text=True)
    root = clone = None
    try:
        assert wait_for((probe / "umounting").exists, 120), run.communicate(timeout=60)[0]
        clone = Path((probe / "clone").read_text().strip())
        root = re.match(r"(/var/tmp/waypost-ci-trixie\.[^/]+)/",
                        (probe / "umounting").read_text()).group(1)
        assert mounts_under(root, run.pid), "the stand-in root has nothing mounted"
        run.send_signal(sig)
        (probe / "go").touch()
        out, _ = run.communicate(timeout=60)
        assert run.returncode == status, out
        assert mounted_anywhere(root) == [], out
        assert not os.path.exists(root), out
        assert not clone.exists(), out
    finally:
        end_run(run)
        if root is not None:
            undo_mounts(root)
        remove_clone(clone)


# Stands in for setpriv, the stage's first program: it fails, as a tool would, for the first phase's
# check.
FAILING_SETPRIV = """\
#!/usr/bin/env bash
case " $* " in
*" scripts/check --no-third-party "*) echo "setpriv: stand-in failure" >&2; exit 1 ;;
esac
exec {setpriv} "$@"
"""


# The first phase's check, the second (in the Debian 13 root) finding nothing: it reports findings,
# or it hangs, named by the probe folder, until the namespace's first process above it is killed, or
# its stage cannot start.
@pytest.mark.parametrize("check, setpriv, killed, status, says", [
    ("exit 1", None, False, 0, ["ci: the check finished with exit status 1"]),
    ('exec -a "$CI_PROBE/check" sleep 600', None, True, 1,
     ["ci: the stage was killed before it told its status",
      "ci: the check did not finish (exit status 137)"]),
    ("exit 0", FAILING_SETPRIV, False, 1,
     ["setpriv: stand-in failure", "ci: the stage could not start",
      "ci: the check did not finish (exit status 127)"]),
], ids=["findings reported", "the stage's first process killed", "the stage could not start"])
def test_the_check_stages_status_is_its_own(
        tmp_path, bind_mounts, root_tarball, check, setpriv, killed, status, says):
    """Killed with SIGKILL, the stage's first process leaves unshare failing with 1, the status of a
    check that reported findings; the stage's status is 128 plus SIGKILL's number all the same, said
    to be a kill, and the run fails. A stage that cannot start is said so, after the failing tool's
    own words, and fails the run: its tool's status (1) is not taken for the check's findings."""
    repo = make_repo(tmp_path, {
        **FULL_RUN, "build/ctest-stand-in": "exit 0\n",
        "scripts/check": f'#!/usr/bin/env bash\n[ "$1" != --after-upgrade ] || exit 0\n{check}\n'})
    probe = tmp_path / "probe"
    probe.mkdir()
    bin_folder = full_run_stand_ins(tmp_path, setpriv)
    run = start_run(repo, probe, bin_folder, cache=root_tarball, stdout=subprocess.PIPE,
                    stderr=subprocess.STDOUT, text=True)
    clone = None
    try:
        if killed:
            assert wait_for(lambda: named(probe / "check"), 60), run.communicate(timeout=30)[0]
            with open(f"/proc/{named(probe / 'check')[0]}/status") as f:
                first = int(re.search(r"^PPid:\s*(\d+)", f.read(), re.M).group(1))
            with open(f"/proc/{first}/status") as f:
                assert re.search(r"^NSpid:.*\s1$", f.read(), re.M), "not the namespace's first"
            os.kill(first, signal.SIGKILL)
        out, _ = run.communicate(timeout=60)
        clone = Path((probe / "clone").read_text().strip())
        assert run.returncode == status, out
        assert said(out, says), out
        assert not clone.exists(), out
    finally:
        end_run(run)
        for pid in named(probe / "check"):
            os.kill(pid, signal.SIGKILL)
        remove_clone(clone)


# Stands in for a program the run starts outside any stage (`program` below), to hold it back, when
# `hold` says, until the test's word, which comes once the log's reader is gone; then `then`.
HOLD = """\
#!/usr/bin/env bash
if {hold}; then
    echo >"$CI_PROBE/holding"
    until [ -e "$CI_PROBE/go" ]; do sleep 0.1; done
fi
{then}
"""


@pytest.mark.parametrize("program, hold, then", [
    # The Debian 13 root's version lines, written by the root's programs below chroot.
    ("chroot", "[[ ${@: -1} == *PRETTY_NAME* ]]", 'exec {chroot} "$@"'),
    # The install of mmdebstrap where it is missing (dpkg writes as it goes).
    ("apt-get", "true", 'echo "Setting up mmdebstrap (stand-in) ..."'),
], ids=["the Debian 13 root's versions", "mmdebstrap installed"])
def test_the_log_gone_as_the_run_prints_does_not_end_it(
        tmp_path, bind_mounts, root_tarball, program, hold, then):
    programs = {program: HOLD.format(hold=hold, then=then.format(chroot=shutil.which("chroot")))}
    if program == "apt-get":
        if shutil.which("mmdebstrap"):
            pytest.skip("mmdebstrap is installed here: the run does not install it")
    else:
        programs["mmdebstrap"] = "#!/usr/bin/env bash\nexit 1\n"
    repo = make_repo(tmp_path, {**FULL_RUN, "build/ctest-stand-in": "exit 0\n"})
    probe = tmp_path / "probe"
    probe.mkdir()
    bin_folder = stand_ins(tmp_path, programs)
    console = Console(terminal=False)
    run = start_run(repo, probe, bin_folder, cache=root_tarball, console=console)
    clone = None
    try:
        assert wait_for((probe / "holding").exists, 120), console.read()
        clone = Path((probe / "clone").read_text().strip())
        console.close()
        (probe / "go").touch()
        # Every stage ran and passed.
        assert run.wait(timeout=60) == 0
        assert not clone.exists()
    finally:
        end_run(run, console)
        remove_clone(clone)


# The GoogleTest stage's stand-in for the endings below, run in the Debian 13 root (where the test's
# probe folder cannot be reached): as RUNNER and SUITE, a runner that ends at once on TERM, a suite
# below it that takes a while to clean up, and the two helpers, named by the probe folder. The suite
# writes to the log the test passes down as descriptor {log}: that it started, and, when it is done
# cleaning up, whether the clone (bind-mounted at $SRC) and the root were still there. The runner
# prints a line and ends on its own, the suite still running, on the test's word (`go` in the
# clone's build folder, its working folder).
ROOT_RUNNER = """\
setsid bash -c 'trap "" TERM; exec -a "{probe}/session-helper" sleep 600' >/dev/null 2>&1 &
bash ctest-suite &
until [ -e go ]; do sleep 0.1; done
echo "ctest: a test passed"
"""
ROOT_SUITE = """\
trap 'sleep 1; [ -f "$SRC/scripts/test" ] && [ -x /usr/bin/env ] && echo clone-and-root-there >&{log}
      exit 143' TERM
(exec -a "{probe}/group-helper" sleep 600) >/dev/null 2>&1 &
echo started >&{log}
wait
"""


def hang_up(run, console, clone):
    console.close()


def interrupt_with_log_gone(run, console, clone):
    """Ctrl-C on `.ci/run 2>&1 | tee log`, tee gone first."""
    console.close()
    os.killpg(run.pid, signal.SIGINT)


def log_gone_as_a_suite_runs(run, console, clone):
    """`.ci/run 2>&1 | tee log`, tee gone; then the runner prints a line and ends on its own while
    the suite below it still runs."""
    console.close()
    (clone / "build" / "go").touch()


def send(sig):
    def send_signal(run, console, clone):
        run.send_signal(sig)
    return send_signal


def pipe_then(sig):
    """SIGPIPE, which the run takes while it waits for the stage, then `sig`."""
    def send_signals(run, console, clone):
        run.send_signal(signal.SIGPIPE)
        time.sleep(1)
        run.send_signal(sig)
    return send_signals


class Console:
    """The run's standard output and error: a pipe, or a terminal (a pty whose controlling process
    the run is). Read as the run goes, so that it never waits to write; closing it hangs the
    terminal up, or leaves the pipe without a reader."""

    def __init__(self, terminal):
        self.text = b""
        if terminal:
            self.fd, child_end = os.openpty()

            def controlling_terminal():
                fcntl.ioctl(0, termios.TIOCSCTTY, 0)
            self.start = {"stdin": child_end, "stdout": child_end, "stderr": child_end,
                          "preexec_fn": controlling_terminal}
        else:
            self.fd, child_end = os.pipe()
            self.start = {"stdout": child_end, "stderr": child_end}
        self.child_end = child_end
        os.set_blocking(self.fd, False)

    def started(self):
        os.close(self.child_end)

    def read(self):
        while self.fd is not None:
            try:
                chunk = os.read(self.fd, 65536)
            except BlockingIOError:
                break
            except OSError:  # EIO: a terminal whose run has ended
                break
            if not chunk:
                break
            self.text += chunk
        return self.text.decode(errors="replace")

    def close(self):
        self.read()
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


# A fault's signal (SIGSEGV) is left to bash, which takes the same way out and then ends the run by
# the signal; every other signal that would end the run is trapped, and the run ends with 128 plus
# its number. After SIGKILL the stage is ended all the same, but nothing is left to remove the
# folders. The log's reader gone changes nothing inside the stage: its runner prints on and, ending
# on its own, leaves the suite still running its TERM and minute to clean up; the run passes.
@pytest.mark.parametrize("terminal, end, status, removes", [
    (True, hang_up, 128 + signal.SIGHUP, True),
    (False, interrupt_with_log_gone, 128 + signal.SIGINT, True),
    (False, log_gone_as_a_suite_runs, 0, True),
    (False, send(signal.SIGKILL), -signal.SIGKILL, False),
    (False, send(signal.SIGSEGV), -signal.SIGSEGV, True),
    (False, send(signal.SIGQUIT), 128 + signal.SIGQUIT, True),
    (False, send(signal.SIGUSR1), 128 + signal.SIGUSR1, True),
    (False, send(signal.SIGPWR), 128 + signal.SIGPWR, True),
    (False, send(signal.SIGRTMIN + 2), 128 + signal.SIGRTMIN + 2, True),
    (False, pipe_then(signal.SIGTERM), 128 + signal.SIGTERM, True),
], ids=["terminal hung up", "Ctrl-C with the log gone", "the log gone as a suite runs", "SIGKILL",
        "a fault's signal",
        "Ctrl-\\ (SIGQUIT)", "SIGUSR1", "SIGPWR", "a realtime signal", "SIGPIPE, then SIGTERM"])
def test_however_the_run_ends_its_stage_ends_first_and_nothing_stays_mounted(
        tmp_path, bind_mounts, root_tarball, terminal, end, status, removes):
    probe = tmp_path / "probe"
    probe.mkdir()
    log_fd = os.open(probe / "log", os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    repo = make_repo(tmp_path, {
        **FULL_RUN,
        "build/ctest-stand-in": ROOT_RUNNER.format(probe=probe),
        "build/ctest-suite": ROOT_SUITE.format(probe=probe, log=log_fd)})
    bin_folder = stand_ins(tmp_path, {"mmdebstrap": "#!/usr/bin/env bash\nexit 1\n"})
    console = Console(terminal)
    try:
        run = start_run(repo, probe, bin_folder, cache=root_tarball, console=console,
                        pass_fds=[log_fd])
    finally:
        os.close(log_fd)
    root = clone = None
    helpers = {}
    try:
        def started():
            console.read()
            return "started" in (probe / "log").read_text()
        assert wait_for(started, 120), console.read()
        clone = Path((probe / "clone").read_text().strip())
        for name in ("group-helper", "session-helper"):
            assert wait_for(lambda: named(probe / name), 10), f"no {name}"
            helpers[name] = named(probe / name)
        # The root is the folder the clone is bind-mounted below.
        root = next(t[:-len(str(clone))] for t in mounts_under("/var/tmp", run.pid)
                    if t.endswith(str(clone)) and "/waypost-ci-trixie." in t)
        assert {"proc", "dev"} <= {t[len(root) + 1:] for t in mounts_under(root, run.pid)}

        end(run, console, clone)
        run.wait(timeout=60)
        out = console.read()
        assert run.returncode == status, out

        def stage_running():
            return [p for pids in helpers.values() for p in pids if alive(p)]
        assert wait_for(lambda: not stage_running() and not mounted_anywhere(root), 10), (
            stage_running(), mounted_anywhere(root), out)
        # The suite cleaned up while the clone and the root were there (after SIGKILL too, asked by
        # its supervisor once the run was gone), then both were removed.
        assert (probe / "log").read_text() == "started\nclone-and-root-there\n", out
        if removes:
            assert not clone.exists(), out
            assert not os.path.exists(root), out
    finally:
        end_run(run, console)
        for pid in (p for pids in helpers.values() for p in pids):
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
        if root is not None:
            undo_mounts(root)
        remove_clone(clone)


# The minute a stage is given to end, shortened for the table below.
GRACE = 3

# The test stage's stand-ins past whose minute the stage is killed: a command that passes and leaves
# a helper of its group that ignores TERM, as a harness's background helper may (the command ends
# once the helper has become sleep, ignoring TERM), and a command that ignores TERM itself. Each
# process named by the probe folder.
DEAF_HELPER = """\
#!/usr/bin/env bash
echo "$PWD" >"$CI_PROBE/clone"
(trap '' TERM; exec -a "$CI_PROBE/deaf" sleep 3000) &
until read -r -d '' first 2>/dev/null </proc/$!/cmdline && [ "$first" = "$CI_PROBE/deaf" ]; do
    sleep 0.1
done
exit 0
"""
DEAF_COMMAND = """\
#!/usr/bin/env bash
echo "$PWD" >"$CI_PROBE/clone"
trap '' TERM
exec -a "$CI_PROBE/deaf" sleep 3000
"""


def deaf_started(probe):
    return bool(named(probe / "deaf"))


# Past its minute the stage is killed and the run goes on, or ends with its signal's status: a
# command that ended with a helper of its group still running, a stage asked to end whose command
# ignores TERM (the run's supervisor asking, or its pipe's end after SIGKILL to the run alone), a
# stage asked to end that never started. The test's signal is sent once the stage's stand-in runs,
# or, where the stage never starts, once setpriv is held back.
@pytest.mark.parametrize("stage, setpriv, sig, status, says", [
    (DEAF_HELPER, None, None, 0,
     ["ci: the stage did not end within a minute; killing it",
      "ci: the check finished with exit status 0", "ci: all stages passed"]),
    (DEAF_COMMAND, None, signal.SIGTERM, 143,
     ["ci: SIGTERM: ending the running stage", "ci: the stage did not end within a minute; killing it"]),
    (DEAF_COMMAND, None, signal.SIGKILL, -signal.SIGKILL, []),
    (FULL_RUN["scripts/test"], SETPRIV, signal.SIGTERM, 143,
     ["ci: SIGTERM: ending the running stage",
      "ci: the stage did not start within a minute; killing it"]),
], ids=["the command passes, a helper of its group deaf to TERM", "SIGTERM, the command deaf to it",
        "SIGKILL to the run alone, the command deaf to TERM", "SIGTERM, the stage never started"])
def test_past_its_minute_the_stage_is_killed(
        tmp_path, bind_mounts, root_tarball, stage, setpriv, sig, status, says):
    repo = make_repo(tmp_path, {**FULL_RUN, "build/ctest-stand-in": "exit 0\n",
                                "scripts/test": stage}, grace=GRACE)
    probe = tmp_path / "probe"
    probe.mkdir()
    bin_folder = full_run_stand_ins(tmp_path, setpriv)
    supervisor = str(repo / ".ci" / "stage")
    console = Console(terminal=False)
    run = start_run(repo, probe, bin_folder, cache=root_tarball, console=console)
    clone = None
    try:
        if setpriv:
            assert wait_for((probe / "starting").exists, 60), console.read()
            clone = Path((probe / "starting").read_text().strip())
        else:
            assert wait_for(lambda: deaf_started(probe), 60), console.read()
            clone = Path((probe / "clone").read_text().strip())
        asked = time.monotonic()
        if sig is not None:
            run.send_signal(sig)
        run.wait(timeout=GRACE + 60)
        out = console.read()
        assert run.returncode == status, out
        # Given its minute first, then killed, all of it, and its supervisor gone.
        assert wait_for(lambda: not named(probe / "deaf") and not running_with(supervisor)
                        and not running_with(bin_folder / "setpriv"), GRACE + 30), (
            named(probe / "deaf"), running_with(supervisor), out)
        assert time.monotonic() - asked >= GRACE, out
        assert said(out, says), out
        assert "Terminated" not in out
        if sig != signal.SIGKILL:
            assert not clone.exists(), out
    finally:
        end_run(run, console)
        for pid in named(probe / "deaf") + running_with(bin_folder / "setpriv"):
            os.kill(pid, signal.SIGKILL)
        remove_clone(clone)
