"""BaseLibCompare: glibc and Qt versions recorded before the upgrade against dpkg's answer now. The
upgrade is a copy of dpkg's database in which the test changes versions, read by the real
dpkg-query."""
import sqlite3

import pytest

from Waypost.host_match import BaseLibCompare
from Waypost.platform_scan import SysInfo
from Waypost.result_store import TavroUpGradeDataBase

PROBLEM = "系统基础库版本变更"


@pytest.fixture(autouse=True)
def fresh_status(monkeypatch):
    """The class-level list lives for the process; each test starts from an empty one."""
    monkeypatch.setattr(BaseLibCompare, "status", [])


def current(package):
    import subprocess
    return subprocess.run(["dpkg-query", "-W", "-f=${Version}", package],
                          capture_output=True, text=True).stdout.strip()


def test_class_attributes():
    assert BaseLibCompare.name == "base_lib_info"
    assert BaseLibCompare.description == "升级前后系统库版本比较（glibc，qt）"
    assert isinstance(BaseLibCompare.__dict__["status"], list)


def test_the_upgrade_of_both_libraries(tmp_path, dpkg_admin, log):
    """Recorded by a real SysInfo run, judged after dpkg's versions changed."""
    path = str(tmp_path / "collect_information.db")
    before = TavroUpGradeDataBase.create(path)
    SysInfo(before, log).run()
    before.commit()
    before.close()
    recorded = dict(sqlite3.connect(path).execute("SELECT field, value FROM SYSINFO").fetchall())
    assert recorded["Glibc"] and recorded["Qt"]

    after = TavroUpGradeDataBase(path)
    log.records.clear()
    straight_after = BaseLibCompare(after, log)
    straight_after.compare_info()
    assert BaseLibCompare.status == []

    dpkg_admin.set_version("libc6", "2.41-12")
    dpkg_admin.set_version("libqt5gui5", "5.15.15+dfsg-6")
    c = BaseLibCompare(database=after, log=log)
    assert c.compare_info() is None
    findings = [("libc6", PROBLEM, f"{recorded['Glibc']} -> 2.41-12"),
                ("qt", PROBLEM, f"{recorded['Qt']} -> 5.15.15+dfsg-6")]
    assert BaseLibCompare.status == findings
    assert c.status is BaseLibCompare.status
    assert log.records == []
    assert c.return_deb_set == set() and c.unfix_deb_set == set()
    # Nothing clears the list: a second run appends the findings again.
    BaseLibCompare(after, log).compare_info()
    assert BaseLibCompare.status == findings + findings


def sysinfo_db(tmp_path, rows):
    db = TavroUpGradeDataBase.create(str(tmp_path / "result.db"))
    db.create_table(SysInfo.table)
    for row in rows:
        db.insert(SysInfo.SQL, row)
    db.commit()
    return db


# Hand-written SYSINFO rows ("{g}" and "{q}" stand for the libc6 and libqt5gui5 versions installed
# now), the packages dpkg knows no more, the findings (label, detail) and the errors logged.
CASES = {
    "both unchanged": ([("Glibc", "{g}"), ("Qt", "{q}")], [], [], []),
    "only Qt changed": ([("Glibc", "{g}"), ("Qt", "5.11.3")], [], [("qt", "5.11.3 -> {q}")], []),
    "a downgrade counts": ([("Glibc", "9.99"), ("Qt", "{q}")], [], [("libc6", "9.99 -> {g}")], []),
    "recorded empty, installed now": ([("Glibc", "{g}"), ("Qt", "")], [], [("qt", " -> {q}")], []),
    "dpkg knows it no more": ([("Glibc", "{g}"), ("Qt", "{q}")], ["libqt5gui5"], [("qt", "{q} -> ")], []),
    "two rows for a field: the first counts": ([("Qt", "5.0"), ("Glibc", "{g}"), ("Qt", "{q}")], [],
                                               [("qt", "5.0 -> {q}")], []),
    "trailing white space compared as it stands": ([("Glibc", "{g} "), ("Qt", "{q}")], [],
                                                   [("libc6", "{g}  -> {g}")], []),
    "both changed: glibc first": ([("Qt", "1"), ("Glibc", "2")], [],
                                  [("libc6", "2 -> {g}"), ("qt", "1 -> {q}")], []),
    "no Qt row: glibc still compared": ([("Glibc", "1.0")], [], [("libc6", "1.0 -> {g}")],
                                        ["SYSINFO 中没有 Qt 记录，无法比较 qt 的版本"]),
    "no row at all": ([("Kernel_Release", "6.1")], [], [],
                      ["SYSINFO 中没有 Glibc 记录，无法比较 libc6 的版本",
                       "SYSINFO 中没有 Qt 记录，无法比较 qt 的版本"]),
}


