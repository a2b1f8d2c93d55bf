"""Shared set-up of the system-facts tests: a private HOME, a fresh result database, the target OS's
own files under /etc placed for one test, and a copy of dpkg's database whose versions a test may
change (the upgrade, made real for dpkg-query without touching the machine's packages)."""
import contextlib
import fcntl
import os
import shutil
from pathlib import Path

import pytest

from fixtures.home import use_private_home

_HOME = use_private_home("waypost-sysfacts-home-")

BUILD_FILE = Path("/etc/tavro-build")
VERSION_DIR = Path("/etc/tavro-version")
VERSION_FILE = VERSION_DIR / "tavro-system-version.conf"
WRAPPERS = Path(__file__).resolve().parent / "dpkg-admin"


@contextlib.contextmanager
def _os_files_lock():
    """While a test has the target OS's files in place no other test reads /etc/tavro-*."""
    with open("/tmp/waypost-fixtures-tavro-etc.lock", "w") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


def _make(path, content):
    """Bytes become the file's content; a callable makes the entry itself."""
    if callable(content):
        content(path)
    else:
        path.write_bytes(content)


def _remove(path):
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path)
    else:
        path.unlink()


@pytest.fixture
def tavro_files():
    """`tavro_files(build, version)`: puts the OS build and version files in place (None: absent;
    bytes: the content; a callable: makes the entry at the path it is given) for the test, and
    removes what it made after. A path that exists is never overwritten: the test is skipped."""
    if os.geteuid() != 0:
        pytest.skip("creates the target OS's files under /etc (needs root)")
    made = []
    with _os_files_lock():
        def place(build=None, version=None):
            for path in (BUILD_FILE, VERSION_FILE):
                if os.path.lexists(path):
                    pytest.skip(f"{path} exists on this machine; a test never overwrites it")
            if build is not None:
                _make(BUILD_FILE, build)
                made.append(BUILD_FILE)
            if version is not None:
                if not VERSION_DIR.exists():
                    VERSION_DIR.mkdir()
                    made.append(VERSION_DIR)
                _make(VERSION_FILE, version)
                made.append(VERSION_FILE)
        try:
            yield place
        finally:
            for path in reversed(made):
                if os.path.lexists(path):
                    _remove(path)


class DpkgAdmin:
    """A copy of dpkg's status database that dpkg-query reads through the wrapper first on PATH."""

    def __init__(self, folder):
        self.folder = folder
        folder.mkdir()
        shutil.copy("/var/lib/dpkg/status", folder / "status")
        self.calls = folder.parent / "dpkg-query.calls"

    def _stanzas(self):
        return (self.folder / "status").read_text().split("\n\n")

    def _write(self, stanzas):
        (self.folder / "status").write_text("\n\n".join(stanzas))

    @staticmethod
    def _is(stanza, package):
        return stanza.startswith(f"Package: {package}\n") or f"\nPackage: {package}\n" in stanza

    def set_version(self, package, version):
        out = []
        for s in self._stanzas():
            if self._is(s, package):
                s = "\n".join(f"Version: {version}" if line.startswith("Version: ") else line
                              for line in s.split("\n"))
            out.append(s)
        self._write(out)

    def rename(self, package, name, version):
        """The package under another name and version, as a release's transition renames one."""
        self.set_version(package, version)
        self._write([s.replace(f"Package: {package}\n", f"Package: {name}\n", 1)
                     if self._is(s, package) else s for s in self._stanzas()])

    def remove(self, package):
        self._write([s for s in self._stanzas() if not self._is(s, package)])

    def runs(self):
        return self.calls.read_text().splitlines() if self.calls.exists() else []


@pytest.fixture
def dpkg_admin(tmp_path, monkeypatch):
    admin = DpkgAdmin(tmp_path / "dpkg")
    monkeypatch.setenv("WAYPOST_DPKG_ADMINDIR", str(admin.folder))
    monkeypatch.setenv("WAYPOST_DPKG_CALLS", str(admin.calls))
    monkeypatch.setenv("PATH", f"{WRAPPERS}{os.pathsep}{os.environ['PATH']}")
    return admin
