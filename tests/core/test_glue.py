"""The shared class builder and error mapping, and the process state every module shares, seen
from Python."""
import errno
import os
import sqlite3
import subprocess

import pytest

import _glue_probe as m


class PlainBase:
    shared = "base"

    def __init__(self, *args, **kwargs):
        self.base_args = args

    def describe(self):
        return "base"


def test_built_class_is_a_real_python_class():
    Probe = m.make_class(PlainBase)
    assert Probe.__mro__ == (Probe, PlainBase, object)
    assert Probe.__doc__ == "A probe class."
    p = Probe(5)
    assert p.value == 5
    assert p.describe() == "probe:5"
    assert p.shared == "base"
    assert Probe.twice(4) == 8 and Probe.kind() == "Probe"


def test_built_class_can_be_subclassed_and_calls_super():
    Probe = m.make_class(PlainBase)

    class Child(Probe):
        def __init__(self, value):
            super().__init__(value * 10)

        def describe(self):
            return "child+" + super().describe()

    c = Child(2)
    assert c.value == 20
    assert c.describe() == "child+probe:20"
    assert Child.kind() == "Child"


def test_class_attributes_are_shared_the_python_way():
    Probe = m.make_class(PlainBase)
    a, b = Probe(1), Probe(2)
    a.status.append("x")  # one list on the class, seen through every instance
    assert b.status == ["x"] and Probe.status == ["x"]
    a.name = "own"  # assignment through an instance shadows, the class keeps its value
    assert Probe.name == "probe" and b.name == "probe"


def test_wrong_arguments_raise_type_error():
    Probe = m.make_class(PlainBase)
    with pytest.raises(TypeError):
        Probe()


@pytest.mark.parametrize(
    "kind, exc, check",
    [
        ("enoent", FileNotFoundError, lambda e: e.errno == errno.ENOENT and e.filename == "/no/such/file"),
        ("eacces", PermissionError, lambda e: e.filename == "/root/secret"),
        ("refused", PermissionError, lambda e: (e.errno, e.strerror, e.filename) == (
            errno.EPERM, "refused: /home/u/l\udcff is a link", "/home/u/l\udcff")),
        ("sql", sqlite3.OperationalError, lambda e: str(e) == "no such table: T"),
        ("apt", SystemError, lambda e: "E:broken" in str(e)),
        ("elf", OSError, lambda e: "invalid ELF" in str(e)),
        ("value", ValueError, lambda e: str(e) == "bad input"),
    ],
)
def test_cpp_errors_arrive_as_python_exceptions(kind, exc, check):
    with pytest.raises(exc) as info:
        m.raise_error(kind)
    assert check(info.value)


@pytest.mark.parametrize(
    "data, enc, expected",
    [
        (b"a\r\nb\rc\n", None, "a\nb\nc\n"),
        ("中\r\n".encode("utf-16-le"), "utf-16-le", "中\n"),
        (b"caf\xe9", "iso-8859-1\n", "café"),
    ],
)
def test_decode_text_is_a_text_mode_read(data, enc, expected):
    assert m.decode_text(data, enc) == expected


@pytest.mark.parametrize("data, enc, exc", [(b"\xff", None, UnicodeDecodeError), (b"x", "binary\n", LookupError)])
def test_decode_text_is_strict(data, enc, exc):
    with pytest.raises(exc):
        m.decode_text(data, enc)


# The scene of the fallback, in an interpreter of its own: its first argument says whether a command
# ran contained first ("after-one-contained"); then the interpreter takes a user namespace of its
# own where no PID namespace may be made, and a contained command runs there without one. Exit
# status 77 when the scene could not be set up, 2 when that command gave no answer.
NO_PID_NAMESPACES = r"""
import ctypes, os, subprocess, sys
import _glue_probe
from Waypost import host_tools

when = sys.argv[1]
if when == "after-one-contained":
    _glue_probe.run_contained("true")
CLONE_NEWUSER = 0x10000000
if ctypes.CDLL(None, use_errno=True).unshare(CLONE_NEWUSER) != 0:
    sys.exit(77)
try:
    with open("/proc/sys/user/max_pid_namespaces", "w") as limit:
        limit.write("0")
except OSError:
    sys.exit(77)
if _glue_probe.run_contained("echo answer") != b"answer\n":
    sys.exit(2)
"""


