"""Fixtures of the Kinfold tests: programs to watch, started with unique command lines and always
killed, and the recorder's dialogue driven through a pseudo-terminal, so that Ctrl-C is the
terminal's own key (SIGINT to the foreground process group, the recorder's children included)."""
import os
import pty
import select
import signal
import subprocess
import time
from pathlib import Path

import pytest

from fixtures.build_python import PYTHON, REPO, build_python_dir  # noqa: F401

COMMAND = REPO / "kinfold" / "runtime_needs" / "runtime-needs"
CTRL_C = b"\x03"


class Dialogue:
    """One run of the recorder on a pseudo-terminal. `argv` defaults to the command beside the
    module; the transcript is what the terminal showed, with its line ends made plain."""

    def __init__(self, cwd, argv=None, path_prefix=None):
        env = {**os.environ, "PYTHONPATH": build_python_dir(), "LANG": "C.UTF-8",
               "PYTHONDONTWRITEBYTECODE": "1"}
        env.pop("LC_ALL", None)
        if path_prefix:
            env["PATH"] = f"{path_prefix}:{env['PATH']}"
        argv = argv or [PYTHON, str(COMMAND)]
        self.pid, self.fd = pty.fork()
        if self.pid == 0:  # the child: becomes the recorder
            try:
                os.chdir(cwd)
                os.execve(argv[0], argv, env)
            finally:
                os._exit(127)
        self.raw = b""
        self.seen = 0
        self.status = None

    @property
    def transcript(self):
        return self.raw.decode("utf-8", "replace").replace("\r\n", "\n")

    def _read(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return False
        try:
            chunk = os.read(self.fd, 4096)
        except OSError:  # the other side closed: the recorder has ended
            chunk = b""
        if not chunk:
            self._reap(block=True)
            return False
        self.raw += chunk
        return True

    def expect(self, text, timeout=15):
        """Reads until `text` shows after what earlier expectations consumed, and consumes it."""
        end = time.monotonic() + timeout
        while (at := self.transcript.find(text, self.seen)) < 0:
            left = end - time.monotonic()
            if left <= 0 or (not self._read(left) and self.status is not None):
                raise AssertionError(f"did not see {text!r}; transcript:\n{self.transcript}")
        self.seen = at + len(text)

    def pause(self, seconds):
        """Keeps reading (so the terminal never blocks the recorder) for `seconds`."""
        end = time.monotonic() + seconds
        while (left := end - time.monotonic()) > 0:
            self._read(left)

    def send(self, data):
        os.write(self.fd, data)

    def answer(self, entry):
        self.expect("请输入运行中的程序的启动命令：")
        self.send(entry.encode() + b"\n")

    def finish(self, timeout=15):
        """Reads to the end and returns the exit status."""
        end = time.monotonic() + timeout
        while self.status is None and time.monotonic() < end:
            if not self._read(0.2):
                self._reap(block=False)
        if self.status is None:
            raise AssertionError(f"the recorder did not end; transcript:\n{self.transcript}")
        return self.status

    def _reap(self, block):
        if self.status is not None:
            return
        pid, status = os.waitpid(self.pid, 0 if block else os.WNOHANG)
        if pid:
            self.status = os.waitstatus_to_exitcode(status)

    def close(self):
        if self.status is None:
            os.kill(self.pid, signal.SIGKILL)
            self._reap(block=True)
        os.close(self.fd)


@pytest.fixture
def dialogue():
    """Starts the recorder (`dialogue(cwd, argv=None, path_prefix=None)`); killed after the test."""
    runs = []

    def start(cwd, argv=None, path_prefix=None):
        runs.append(Dialogue(cwd, argv, path_prefix))
        return runs[-1]

    yield start
    for run in runs:
        run.close()


@pytest.fixture
def program():
    """Starts a program to watch (`program(argv, cwd=None)` gives the Popen) in its own session, so
    the terminal's Ctrl-C never reaches it; killed after the test."""
    procs = []

    def start(argv, cwd=None, **kwargs):
        proc = subprocess.Popen(argv, cwd=cwd, start_new_session=True, stdin=subprocess.DEVNULL,
                                **kwargs)
        procs.append(proc)
        deadline = time.monotonic() + 5
        # Until exec has happened the command line is still ours.
        while Path(f"/proc/{proc.pid}/cmdline").read_bytes().split(b"\0")[0] != argv[0].encode():
            assert time.monotonic() < deadline, "the program to watch did not start"
            time.sleep(0.02)
        return proc

    yield start
    for proc in procs:
        proc.kill()
        proc.wait()


def unique_number():
    """A number no other process on the machine has in its command line."""
    return 86400 + (os.getpid() * 7919 + time.monotonic_ns()) % 500000


def read_result(path):
    """The result file as {heading: [paths]}, checking its layout on the way."""
    text = Path(path).read_text(encoding="utf-8")
    sections = {}
    blocks = text.split("\n\n")
    assert blocks[-1] == "", f"the file must end with an empty line: {text!r}"
    for block in blocks[:-1]:
        heading, *rest = block.split("\n")
        assert heading.endswith(": "), heading
        assert all(line.startswith("    ") for line in rest), rest
        sections[heading[:-2]] = [line[4:] for line in rest]
    return sections


HEADINGS = ["系统内动态库", "自包含系统库", "软件包内文件", "翻译文件", "缓存文件", "字体文件",
            "其他文件"]
