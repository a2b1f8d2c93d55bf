"""Shared set-up of the extra-library collector tests: the installation's package-name list at its
fixed path, in a folder of this suite's own (a private mount namespace, so that the checks other
suites run meanwhile never see it), and the fixture packages, installed once for the session."""
import contextlib
import ctypes
import os
import shutil
import tempfile
from pathlib import Path

import pytest

from fixtures.debs import DebInstaller, machine_lock
from xlib_fixtures import CONF, fixture_debs

CLONE_NEWNS = 0x00020000
MS_BIND = 0x1000
MS_REC = 0x4000
MS_PRIVATE = 0x40000
MNT_DETACH = 2

_view = {}


def _libc_call(name, *args):
    libc = ctypes.CDLL(None, use_errno=True)
    if getattr(libc, name)(*args) != 0:
        errno = ctypes.get_errno()
        raise OSError(errno, f"{name}: {os.strerror(errno)}")


def _private_view(source: str, target: Path) -> None:
    """Moves this process into a mount namespace of its own in which `target` shows `source`.
    Everything this process starts afterwards sees the same; nothing else does."""
    tasks = os.listdir("/proc/self/task")
    if len(tasks) != 1:
        # The other threads would keep the machine's view.
        raise RuntimeError(f"a private mount namespace needs one thread, this process has {len(tasks)}")
    _libc_call("unshare", CLONE_NEWNS)
    # Private first: a shared root would carry the bind mount out to the machine's namespace.
    _libc_call("mount", b"none", b"/", None, MS_REC | MS_PRIVATE, None)
    _libc_call("mount", source.encode(), str(target).encode(), None, MS_BIND, None)


def pytest_configure(config):
    """Before any test (and any thread): the list's folder becomes this suite's own. The folders
    made on the machine for the mount are removed at the end; the lock keeps a second run of the
    suite from removing them under the first."""
    if os.geteuid() != 0:
        return
    stack = _view["stack"] = contextlib.ExitStack()
    stack.enter_context(machine_lock("xlib-conf"))
    for d in (CONF.parent.parent, CONF.parent):
        if not d.exists():
            d.mkdir()
            stack.callback(_remove_if_empty, d)
    private = tempfile.mkdtemp(prefix="waypost-xlib-conf.")
    stack.callback(shutil.rmtree, private, ignore_errors=True)
    os.chmod(private, 0o755)
    # The machine's folder under the mount, for the test that checks that it is left alone.
    _view["outside"] = os.open(CONF.parent, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
    stack.callback(os.close, _view["outside"])
    try:
        _private_view(private, CONF.parent)
    except (OSError, RuntimeError) as e:
        _view["refused"] = f"needs {CONF.parent} in a private mount namespace: {e}"
        return
    stack.callback(_libc_call, "umount2", str(CONF.parent).encode(), MNT_DETACH)


def _remove_if_empty(folder: Path) -> None:
    with contextlib.suppress(OSError):  # something of the machine's was put there meanwhile
        folder.rmdir()


def pytest_unconfigure(config):
    if "stack" in _view:
        _view.pop("stack").close()


@pytest.fixture
def extra_conf():
    """`extra_conf(text)` writes the package-name list; the test owns the path until it ends.
    Without writing anything the path is known to be absent."""
    if os.geteuid() != 0:
        pytest.skip("writes /opt/zarn/Waypost/extra_lib.conf (needs root)")
    if "refused" in _view:
        pytest.skip(_view["refused"])

    def write(text):
        CONF.write_bytes(text.encode() if isinstance(text, str) else text)

    try:
        yield write
    finally:
        CONF.unlink(missing_ok=True)


@pytest.fixture
def machine_conf_folder(extra_conf):
    """A descriptor of the list's folder as the rest of the machine sees it."""
    return _view["outside"]


@pytest.fixture(scope="session")
def installed(tmp_path_factory):
    """The fixture packages, installed with dpkg for the session; their paths by role."""
    if os.geteuid() != 0:
        pytest.skip("installs fixture packages with dpkg (needs root)")
    build = tmp_path_factory.mktemp("xlib-debs")
    installer = DebInstaller(build)
    try:
        debs, paths = fixture_debs(build)
        installer.install(*debs)
        yield paths
    finally:
        installer.purge_all()
