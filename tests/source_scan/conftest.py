"""Shared set-up of the extra-library collector tests: the installation's package-name list at its
fixed path (written only while no one else's is there, under a lock, and removed with any folder
made for it) and the fixture packages, installed once for the session."""
import os
from pathlib import Path

import pytest

from fixtures.debs import DebInstaller, machine_lock
from xlib_fixtures import fixture_debs

CONF = Path("/opt/zarn/Waypost/extra_lib.conf")


@pytest.fixture
def extra_conf():
    """`extra_conf(text)` writes the package-name list; the test owns the path until it ends.
    Without writing anything the path is known to be absent."""
    if os.geteuid() != 0:
        pytest.skip("writes /opt/zarn/Waypost/extra_lib.conf (needs root)")
    with machine_lock("xlib-conf"):
        if os.path.lexists(CONF):
            pytest.skip(f"{CONF} exists on this machine; the tests never replace it")
        made = [d for d in (CONF.parent.parent, CONF.parent) if not d.exists()]
        for d in made:
            d.mkdir()
        written = []

        def write(text):
            data = text.encode() if isinstance(text, str) else text
            CONF.write_bytes(data)
            written.append(CONF)

        try:
            yield write
        finally:
            if written:
                CONF.unlink(missing_ok=True)
            for d in reversed(made):
                try:
                    d.rmdir()
                except OSError:
                    pass  # another suite put something there meanwhile: the folder is not ours alone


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

