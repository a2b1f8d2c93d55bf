"""The ELF collection with the ldd layer's in-process library search and with the loader traced
for every file: the same rows."""
import sqlite3

import pytest

import Waypost.content_scan as content_scan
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
def test_collection_is_the_same_with_and_without_the_native_search(installed, tmp_path):
    deb_dict, _ = installed
    native = collect(deb_dict, tmp_path / "native.db")
    content_scan._set_native_ld_search(False)
    try:
        loader = collect(deb_dict, tmp_path / "loader.db")
    finally:
        content_scan._set_native_ld_search(True)
    assert native["ELFINFO"], "the fixture packages gave no rows"
    assert native == loader


def test_switch_takes_only_a_truth_value():
    with pytest.raises(TypeError):
        content_scan._set_native_ld_search("yes")
    content_scan._set_native_ld_search(True)
