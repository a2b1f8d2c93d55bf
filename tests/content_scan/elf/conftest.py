"""Shared set-up of the ELF collection tests: a private HOME (fixed when the modules load), the
fixture packages (installed once for the module that asks for them), and a fresh result database.
The progress tests use the run-time services' private session bus and stand-in progress service."""
import os
import shutil
import subprocess

import pytest

# Child processes (the collector run as another user) must find the modules from any folder.
from fixtures.home import use_private_home  # noqa: E402

_HOME = use_private_home("waypost-elfscan-home-")

from elfscan_fixtures import APP, ROOT, TOOL, WINE, fixture_debs  # noqa: E402
from fixtures.debs import DebInstaller  # noqa: E402
from fixtures.progress import bus_env, progress_service, session_bus  # noqa: E402,F401


@pytest.fixture(scope="session")
def installed(tmp_path_factory):
    """The fixture packages, installed with dpkg for the session; their deb_dict and deb_name."""
    if os.geteuid() != 0:
        pytest.skip("installs fixture packages with dpkg (needs root)")
    build = tmp_path_factory.mktemp("elfscan-debs")
    installer = DebInstaller(build)
    try:
        installer.install(*fixture_debs(build))
        deb_dict = {}
        for name in (APP, WINE, TOOL):
            listed = subprocess.run(["dpkg-query", "-L", name], capture_output=True, text=True,
                                    check=True).stdout.splitlines()
            deb_dict[name] = [p for p in listed if os.path.isfile(p)]
        yield deb_dict, {name: name for name in deb_dict}
    finally:
        installer.purge_all()
        shutil.rmtree(ROOT, ignore_errors=True)