@pytest.mark.parametrize("rows, unknown, findings, errors", CASES.values(), ids=CASES)
def test_recorded_rows(tmp_path, dpkg_admin, log, rows, unknown, findings, errors):
    installed = dict(g=current("libc6"), q=current("libqt5gui5"))
    for package in unknown:
        dpkg_admin.remove(package)
    now = dict(g=current("libc6"), q=current("libqt5gui5"))   # through the wrapper: dpkg's copy
    assert now["q"] == ("" if unknown else installed["q"])
    db = sysinfo_db(tmp_path, [(f, v.format(**installed)) for f, v in rows])
    BaseLibCompare(db, log).compare_info()
    assert BaseLibCompare.status == [
        (label, PROBLEM, detail.replace(" -> {g}", " -> " + now["g"]).replace(" -> {q}", " -> " + now["q"])
         .format(**installed)) for label, detail in findings]
    assert log.errors() == errors
    assert log.texts("info") == []


def test_qt_under_the_name_debian_13_gave_its_package(tmp_path, dpkg_admin, log):
    """Debian 13 renamed libqt5gui5 to libqt5gui5t64: an upgraded system still has Qt, recorded and
    judged under the new name, not reported as gone."""
    path = str(tmp_path / "collect_information.db")
    before = TavroUpGradeDataBase.create(path)
    SysInfo(before, log).run()
    before.commit()
    recorded = dict(sqlite3.connect(path).execute("SELECT field, value FROM SYSINFO").fetchall())
    dpkg_admin.rename("libqt5gui5", "libqt5gui5t64", "5.15.15+dfsg-6")
    BaseLibCompare(database=before, log=log).compare_info()
    assert BaseLibCompare.status == [("qt", PROBLEM, f"{recorded['Qt']} -> 5.15.15+dfsg-6")]

    after = str(tmp_path / "after.db")
    upgraded = TavroUpGradeDataBase.create(after)
    SysInfo(upgraded, log).run()
    upgraded.commit()
    assert dict(sqlite3.connect(after).execute("SELECT field, value FROM SYSINFO").fetchall())[
        "Qt"] == "5.15.15+dfsg-6"


def test_qt_is_asked_before_glibc(tmp_path, dpkg_admin, log):
    class Watching(TavroUpGradeDataBase):
        asked = []

        def select_one(self, sql):
            self.asked.append(sql)
            return super().select_one(sql)

    sysinfo_db(tmp_path, []).close()
    db = Watching(str(tmp_path / "result.db"))
    BaseLibCompare(db, log).compare_info()
    assert Watching.asked == ["SELECT field, value FROM SYSINFO where field='Qt'",
                              "SELECT field, value FROM SYSINFO where field='Glibc'"]
    assert dpkg_admin.runs() == ["-W -f=${Version} libc6", "-W -f=${Version} libqt5gui5"]


def test_without_a_database_nothing_is_asked(dpkg_admin, log):
    BaseLibCompare(None, log).compare_info()
    assert BaseLibCompare.status == []
    assert dpkg_admin.runs() == []
    assert log.records == []


def test_a_database_without_sysinfo_raises(tmp_path, log):
    db = TavroUpGradeDataBase.create(str(tmp_path / "result.db"))
    with pytest.raises(sqlite3.OperationalError, match="no such table: SYSINFO"):
        BaseLibCompare(db, log).compare_info()
    assert BaseLibCompare.status == []
