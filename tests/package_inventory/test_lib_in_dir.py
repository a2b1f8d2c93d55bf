"""The library-directory collector on real gcc-built library folders: what it records, how it
judges each library, the migration analysis and the two reports byte for byte, and the odd files
and paths that must not end a run."""
import os
import shutil
import sqlite3
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from Waypost.package_inventory import LibInDirInfo
from libtrees import P, build_trees, find_order, library

SO = lambda n, v=1: f"lib{P}{n}.so.{v}"  # noqa: E731


@pytest.fixture(scope="module")
def trees(tmp_path_factory):
    return build_trees(tmp_path_factory.mktemp("trees"))


class Capturing(LibInDirInfo):
    """Keeps what collect_info hands save_results; the class's own methods do the work."""

    def save_results(self, res_dict, migration_analysis):
        self.res_dict, self.migration = res_dict, migration_analysis
        super().save_results(res_dict, migration_analysis)


def collector(database, log, old, new, cls=Capturing):
    c = cls(database=database, log=log)
    c.old_path, c.new_path = str(old), str(new)
    return c


def tables(database):
    return database.select_all("SELECT name, sql FROM sqlite_master WHERE type = 'table' ORDER BY name")


# The class --------------------------------------------------------------------------------------


def test_class_surface():
    own = [k for k in LibInDirInfo.__dict__ if not k.startswith("__") or k == "__init__"]
    assert own == ["old_path", "new_path", "table_old", "table_new", "__init__", "create_table",
                   "path_init", "run", "collect_info", "analyze_symbol_migration", "save_results",
                   "generate_migration_report", "get_dir_so_list"]
    from Waypost.probe_base import BaseCollect
    assert LibInDirInfo.__bases__ == (BaseCollect,)
    assert not any(hasattr(LibInDirInfo, a) for a in ("name", "description", "table"))
    assert LibInDirInfo.old_path == "" and LibInDirInfo.new_path == ""
    assert LibInDirInfo.analyze_symbol_migration.__doc__ == "分析符号从一个库迁移到另一个库的情况"
    assert LibInDirInfo.save_results.__doc__ == "保存所有分析结果"
    assert LibInDirInfo.generate_migration_report.__doc__ == "生成迁移统计报告"


@pytest.mark.parametrize("old,new,message", [
    ("", "", "低版本路径为空"),
    ("EXISTS", "", "高版本路径为空"),
    ("/nonexistent/waypost-fx-lid-old", "", "高版本路径为空"),
    ("/nonexistent/waypost-fx-lid-old", "/nonexistent/waypost-fx-lid-new", "低版本路径不存在"),
    ("EXISTS", "/nonexistent/waypost-fx-lid-new", "高版本路径不存在"),
    ("EXISTS", "bad\0path", "高版本路径不存在"),
])
def test_unusable_paths_log_one_error_and_create_nothing(database, log, tmp_path, old, new, message):
    fix = lambda p: str(tmp_path) if p == "EXISTS" else p  # noqa: E731
    c = collector(database, log, fix(old), fix(new), LibInDirInfo)
    assert c.path_init() is None
    assert log.errors() == [message]
    assert c.run() is None
    assert log.errors() == [message, message]
    assert tables(database) == []


def test_a_file_passes_the_existence_test(database, log, tmp_path):
    f = tmp_path / f"{P}file"
    f.write_text("")
    c = collector(database, log, f, tmp_path, LibInDirInfo)
    assert c.path_init() == 1 and log.errors() == []


def test_paths_may_be_set_on_the_class(database, log, tmp_path, monkeypatch):
    monkeypatch.setattr(LibInDirInfo, "old_path", str(tmp_path))
    monkeypatch.setattr(LibInDirInfo, "new_path", str(tmp_path))
    assert LibInDirInfo(database, log).path_init() == 1


# A real run over old/ and new/ -------------------------------------------------------------------


@pytest.fixture(scope="module")
def run_once(trees, tmp_path_factory):
    """One run over the trees: the collector, its database file and its logger."""
    from fixtures.logs import RecordingLog
    from Waypost.result_store import TavroUpGradeDataBase

    old, new, paths = trees
    db_path = tmp_path_factory.mktemp("db") / "result.db"
    database = TavroUpGradeDataBase.create(str(db_path))
    log = RecordingLog()
    c = collector(database, log, old, new)
    c.run()
    return c, database, db_path, log


