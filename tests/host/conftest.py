"""Fixtures of the host and package-query suites: a recording logger and one set of installed
third-party application packages shared by a test module."""
import os
import subprocess

import pytest

from fixtures.debs import DebInstaller, dpkg_lock
from host_fixtures import PATHS, REMOVED, packages


@pytest.fixture(scope="module")
def host_apps(tmp_path_factory):
    """Installs the fixture applications once for a test module and purges them afterwards.

    One installed file of SHOWN is removed again, and REMOVED is left in the config-files state
    (known to the package cache, not installed)."""
    if os.geteuid() != 0:
        pytest.skip("installs fixture packages with dpkg (needs root)")
    folder = tmp_path_factory.mktemp("host-debs")
    installer = DebInstaller(folder)
    try:
        installer.install(*packages())
        os.unlink("/usr/share/waypost-fx-host-shown/gone.txt")
        with dpkg_lock():
            subprocess.run(["dpkg", "-r", REMOVED], check=True, capture_output=True)
        yield PATHS
    finally:
        installer.purge_all()
