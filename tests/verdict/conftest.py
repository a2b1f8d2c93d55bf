"""Shared set-up of the library-comparer tests: a private HOME (fixed when the modules load), a
fresh result database, a recording logger, and a collection of installed fixture packages with
the real ELF collector."""
import os
import subprocess
import tempfile

import pytest

_HOME = tempfile.mkdtemp(prefix="waypost-verdict-home-")
os.environ["HOME"] = _HOME

from fixtures.logs import RecordingLog  # noqa: E402


@pytest.fixture
def database(tmp_path):
    from Waypost.result_store import TavroUpGradeDataBase
    db = TavroUpGradeDataBase.create(str(tmp_path / "collect_information.db"))
    yield db
    db.close()


@pytest.fixture
def log():
    return RecordingLog()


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