def test_tables_rows_and_no_commit(run_once, trees):
    c, database, db_path, log = run_once
    old, new, paths = trees
    assert tables(database) == [
        ("NEWLIBINFO", "CREATE TABLE NEWLIBINFO(\n    soname TEXT,\n    file   TEXT    NOT NULL,\n"
                       "    provide  TEXT    NOT NULL)"),
        ("OLDLIBINFO", "CREATE TABLE OLDLIBINFO(\n    soname TEXT ,\n    file   TEXT    NOT NULL,\n"
                       "    provide  TEXT    NOT NULL)")]
    old_rows = database.select_all("SELECT soname, file, provide FROM OLDLIBINFO ORDER BY rowid")
    new_rows = database.select_all("SELECT soname, file, provide FROM NEWLIBINFO ORDER BY rowid")
    # Every library file once, in find's order; not the executable, the link or the text file.
    libs = lambda folder: [p for p in find_order(folder) if P + "prog" not in p and "notes" not in p]  # noqa
    assert [r[1] for r in old_rows] == libs(old)
    assert [r[1] for r in new_rows] == libs(new)
    by_file = {r[1]: r for r in old_rows + new_rows}
    assert by_file[paths["a_old"]][0] == SO("a")
    assert by_file[paths["px_old"]][0] == ""  # no soname: the column keeps the base's text
    assert by_file[paths["b_new"]][2] == "WFX_LID_1\nb_one@WFX_LID_1\nb_two@WFX_LID_1"
    assert "a_lost" in by_file[paths["a_old"]][2].splitlines()
    # The rows are the launcher's to commit: another connection sees the tables, not the rows.
    with sqlite3.connect(db_path) as other:
        assert other.execute("SELECT count(*) FROM OLDLIBINFO").fetchone() == (0,)


def test_each_library_judged_by_soname(run_once, trees):
    c, database, db_path, log = run_once
    old, new, paths = trees
    res = c.res_dict
    t_later = [p for p in find_order(old) if "-t" in Path(p).name][-1]
    t_added = 1  # the later t file lacks the earlier one's own symbol, which new t has
    expected = {
        SO("a"): ["a_lost"],
        SO("b"): f"无接口改动 {paths['b_old']} {paths['b_new']}",
        SO("c"): "无接口删减 ,新增 2 个接口 ",
        SO("d"): f"缺失库 {paths['d_old']}",
        SO("e"): f"新增库 {paths['e_new']}",
        SO("f"): f"新增库 {paths['f_new']}",
        SO("r"): f"无接口改动 {paths['r_old']} {paths['r_new']}",
        SO("s", 1): f"缺失库 {paths['s_old']}",
        SO("s", 2): f"新增库 {paths['s_new']}",
        SO("t"): f"无接口删减 ,新增 {t_added} 个接口 ",
        f"{P}px.so": "无接口删减 ,新增 1 个接口 ",
        f"{P}py.so": f"无接口改动 {paths['py_old']} {paths['py_new']}",
    }
    assert res == expected
    assert t_later in (paths["t_old1"], paths["t_old2"])
    # Sonames as first listed: the old side's, then the ones only the new side has.
    key = lambda row: row[0] or Path(row[1]).name  # noqa: E731
    old_keys = list(dict.fromkeys(key(r) for r in database.select_all(
        "SELECT soname, file FROM OLDLIBINFO ORDER BY rowid")))
    new_keys = list(dict.fromkeys(key(r) for r in database.select_all(
        "SELECT soname, file FROM NEWLIBINFO ORDER BY rowid")))
    assert list(res) == old_keys + [k for k in new_keys if k not in old_keys]


