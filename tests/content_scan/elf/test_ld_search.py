"""The ELF collection with the ldd layer's in-process library search and with the loader traced
for every file (an LD_ variable the search does not model sends every file to the loader; LD_BIND_NOT
leaves the loader's answer alone): the same rows."""
import sqlite3

import pytest

from Waypost.content_scan import ElfInfo
from Waypost.result_store import TavroUpGradeDataBase

from fixtures.logs import RecordingLog

TABLES = ["ELFINFO", "EXEINFO", "SOINFO", "SYMINFO", "DLOPENINFO", "SKIPPEDVIRTUALAPPINFO"]


def collect(deb_dict, path):
    db = TavroUpGradeDataBase.create(str(path))
    ElfInfo(None, None, False, db, RecordingLog(), deb_dict, {k: k for k in deb_dict}).run()
    db.commit()
    db.close()
    with sqlite3.connect(str(path)) as conn:
        return {t: sorted(conn.execute(f"SELECT * FROM {t}").fetchall()) for t in TABLES}


@pytest.mark.root
def test_collection_is_the_same_with_and_without_the_native_search(installed, tmp_path,
                                                                    monkeypatch):
    deb_dict, _ = installed
    native = collect(deb_dict, tmp_path / "native.db")
    monkeypatch.setenv("LD_BIND_NOT", "1")
    loader = collect(deb_dict, tmp_path / "loader.db")
    assert native["ELFINFO"], "the fixture packages gave no rows"
    assert native == loader

