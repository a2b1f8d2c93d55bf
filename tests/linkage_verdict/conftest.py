"""Shared set-up of the library-comparer tests: a private HOME (fixed when the modules load), a
fresh result database, a recording logger, and a collection of installed fixture packages with
the real ELF collector."""
import os
import subprocess

import pytest

from fixtures.home import use_private_home  # noqa: E402

_HOME = use_private_home("waypost-verdict-home-")

from fixtures.logs import RecordingLog  # noqa: E402




@pytest.fixture(autouse=True)
def fresh_findings():
    """The comparers' class-level lists start empty in every test (they live for the process)."""
    import Waypost.linkage_verdict as lv
    for name in ("SelfIncludeCompare", "DiffPreupgradeCompare", "DiffLddCompare", "SysLibInDeb",
                 "DtSysLibInDeb", "DlopenCompare"):
        getattr(lv, name).status.clear()
    lv.SysLibInDeb.change_syslib_debs.clear()
    lv.BaseCompare.compare_flag = False
    yield


def package_files(name):
    listed = subprocess.run(["dpkg-query", "-L", name], capture_output=True, text=True,
                            check=True).stdout.splitlines()
    return [p for p in listed if os.path.isfile(p)]


def collect(database, deb_dict, deb_name=None):
    """Runs the real ELF collector over the packages and commits its rows."""
    from Waypost.content_scan import ElfInfo
    deb_name = deb_name or {k: k for k in deb_dict}
    ElfInfo(None, None, False, database, RecordingLog(), deb_dict, deb_name).run()
    database.commit()
