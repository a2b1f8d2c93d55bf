"""Shared set-up of the system-facts tests: a private HOME, a fresh result database, the target OS's
own files under /etc placed for one test, and a copy of dpkg's database whose versions a test may
change (the upgrade, made real for dpkg-query without touching the machine's packages)."""
import os
import shutil
from pathlib import Path

import pytest

from fixtures.debs import machine_lock
from fixtures.dpkg_admin import dpkg_admin  # noqa: F401
from fixtures.home import use_private_home

_HOME = use_private_home("waypost-sysfacts-home-")

BUILD_FILE = Path("/etc/tavro-build")
VERSION_DIR = Path("/etc/tavro-version")
VERSION_FILE = VERSION_DIR / "tavro-system-version.conf"


def _os_files_lock():
    """While a test has the target OS's files in place no other test reads /etc/tavro-*."""
    return machine_lock("fixtures-tavro-etc")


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
