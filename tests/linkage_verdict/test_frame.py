"""The comparer module's frame: its imports, class order and attributes, the modes each comparer
reads, the finding label and the class-level lists."""
import pytest

import Waypost.linkage_verdict as lv
from Waypost.probe_base import BaseCompare

COMPARERS = [
    ("SelfIncludeCompare", "self-include", "自包含不规范检测"),
    ("DiffPreupgradeCompare", "diff-preupgrade-ldd", "升级前链接不兼容检测"),
    ("DiffLddCompare", "diff-ldd", "链接不兼容检测"),
    ("SysLibInDeb", "is_change_syslib", "软件包内置系统库检测"),
    ("DtSysLibInDeb", "dt_is_change_syslib", "软件包修改系统库脚本检测"),
    ("DlopenCompare", "dlopen_compare", "dlopen动态链接库检测"),
]


def test_module_imports_and_class_order():
    for name in ("os", "re", "fnmatch", "shutil", "subprocess", "platform", "Path", "Enum",
                 "apt_pkg", "BaseCompare", "TavroUpGradeDataBase", "get_package_version",
                 "ignore_lib", "result_path"):
        assert hasattr(lv, name), name
    classes = [n for n, v in vars(lv).items() if isinstance(v, type) and v.__module__ == lv.__name__]
    # SymbolStr first, DiffSymCompare after DiffLddCompare, QtStatusEnum and QtInDebCompare right
    # after SysLibInDeb.
    expected = [c[0] for c in COMPARERS]
    expected.insert(expected.index("DiffLddCompare") + 1, "DiffSymCompare")
    expected[expected.index("SysLibInDeb") + 1:1 + expected.index("SysLibInDeb")] = [
        "QtStatusEnum", "QtInDebCompare"]
    assert classes == ["SymbolStr"] + expected


@pytest.mark.parametrize("cls, name, description", COMPARERS)
def test_class_attributes(cls, name, description):
    c = getattr(lv, cls)
    assert c.__mro__[1] is BaseCompare
    assert (c.name, c.description, c.status) == (name, description, [])
    assert "status" in vars(c)
    methods = {
        "SelfIncludeCompare": ["__init__", "get_deb_sys_lib", "compare_self_include",
                               "no_db_self_include", "compare_info"],
        "DiffPreupgradeCompare": ["__init__", "compare_preupgrade_ldd_res", "compare_info"],
        "DiffLddCompare": ["__init__", "compare_ldd_res", "compare_elf_ldd_with_sym_db", "compare_info"],
        "SysLibInDeb": ["__init__", "is_change_syslib", "no_db_syslib", "compare_info"],
        "DtSysLibInDeb": ["search", "compare_info"],
        "DlopenCompare": ["__init__", "get_dlopen_info", "compare_info"],
    }[cls]
    assert [m for m in vars(c) if callable(vars(c)[m])] == methods
    assert DiffPreupgradeCompare_counts() == (0, 0)
    assert lv.SysLibInDeb.change_syslib_debs == []


def DiffPreupgradeCompare_counts():
    return lv.DiffPreupgradeCompare.requirenum, lv.DiffPreupgradeCompare.lddnum


class RecordingDb:
    """A handle whose reads record the statement and find nothing."""

    def __init__(self):
        self.calls = []

    def select_all(self, sql, *params):
        self.calls.append(sql)
        return []


# comparer -> (reads with a database, reads with compare_flag, reads with deb_json_dict)
MODES = {
    "SelfIncludeCompare": (True, True, True),
    "DiffPreupgradeCompare": (True, True, True),
    "DiffLddCompare": (True, False, False),
    "SysLibInDeb": (True, True, True),
    "DtSysLibInDeb": (False, False, False),
    "DlopenCompare": (True, True, False),
}


