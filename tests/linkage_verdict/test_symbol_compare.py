"""DiffSymCompare set-up, driver, and the system and JSON-input modes over real libraries."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

import Waypost.linkage_verdict as lv
from sym_fixtures import elfinfo, exported, library

PKG = "waypost-fx-sym-app"
OTHER = "waypost-fx-sym-other"


@pytest.fixture(autouse=True)
def fresh_symbol_findings():
    lv.DiffSymCompare.status.clear()
    yield
    lv.DiffSymCompare.status.clear()
    if "target_source" in vars(lv.DiffSymCompare) and lv.DiffSymCompare.target_source != "":
        lv.DiffSymCompare.target_source = ""


def comparer(database, log, deb_name=None, **kw):
    return lv.DiffSymCompare(database, log, {}, deb_name or {PKG: "App", OTHER: "Other"}, **kw)


MODULE_ROOT = Path(lv.__file__).resolve().parent.parent.parent


@pytest.mark.parametrize("target, expected", [
    ("", f"{MODULE_ROOT}/conf/symdiff/apt_config/.list"),
    ("tavro-e2", f"{MODULE_ROOT}/conf/symdiff/apt_config/tavro-e2.list"),
    ("/tmp/x.list", "/tmp/x.list"),
    (".list", ".list"),
    ("x.LIST", f"{MODULE_ROOT}/conf/symdiff/apt_config/x.LIST.list"),
])
def test_source_list_and_apt_options(database, log, target, expected):
    lv.DiffSymCompare.target_source = target
    c = comparer(database, log)
    lv.DiffSymCompare.target_source = "later"
    assert c.source_list_path == expected
    assert c.apt_conf == (f" -o Dir::Etc::sourceparts=  -o Dir::Etc::sourcelist={expected}"
                          f"  -o Dir::Cache={lv.DiffSymCompare.apt_cache}")
    assert [c.deb_exe_file, c.exe_file_sys_sym, c.exe_file_sys_lib, c.exe_file_self_include,
            c.exe_file_full_provide] == [{}] * 5


def test_methods_in_declaration_order():
    methods = [n for n, v in vars(lv.DiffSymCompare).items() if callable(v)]
    assert methods == ["__init__", "get_lib_sym", "host_match_sym", "compare_json_sym",
                       "compare_newosinfo_sys_sym", "compare_symbol", "host_match_sym_with_sym_db",
                       "compare_info", "target_os_deb_version", "get_deb_depends_dict",
                       "clean_current_path", "unzip_deb", "download_deb_depends"]
    attrs = [n for n, v in vars(lv.DiffSymCompare).items() if not callable(v) and not n.startswith("__")]
    assert attrs == ["target_source", "name", "description", "status", "cache_path", "apt_cache",
                     "deb_cache"]


def test_class_attributes_follow_home_at_import(tmp_path):
    """The cache folders are fixed from HOME when the module loads."""
    code = ("import Waypost.linkage_verdict as lv; c = lv.DiffSymCompare\n"
            "print(c.cache_path, c.apt_cache, c.deb_cache, c.name, c.description, c.status,"
            " repr(c.target_source), issubclass(c, lv.BaseCompare))")
    env = dict(os.environ, HOME=str(tmp_path / "h"))
    out = subprocess.run(["/usr/bin/python3", "-c", code], env=env, capture_output=True,
                         text=True, check=True).stdout.split()
    cache = f"{tmp_path}/h/.zarn/Waypost/cache"
    assert out == [cache, cache + "/apt-cache", cache + "/deb-cache", "diff-sym", "符号不兼容检测",
                   "[]", "''", "True"]


def test_without_database_nothing_runs(log, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    lv.BaseCompare.compare_flag = True
    comparer(None, log).compare_info()
    assert log.records == [] and lv.DiffSymCompare.status == [] and list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("where", ["subclass", "instance"])
def test_only_the_base_class_flag_selects_the_target_mode(database, log, where):
    """Without ELFINFO the system mode fails on that table, never on the target tables."""
    class Sub(lv.DiffSymCompare):
        pass
    c = Sub(database, log, {}, {})
    setattr(Sub if where == "subclass" else c, "compare_flag", True)
    with pytest.raises(Exception, match="ELFINFO"):
        c.compare_info()


def test_two_comparers_share_the_findings(database, log, tmp_path):
    lib = library(tmp_path / "libx.so.1", ["x_a"])
    elfinfo(database, [(PKG, "/opt/f/a", f"{lib}\n", "x_gone\n", "", "")])
    comparer(database, log).compare_info()
    comparer(database, log).compare_info()
    assert [s[2] for s in lv.DiffSymCompare.status] == ["/opt/f/a", "/opt/f/a"]


def test_get_lib_sym_maps(database, log):
    elfinfo(database, [
        (PKG, "/opt/f/a", "/usr/lib/l1.so\n/lib/l2.so\n", "p\n", "", ""),
        (PKG, "/opt/f/b", "", "", "full\n", "/x /y m\n"),
        (OTHER, "/opt/f/a", "/other\n", "q\n", "f", "s"),
        (PKG, "/opt/f/a", "", "", "", ""),
    ])
    c = comparer(database, log)
    c.get_lib_sym()
    assert c.deb_exe_file == {PKG: ["/opt/f/a", "/opt/f/b", "/opt/f/a"], OTHER: ["/opt/f/a"]}
    assert c.exe_file_sys_lib == {"/opt/f/a": ["/usr/lib/l1.so", "/lib/l2.so"], "/opt/f/b": []}
    assert c.exe_file_sys_sym == {"/opt/f/a": "p\n", "/opt/f/b": ""}
    assert c.exe_file_full_provide == {"/opt/f/a": "", "/opt/f/b": "full\n"}
    assert c.exe_file_self_include == {"/opt/f/a": "", "/opt/f/b": "/x /y m\n"}


@pytest.fixture
def libs(tmp_path, database, log):
    """Three system libraries as they were recorded (v1) and as they are now (v2 of libfoo drops
    foo_b and foo_c); the recorded text is what the check base read from v1."""
    base = comparer(database, log)
    paths = {}
    recorded = ""
    for name, old, new in [("libfoo.so.1", ["foo_a", "foo_b", "foo_c"], ["foo_a"]),
                           ("libbar.so.1", ["bar_a"], ["bar_a", "bar_new"]),
                           ("libbaz.so.1", ["baz_a"], ["baz_a"])]:
        path = tmp_path / "sys" / name
        library(path, old)
        recorded += exported(base, path) + "\n"
        library(tmp_path / "v2" / name, new)
        paths[name] = path
    for name, path in paths.items():
        os.replace(tmp_path / "v2" / name, path)
    return paths, recorded


def finding_symbols(problem):
    prefix = "符号缺失，存在兼容风险："
    assert problem.startswith(prefix)
    return eval(problem[len(prefix):])  # the set's text form


def test_system_mode_reports_lost_symbols(database, log, libs, tmp_path):
    paths, recorded = libs
    own = library(tmp_path / "own" / "libown.so", ["foo_c"])
    ldd_sys = "".join(f"{p}\n" for p in paths.values())
    elfinfo(database, [
        (PKG, "/opt/f/app", ldd_sys, recorded, "", f"  \n{own} /opt/f/libown.so md5\n\nsingle\n"),
        (PKG, "/opt/f/clean", str(paths["libbar.so.1"]) + "\n", "bar_a\n", "", ""),
        (PKG, "/opt/f/empty", ldd_sys, "", "", ""),
        (OTHER, "/opt/f/other", ldd_sys, "foo_b\nmoved\n", "", ""),
    ])
    comparer(database, log).compare_info()
    status = lv.DiffSymCompare.status
    assert [(s[0], s[2]) for s in status] == [("App ( waypost-fx-sym-app )", "/opt/f/app"),
                                             ("Other ( waypost-fx-sym-other )", "/opt/f/other")]
    # foo_c comes from the package's own library; the empty symbol both sides hold.
    assert finding_symbols(status[0][1]) == {"foo_b"}
    assert finding_symbols(status[1][1]) == {"foo_b", "moved"}
    assert log.texts("info") == [s[1] for s in status] and log.errors() == []


def test_missing_system_library_is_named_and_the_others_still_read(database, log, libs):
    """A lost system library is logged; the libraries after it are read, so only its own symbols
    are reported."""
    paths, recorded = libs
    gone = paths["libfoo.so.1"]
    gone.unlink()
    elfinfo(database, [(PKG, "/opt/f/app", "".join(f"{p}\n" for p in paths.values()), recorded,
                        "", "")])
    comparer(database, log).compare_info()
    assert log.errors() == [f"系统库缺失: {gone}"]
    [(label, problem, detail)] = lv.DiffSymCompare.status
    assert finding_symbols(problem) == {"foo_a", "foo_b", "foo_c"}


def test_dangling_link_counts_as_missing(database, log, libs, tmp_path):
    paths, recorded = libs
    link = tmp_path / "sys" / "libdangling.so"
    link.symlink_to(tmp_path / "nowhere.so")
    elfinfo(database, [(PKG, "/opt/f/app", f"{link}\n", "x\n", "", "")])
    comparer(database, log).compare_info()
    assert log.errors() == [f"系统库缺失: {link}"]


def test_json_mode_takes_supplied_texts(database, log, libs):
    paths, recorded = libs
    foo = str(paths["libfoo.so.1"])
    paths["libbar.so.1"].unlink()
    elfinfo(database, [(PKG, "/opt/f/app", "".join(f"{p}\n" for p in paths.values()), recorded,
                        "", "")])
    c = comparer(database, log, deb_json_dict={foo: "foo_a\nfoo_b\nfoo_c"})
    c.compare_info()
    # No existence test in this mode: the lost libbar is read (the check base says it cannot) and
    # not named as a missing system library.
    assert not [t for t in log.errors() if t.startswith("系统库缺失")]
    [(label, problem, detail)] = lv.DiffSymCompare.status
    assert finding_symbols(problem) == {"bar_a"}


def test_empty_line_in_recorded_text_is_a_symbol(database, log, tmp_path):
    lib = library(tmp_path / "libq.so", ["q"])
    elfinfo(database, [(PKG, "/opt/f/a", f"{lib}\n", "q\n\n", "", "")])
    c = comparer(database, log, deb_json_dict={str(lib): "q"})
    c.compare_info()
    # "q" + "\n" holds no empty line, so the recorded empty symbol is missing.
    assert finding_symbols(lv.DiffSymCompare.status[0][1]) == {""}
    assert lv.DiffSymCompare.status[0][1].endswith("{''}")


def test_unknown_display_name_raises_after_earlier_findings(database, log, tmp_path):
    lib = library(tmp_path / "libq.so", ["q"])
    elfinfo(database, [(PKG, "/opt/f/a", f"{lib}\n", "lost\n", "", ""),
                       ("waypost-fx-sym-nameless", "/opt/f/b", f"{lib}\n", "lost\n", "", "")])
    with pytest.raises(KeyError):
        comparer(database, log).compare_info()
    assert len(lv.DiffSymCompare.status) == 1


def test_no_elfinfo_rows_gives_nothing(database, log):
    elfinfo(database, [])
    comparer(database, log).compare_info()
    assert log.records == [] and lv.DiffSymCompare.status == []


MATCH_IN_FRESH_PROCESS = r"""
import logging, resource, sys
import Waypost.linkage_verdict as lv
from Waypost.result_store import TavroUpGradeDataBase
c = lv.DiffSymCompare(TavroUpGradeDataBase(sys.argv[1]), logging.getLogger("t"), {},
                      {sys.argv[2]: "App"})
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
c.get_lib_sym()
c.host_match_sym()
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
texts = {id(t) for t in c.exe_file_sys_sym.values()}
print(grown // 1024, len(texts), [(s[1], s[2]) for s in lv.DiffSymCompare.status][-2:])
"""


def test_recorded_texts_are_held_once_and_matched_file_by_file(database, tmp_path):
    """Thirty-two files recorded with the same 4 MB symbol text (128 MB in ELFINFO): the comparer
    holds that text once and converts one file's text at a time, so its memory grows by far less
    than the recorded texts; the findings are those of every file, in order."""
    lib = library(tmp_path / "libq.so", ["kept"])
    text = "kept\n" + "lost_7\n" * ((4 << 20) // 7) + "gone\n"
    rows = [(PKG, f"/opt/f/app{i:02d}", f"{lib}\n", text, "", "") for i in range(32)]
    elfinfo(database, rows)
    out = subprocess.run(["/usr/bin/python3", "-c", MATCH_IN_FRESH_PROCESS, database.path, PKG],
                         capture_output=True, text=True, check=True).stdout.split(" ", 2)
    grown_mib, distinct, last = int(out[0]), int(out[1]), eval(out[2])
    assert distinct == 1
    assert grown_mib < 48, f"the comparison grew by {grown_mib} MiB"
    assert [path for _, path in last] == ["/opt/f/app30", "/opt/f/app31"]
    assert [finding_symbols(problem) for problem, _ in last] == [{"lost_7", "gone"}] * 2