def test_migration_follows_moved_split_and_twice_defined_symbols(run_once, trees):
    c, database, db_path, log = run_once
    old, new, paths = trees
    m = c.migration
    assert list(m) == ["migrated_symbols", "missing_symbols", "duplicated_symbols"]
    moved = [e for e in m["migrated_symbols"] if e["symbol"] == "m_moved"]
    assert moved == [{"symbol": "m_moved", "from_lib": SO("d"), "to_lib": SO("e"),
                      "old_path": paths["d_old"], "new_path": paths["e_new"]}]
    split = [(e["from_lib"], e["to_lib"]) for e in m["migrated_symbols"] if e["symbol"] == "s_split"]
    assert sorted(split) == [(SO("d"), SO("e")), (SO("d"), SO("f"))]
    renamed = [(e["from_lib"], e["to_lib"]) for e in m["migrated_symbols"] if e["symbol"] == "s_one"]
    assert renamed == [(SO("s", 1), SO("s", 2))]
    missing = {e["symbol"]: e for e in m["missing_symbols"]}
    assert missing["a_lost"] == {"symbol": "a_lost", "old_libs": [SO("a")], "old_paths": [paths["a_old"]]}
    assert "d_one" in missing and "m_moved" not in missing
    dup = {(e["symbol"], e["type"]): e for e in m["duplicated_symbols"]}
    assert dup[("t_both", "old_version")]["old_libs"] == [SO("t"), SO("t")]
    assert sorted(dup[("s_split", "new_version")]["new_libs"]) == [SO("e"), SO("f")]


def test_reports_written_and_logged(run_once, result_dir):
    c, database, db_path, log = run_once
    report = (result_dir / "so_in_dir_compare_res.txt").read_text(encoding="utf-8")
    assert f"{SO('a')}\n   缺失符号：a_lost\n" in report
    assert f"\n的符号:\n  符号: m_moved\n    从: {SO('d')} (" in report
    stats = (result_dir / "symbol_migration_report.txt").read_text(encoding="utf-8")
    assert f"迁移的符号数量: {len(c.migration['migrated_symbols'])}\n" in stats
    assert f"  {SO('e')}: " in stats
    assert log.texts("info")[-2:] == [f"结果保存至 {result_dir}/so_in_dir_compare_res.txt",
                                      f"统计报告保存至 {result_dir}/symbol_migration_report.txt"]
    assert log.errors() == []


def test_two_runs_give_identical_reports_and_a_second_run_on_one_database_fails(
        trees, database, log, result_dir):
    old, new, _ = trees
    reports = []
    for _ in range(2):
        from Waypost.result_store import TavroUpGradeDataBase
        db = TavroUpGradeDataBase.create(str(result_dir.parent / "twice.db"))
        collector(db, log, old, new, LibInDirInfo).run()
        reports.append([(result_dir / n).read_bytes() for n in
                        ("so_in_dir_compare_res.txt", "symbol_migration_report.txt")])
    assert reports[0] == reports[1]
    c = collector(database, log, old, new, LibInDirInfo)
    c.run()
    with pytest.raises(sqlite3.OperationalError, match="already exists"):
        c.run()


def test_two_empty_directories(database, log, tmp_path, result_dir):
    (tmp_path / "o").mkdir()
    (tmp_path / "n").mkdir()
    c = collector(database, log, tmp_path / "o", tmp_path / "n")
    c.run()
    assert c.res_dict == {}
    assert c.migration == {"migrated_symbols": [], "missing_symbols": [], "duplicated_symbols": []}
    assert database.select_all("SELECT count(*) FROM OLDLIBINFO") == [(0,)]
    assert (result_dir / "so_in_dir_compare_res.txt").read_text() == \
        "=== 库级别比较结果 ===\n\n\n=== 符号分析 ===\n"


# Listing ----------------------------------------------------------------------------------------


def test_listing_takes_odd_names_as_they_are(database, log, tmp_path, monkeypatch):
    """A blank or a line break in a name, blanks at its ends, a folder named like a find option:
    each stays one path of an existing library."""
    names = [f"lib{P}x y.so", f"lib{P}line\nbreak.so", f" lib{P}pad.so ", f"lib{P}$(touch pwned).so"]
    top = tmp_path / f"{P}dir with blanks"
    for n in names:
        library(top, n, ["x_one"], f"lib{P}{len(n)}.so.1")
    monkeypatch.chdir(tmp_path)
    dash = tmp_path / "-delete"
    shutil.copytree(top, dash)
    c = collector(database, log, top, top, LibInDirInfo)
    assert sorted(c.get_dir_so_list(str(top))) == sorted(str(top / n) for n in names)
    assert sorted(c.get_dir_so_list("-delete")) == sorted(f"./-delete/{n}" for n in names)
    assert all((dash / n).exists() for n in names)
    assert not (tmp_path / "pwned").exists()