@pytest.mark.parametrize("cls", list(MODES))
@pytest.mark.parametrize("mode", ["plain", "compare_flag", "deb_json_dict", "empty_json", "no_db"])
def test_modes(cls, mode, log, capsys, monkeypatch):
    db = RecordingDb()
    kwargs = dict(database=None if mode == "no_db" else db, log=log, deb_dict={}, deb_name={})
    if mode == "deb_json_dict":
        kwargs["deb_json_dict"] = {"/usr/lib/libx.so": "x"}
    if mode == "empty_json":
        kwargs["deb_json_dict"] = {}
    if mode == "compare_flag":
        monkeypatch.setattr(BaseCompare, "compare_flag", True)
    c = getattr(lv, cls)(**kwargs)
    assert c.compare_info() is None
    plain, flag, json = MODES[cls]
    expected = {"plain": plain, "empty_json": plain, "compare_flag": flag, "deb_json_dict": json,
                "no_db": False}[mode]
    assert bool(db.calls) == expected
    printed = capsys.readouterr().out
    assert printed == ("0\n" if cls == "DlopenCompare" and expected else "")
    assert c.status == [] and log.records == []


def test_label_status_shared_by_class_and_sets(log, tmp_path):
    class Rows(RecordingDb):
        def select_all(self, sql, *params):
            super().select_all(sql)
            return [("waypost-fx-lv-p", "/usr/lib/libwpfxlv.so.1")]

    a = lv.SysLibInDeb(Rows(), log, {}, {"waypost-fx-lv-p": "  LV 应用 "})
    b = lv.SysLibInDeb(Rows(), log, {}, {"waypost-fx-lv-p": "  LV 应用 "})
    a.compare_info()
    b.compare_info()
    finding = ("  LV 应用  ( waypost-fx-lv-p )", "软件内包含基础系统库，可能会改变运行环境",
               "/usr/lib/libwpfxlv.so.1")
    assert lv.SysLibInDeb.status == [finding, finding] and lv.SysLibInDeb().status is a.status
    assert lv.SysLibInDeb.change_syslib_debs == ["waypost-fx-lv-p", "waypost-fx-lv-p"]
    assert a.return_deb_set == {"waypost-fx-lv-p"} and a.unfix_deb_set == set()
    assert log.texts() == ["destory_uncompat package add:waypost-fx-lv-p"] * 2


def test_missing_display_name_raises_after_earlier_findings(log):
    class Rows(RecordingDb):
        def select_all(self, sql, *params):
            return [("p1", "/usr/lib/libone.so"), ("p2", "/usr/lib/libtwo.so")]

    c = lv.SysLibInDeb(Rows(), log, {}, {"p1": "One"})
    with pytest.raises(KeyError):
        c.compare_info()
    assert [s[0] for s in lv.SysLibInDeb.status] == ["One ( p1 )"]
    assert c.return_deb_set == {"p1", "p2"}


def test_subclass_answers_the_file_questions(log, tmp_path):
    """The comparers ask the instance: a subclass's ldd answer is the one judged."""
    db = RecordingDb()
    exe = tmp_path / "exe"
    exe.write_text("x")

    class Rows(RecordingDb):
        def select_all(self, sql, *params):
            return [("p", str(exe), "/lib/libold.so.1\n/lib/libc.so.6")]

    class Mine(lv.DiffLddCompare):
        def parse_ldd_res(self, elf_file, pkg_name=None):
            return ["/lib/libc.so.6", "/lib/libnew.so.1"]

    Mine(Rows(), log, {}, {"p": "P"}).compare_info()
    assert lv.DiffLddCompare.status == [("P ( p )", "依赖文件变化，存在潜在运行风险", str(exe))]
    assert db.calls == []


def test_dlopen_without_its_table_raises_and_prints_nothing(database, log, capsys):
    import sqlite3
    with pytest.raises(sqlite3.OperationalError):
        lv.DlopenCompare(database, log, {}, {}).compare_info()
    assert capsys.readouterr().out == ""