# In an interpreter of its own (it becomes the subreaper of what it starts, and its user namespace
# is its own): the test module's copy of the process helpers runs a contained command where the
# kernel makes no PID namespace (none allowed in a user namespace of its own), either from the start
# or after one command had its own. A daemon of a command that was not contained is then reparented
# to this process; Waypost.host_tools, which ran no command itself, ends it as the launcher's last
# step does. Exit status 0 when it did, 77 when the scene could not be set up.
FALLBACK_IN_ONE_MODULE = NO_PID_NAMESPACES + r"""
pid_file = sys.argv[2]
subprocess.run(["setsid", "sh", "-c", 'sleep 987624 >/dev/null 2>&1 </dev/null & echo $! >"$1"',
                "sh", pid_file], check=True)
daemon = int(open(pid_file).read())
with open(f"/proc/{daemon}/stat", "rb") as stat:
    parent = int(stat.read().rsplit(b")", 1)[1].split()[1])
if parent != os.getpid():
    sys.exit(3)  # not below this process: nothing made it the subreaper of its commands
host_tools._end_leftover_processes()
try:
    os.kill(daemon, 0)
except ProcessLookupError:
    sys.exit(0)
sys.exit(1)
"""


@pytest.mark.parametrize("when", ["from-the-start", "after-one-contained"])
def test_fallback_of_one_module_is_ended_by_another(when, tmp_path):
    pid_file = tmp_path / "daemon"
    run = subprocess.run(["/usr/bin/python3", "-c", FALLBACK_IN_ONE_MODULE, when, str(pid_file)],
                         capture_output=True, text=True, timeout=120)
    try:
        if run.returncode == 77:
            pytest.skip("no user namespace whose limit on PID namespaces the test can set")
        assert run.returncode == 0, (
            {1: "the daemon outlived the last clean-up", 2: "the command gave no answer",
             3: "the daemon was not reparented to the check"}.get(run.returncode, run.stderr))
    finally:
        if pid_file.exists():
            daemon = int(pid_file.read_text())
            try:
                with open(f"/proc/{daemon}/cmdline", "rb") as cmdline:
                    if b"987624" in cmdline.read():
                        os.kill(daemon, 9)
            except OSError:
                pass


# Started as a wrapper that logs through `exec > >(tee LOG)` and then execs the interpreter starts
# it: the `tee` writing the log is this process's child from before its first command. A contained
# command then runs where the kernel makes no PID namespace (from the start, or after one command
# had its own), and the last clean-up runs: the `tee` was not left by a command and keeps running,
# so a line written after the clean-up reaches the log. Exit status 0 when it did, 77 when the scene
# could not be set up.
INHERITED_CHILD = NO_PID_NAMESPACES + r"""
host_tools._end_leftover_processes()
print("the last line", flush=True)
"""


@pytest.mark.parametrize("when", ["from-the-start", "after-one-contained"])
def test_fallback_sweep_keeps_a_child_the_check_inherited(when, tmp_path):
    """The last clean-up ends only what commands left, never a wrapper's log writer."""
    log = tmp_path / "log"
    wrapper = 'exec > >(exec tee "$1"); exec /usr/bin/python3 -c "$2" "$3"'
    run = subprocess.run(["bash", "-c", wrapper, "bash", str(log), INHERITED_CHILD, when],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
    if run.returncode == 77:
        pytest.skip("no user namespace whose limit on PID namespaces the test can set")
    assert run.returncode == 0, run.stderr
    assert log.read_text() == "the last line\n"