def test_name_that_is_not_utf8_is_skipped_with_a_reason(database, log, tmp_path):
    top = tmp_path / "lid"
    library(top, f"lib{P}ok.so", ["ok"], f"lib{P}ok.so.1")
    os.rename(library(top, "tmp.so", ["odd"]), os.fsencode(top) + b"/lib\xff.so")
    c = collector(database, log, top, top, LibInDirInfo)
    assert c.get_dir_so_list(str(top)) == [str(top / f"lib{P}ok.so")]
    assert log.errors() == [f"{top}/lib\\xff.so: 文件名不是 UTF-8, 跳过"]


def test_truncated_library_in_new_does_not_end_the_run(trees, database, log, tmp_path, result_dir):
    old, new, paths = trees
    cut_new = tmp_path / "new"
    shutil.copytree(new, cut_new, symlinks=True)
    cut = cut_new / SO("c")
    cut.write_bytes(cut.read_bytes()[:2000])
    c = collector(database, log, old, cut_new)
    c.run()
    assert c.res_dict[SO("c")].startswith("缺失库 ")  # left out, as the base answers
    assert any(str(cut) in e for e in log.errors())
    assert (result_dir / "symbol_migration_report.txt").exists()


@pytest.mark.skipif(os.geteuid() != 0, reason="runs the collector as another user (needs root)")
def test_unreadable_library_in_new_does_not_end_the_run(trees, tmp_path, staged):
    old, new, paths = trees
    shared = Path(tempfile_dir())
    try:
        for side, src in (("old", old), ("new", new)):
            shutil.copytree(src, shared / side, symlinks=True)
        (shared / "new" / SO("a")).chmod(0)
        home = shared / "home"
        (home / ".zarn" / "Waypost").mkdir(parents=True)
        subprocess.run(["chown", "-R", "65534:65534", str(home)], check=True)
        script = textwrap.dedent(f"""
            import json
            from Waypost.package_inventory import LibInDirInfo
            from Waypost.result_store import TavroUpGradeDataBase
            class Log:
                errors = []
                def info(self, t): pass
                def error(self, t): self.errors.append(t)
            c = LibInDirInfo(TavroUpGradeDataBase.create({str(home / 'r.db')!r}), Log())
            c.old_path, c.new_path = {str(shared / 'old')!r}, {str(shared / 'new')!r}
            c.run()
            print(json.dumps(Log.errors))
        """)
        out = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                              sys.executable, "-c", script], capture_output=True, text=True,
                             cwd=home, env=staged.environ(HOME=str(home)))
        assert out.returncode == 0, out.stderr
        import json
        errors = json.loads(out.stdout.splitlines()[-1])
        assert any(SO("a") in e and "Permission denied" in e for e in errors)
        report = (home / ".zarn" / "Waypost" / "so_in_dir_compare_res.txt").read_text()
        assert f"{SO('a')}\n    缺失库 {shared}/old/{SO('a')}\n" in report
        assert (home / ".zarn" / "Waypost" / "symbol_migration_report.txt").exists()
    finally:
        shutil.rmtree(shared)


def tempfile_dir():
    import tempfile
    d = tempfile.mkdtemp(prefix=f"{P}user-")
    os.chmod(d, 0o755)
    return d


def test_a_copy_of_system_libraries_against_the_system(database, log, tmp_path):
    system = "/usr/lib/x86_64-linux-gnu"
    copies = tmp_path / "copies"
    copies.mkdir()
    for name in ("libz.so.1", "libm.so.6", "libsqlite3.so.0"):
        real = os.path.realpath(f"{system}/{name}")
        shutil.copy(real, copies / os.path.basename(real))
    c = collector(database, log, copies, system)
    c.run()
    for name in ("libz.so.1", "libm.so.6", "libsqlite3.so.0"):
        assert c.res_dict[name].startswith(f"无接口改动 {copies}/"), name
    rest = {k: v for k, v in c.res_dict.items() if k not in ("libz.so.1", "libm.so.6", "libsqlite3.so.0")}
    assert rest and all(isinstance(v, str) and v.startswith("新增库 ") for v in rest.values())
    assert "" not in c.res_dict
    assert c.migration["migrated_symbols"] == [] and c.migration["missing_symbols"] == []
