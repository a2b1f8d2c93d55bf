"""The ELF collector from Python: its class frame, its rows on real fixture packages and real
Debian packages, progress on a private session bus, and the odd files a pass must survive."""
import hashlib
import json
import os
import sqlite3
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import Waypost.content_scan as content_scan
from Waypost.content_scan import ElfInfo
from Waypost.package_inventory import BaseDebInfo

from elfscan_fixtures import APP, LIBC, LIBM, ODD_NAME, ROOT, TOOL, WINE
from fixtures.fifo_library import FifoLibrary
from fixtures.logs import RecordingLog

TABLES = ["ELFINFO", "EXEINFO", "SOINFO", "SYMINFO", "DLOPENINFO", "SKIPPEDVIRTUALAPPINFO"]


def collector(database, log, deb_dict, *, controller=None, start=None, full=False, cls=ElfInfo):
    return cls(controller, start, full, database, log, deb_dict, {k: k for k in deb_dict})


def test_class_frame():
    assert ElfInfo.__mro__[1] is BaseDebInfo
    assert (ElfInfo.name, ElfInfo.description) == ("elfinfo", "收集软件包内可执行文件链接信息")
    assert ElfInfo.table_skip == ("\n    CREATE TABLE SKIPPEDVIRTUALAPPINFO(\n"
                                  "    debname   TEXT    NOT NULL,\n    app_type  TEXT    NOT NULL);")
    assert ElfInfo.table.startswith("\n    CREATE TABLE ELFINFO(\n    debname   TEXT    NOT NULL,\n")
    assert ElfInfo.table.endswith("\n    type TEXT NOT NULL,\n    notfound TEXT);")
    assert ElfInfo._desktop_exec_map == {} and isinstance(ElfInfo._desktop_exec_map, dict)
    assert ElfInfo._build_basename_index.__doc__ == "构建 basename -> full_path 索引，加速库文件查找"
    assert ElfInfo._resolve_lib_path.__doc__ == "使用索引快速解析库路径 - O(1) 查找"
    assert ElfInfo._collect_full_dep_symbols.__doc__.splitlines()[0] == \
        "递归收集库的所有层级依赖符号（全量依赖符号收集）"
    for name in ("ignore_lib", "get_package_version", "is_virtual_app", "VIRTUAL_APP_TYPES"):
        assert hasattr(content_scan, name)


def test_create_table_makes_the_six_tables_once(database, log):
    e = collector(database, log, {})
    e.create_table()
    columns = {t: [r[1] for r in database.rows(f"PRAGMA table_info({t})")] for t in TABLES}
    assert columns["ELFINFO"] == ["debname", "file", "require", "provide", "ldd", "ldd_sys",
                                  "ldd_sys_provide", "ldd_sys_full_provide", "self_include", "type",
                                  "notfound"]
    assert columns["SKIPPEDVIRTUALAPPINFO"] == ["debname", "app_type"]
    with pytest.raises(sqlite3.OperationalError):
        e.create_table()


@pytest.mark.parametrize("args, kwargs, full, line", [
    ((), {}, False, "进行ELF简易扫描"),
    ((None, None, 0), {}, 0, "进行ELF简易扫描"),
    ((), {"full_scan": ""}, "", "进行ELF简易扫描"),
    ((None, 3, True), {}, True, "全量扫描已开启"),
    ((), {"full_scan": 1, "progress_percect": 3}, 1, "全量扫描已开启"),
])
def test_constructor_binds_its_three_arguments_first(log, args, kwargs, full, line):
    deb = {"p": ["/opt/p/libx.so"]}
    e = ElfInfo(*args, **kwargs, database=None, log=log, deb_dict=deb, deb_name={"p": "p"})
    assert e.full_scan == full and e.deb_dict is deb and e.qam_process is None
    assert log.texts("info") == [line]
    assert e._basename_index == {"libx.so": ["/opt/p/libx.so"]} and e._symbol_cache == {}
    with pytest.raises(TypeError):
        ElfInfo(None, full_scan=True, *(None, True), log=log, deb_dict={}, deb_name={})


def test_resolve_lib_path_table(log):
    deb = {"a": ["/opt/a/libfoo.so.1"], "b": ["/opt/b/libfoo.so.1"], "c": ["/opt/c/x"]}
    e = collector(None, log, deb)
    assert e._basename_index["libfoo.so.1"] == ["/opt/a/libfoo.so.1", "/opt/b/libfoo.so.1"]
    cases = [(("libfoo.so.1",), "/opt/a/libfoo.so.1"), (("libfoo.so.1", "b"), "/opt/b/libfoo.so.1"),
             (("libfoo.so.1", "c"), None), (("libfoo.so.1", "zz"), "/opt/a/libfoo.so.1"),
             (("libfoo.so.1", ""), "/opt/a/libfoo.so.1"),
             (("/usr/lib/aarch64-linux-gnu/libz.so.1", "a"), "/usr/lib/aarch64-linux-gnu/libz.so.1")]
    for args, expected in cases:
        assert e._resolve_lib_path(*args) == expected, args


@pytest.mark.parametrize("start", [None, 0, 5])
def test_run_without_controller_returns_the_start_value(database, log, tmp_path, start):
    assert collector(database, log, {"p": [str(tmp_path)]}, start=start).run() == start


# Fixture packages ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def fixture_rows(installed, tmp_path_factory):
    """One run over the three fixture packages; every table's rows and the log."""
    from Waypost.result_store import TavroUpGradeDataBase
    deb_dict, _ = installed
    path = tmp_path_factory.mktemp("elfscan-db") / "collect_information.db"
    db = TavroUpGradeDataBase.create(str(path))
    log = RecordingLog()
    e = collector(db, log, deb_dict)
    assert e.run() is None
    db.commit()
    with sqlite3.connect(str(path)) as conn:
        rows = {t: conn.execute(f"SELECT * FROM {t}").fetchall() for t in TABLES}
    db.close()
    return rows, log, e


def elf_row(rows, path):
    found = [r for r in rows["ELFINFO"] if r[1] == path]
    assert len(found) == 1, path
    return found[0]


@pytest.mark.root
def test_fixture_walks_and_skips(fixture_rows):
    rows, log, _ = fixture_rows
    assert log.texts("info") == ["进行ELF简易扫描", "开始收集ELF信息", f"开始收集 {APP} 包内elf信息[1/3]",
                           f"跳过虚拟化应用: {WINE} (类型: Wine应用)", f"开始收集 {TOOL} 包内elf信息[3/3]",
                           "开始批量插入数据...", "ELF信息收集完成"]
    assert rows["SKIPPEDVIRTUALAPPINFO"] == [(WINE, "WINE")]
    # The skipped package has no first-walk rows but its ELF file still gets an ELFINFO row.
    assert not [r for r in rows["EXEINFO"] + rows["SOINFO"] if r[0] == WINE]
    assert elf_row(rows, f"{ROOT}/wine/bin/winebox")[9] == "exe"
    # Two packages link libm: two EXEINFO rows, one SYMINFO row with its symbols.
    assert (APP, f"{ROOT}/app/bin/app", LIBM, "") in rows["EXEINFO"]
    assert (TOOL, f"{ROOT}/tool/bin/tool", LIBM, "") in rows["EXEINFO"]
    libm = [r for r in rows["SYMINFO"] if r[0] == LIBM]
    assert len(libm) == 1 and libm[0][1] == "libm.so.6" and "\ncos@GLIBC_2.2.5\n" in "\n" + libm[0][2]
    # The package's own libraries get no first-walk rows of their own.
    assert not [r for r in rows["EXEINFO"] if r[2].startswith(ROOT)]
    assert (APP, f"{ROOT}/app/lib/libfoo.so", LIBM, "") in rows["SOINFO"]
    # Only the dlopen caller is searched; its loader and libc strings count too, each once, and
    # "libGL.so.1 (fallback)" gives the same candidate as "libGL.so.1".
    [(deb, file, found)] = rows["DLOPENINFO"]
    assert (deb, file) == (APP, f"{ROOT}/app/bin/dlcaller")
    assert sorted(found.split("\n")) == ["lib64/ld-linux-x86-64.so.2", "libGL.so.1", "libc.so.6"]


@pytest.mark.root
@pytest.mark.parametrize("path", [f"{ROOT}/app/bin/app", ODD_NAME])
def test_fixture_executable_row(fixture_rows, path):
    rows, _, e = fixture_rows
    deb, file, require, provide, ldd, ldd_sys, sys_provide, full, self_include, kind, notfound = \
        elf_row(rows, path)
    assert (deb, provide, kind, full) == (APP, " ", "exe", "")
    assert ldd.split("\n") == [f"{ROOT}/app/lib/libfoo.so", f"{ROOT}/app/my lib/libbar.so",
                               "libgone.so => not found", LIBM, LIBC]
    assert ldd_sys == f"{LIBM}\n{LIBC}\n"
    assert sys_provide == e.get_nm_provide_res(LIBM) + "\n" + e.get_nm_provide_res(LIBC) + "\n"
    assert notfound == "libgone.so => not found\n"
    assert require == e.get_nm_require_res(path) and "gone" in require.split("\n")
    md5 = hashlib.md5(Path(LIBC).read_bytes()).hexdigest()
    assert self_include == f"{LIBC} {ROOT}/app/priv/libc.so.6 {md5}\n"
    assert not os.path.exists(f"{ROOT}/pwned") and not os.path.exists(f"{ROOT}/pwned2")


@pytest.mark.root
def test_fixture_library_rows_and_skipped_files(fixture_rows):
    rows, _, e = fixture_rows
    lib = elf_row(rows, f"{ROOT}/app/lib/libfoo.so")
    assert lib == (APP, f"{ROOT}/app/lib/libfoo.so", "", e.get_nm_provide_res(f"{ROOT}/app/lib/libfoo.so"),
                   "", "", "", "", "", "so", "")
    assert "foo" in lib[3].split("\n")
    files = {r[1] for r in rows["ELFINFO"]}
    # The truncated ELF file and the text file give no row, and the pass went on past them.
    assert f"{ROOT}/app/bin/truncated" not in files and f"{ROOT}/app/share/readme.txt" not in files
    assert f"{ROOT}/tool/bin/tool" in files


@pytest.mark.root
def test_fixture_full_scan_rows(installed, database, log):
    deb_dict, _ = installed
    e = collector(database, log, {TOOL: deb_dict[TOOL], APP: deb_dict[APP]}, full=True)
    e.run()
    rows = dict(((r[0], r[1]), r) for r in database.rows("SELECT debname, file, ldd_sys_full_provide FROM ELFINFO"))
    tool = rows[(TOOL, f"{ROOT}/tool/bin/tool")][2]
    assert tool == e._collect_full_dep_symbols(LIBM) + "\n" + e._collect_full_dep_symbols(LIBC) + "\n"
    # libm needs libc: libm's closure holds libc's symbols after its own.
    assert e._collect_full_dep_symbols(LIBM).startswith(e.get_nm_provide_res(LIBM) + "\n")
    assert (LIBM, frozenset()) in e._symbol_cache
    app = rows[(APP, f"{ROOT}/app/bin/app")][2]
    # The private libraries add their own system libraries' symbols (libm, libc), then the closures.
    assert app.startswith(e.get_nm_provide_res(LIBM) + "\n")


@pytest.mark.root
def test_unreadable_file_as_another_user(installed, tmp_path, staged):
    """An unreadable file goes to the high-permission map and never ends the pass."""
    deb_dict, _ = installed
    tmp_path.chmod(0o777)
    script = textwrap.dedent(f"""
        import json, sys
        from Waypost.content_scan import ElfInfo
        class Db:
            rows = {{}}
            def create_table(self, sql): pass
            def insert_batch(self, sql, rows): self.rows[sql.split()[2]] = rows
        class Log:
            lines = []
            def info(self, t): self.lines.append(t)
            error = debug = info
        db = Db()
        e = ElfInfo(None, None, False, db, Log(), {{{APP!r}: {deb_dict[APP]!r}}}, {{}})
        e.run()
        print(json.dumps([e.High_permission_file, sorted(r[1] for r in db.rows["ELFINFO"]), Log.lines[-1]]))
    """)
    out = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                          sys.executable, "-c", script], capture_output=True, text=True,
                         cwd=tmp_path, env=staged.environ(HOME=str(tmp_path)))
    assert out.returncode == 0, out.stderr
    import json
    high, files, last = json.loads(out.stdout.splitlines()[-1])
    assert high == {APP: [f"{ROOT}/app/bin/secret"]}
    assert f"{ROOT}/app/bin/app" in files and f"{ROOT}/app/bin/secret" not in files
    assert last == "ELF信息收集完成"


# Odd files and failures ---------------------------------------------------------------------


def copy_elf(folder, name):
    target = Path(folder) / name
    target.write_bytes(Path("/usr/bin/true").read_bytes())
    target.chmod(0o755)
    return str(target)


def test_vanishing_files_are_skipped_with_a_reason(database, log, tmp_path):
    first = copy_elf(tmp_path, "first")
    gone_early = copy_elf(tmp_path, "gone-early")
    gone_inside = copy_elf(tmp_path, "gone-inside")
    last = copy_elf(tmp_path, "last")

    class Vanishing(ElfInfo):
        def parse_elf_file_type_new(self, path):
            if path == first and os.path.exists(gone_early):
                os.unlink(gone_early)  # gone before the pass reaches it
            return super().parse_elf_file_type_new(path)

        def get_nm_require_res(self, path):
            if path == gone_inside:
                os.unlink(path)  # gone while the pass examines it
                raise FileNotFoundError(2, "No such file or directory", path)
            return super().get_nm_require_res(path)

    deb = {"waypost-fx-elfscan-a": [first, gone_early], "waypost-fx-elfscan-b": [gone_inside, last]}
    collector(database, log, deb, cls=Vanishing).run()
    files = [r[0] for r in database.rows("SELECT file FROM ELFINFO")]
    assert files == [first, last]
    assert {r[1] for r in database.rows("SELECT * FROM EXEINFO")} == {first, last}
    errors = log.texts("error")
    assert any(gone_early in t and "no longer exists" in t for t in errors)
    assert any(gone_inside in t and "No such file" in t for t in errors)
    assert gone_early not in str(Vanishing.High_permission_file)
    assert log.texts("info")[-1] == "ELF信息收集完成"


def test_a_failure_mid_pass_writes_no_rows(database, log, tmp_path, monkeypatch):
    files = [copy_elf(tmp_path, "one"), copy_elf(tmp_path, "two")]
    real = content_scan.is_virtual_app

    def classifier(pkg, pkg_files, desktop_exec=None):
        if pkg.endswith("-b"):
            raise RuntimeError("classifier broke")
        return real(pkg, pkg_files, desktop_exec)

    monkeypatch.setattr(content_scan, "is_virtual_app", classifier)
    e = collector(database, log, {"waypost-fx-elfscan-a": files[:1], "waypost-fx-elfscan-b": files[1:]})
    with pytest.raises(RuntimeError, match="classifier broke"):
        e.run()
    for table in TABLES:
        assert database.rows(f"SELECT * FROM {table}") == []


def test_desktop_exec_reaches_the_classifier(database, log, tmp_path, monkeypatch):
    seen = []
    monkeypatch.setattr(content_scan, "is_virtual_app",
                        lambda pkg, files, exe=None: seen.append((pkg, exe)) or (True, "NEWKIND"))
    monkeypatch.setitem(ElfInfo._desktop_exec_map, "waypost-fx-elfscan-a", "/opt/a/bin/a")
    collector(database, log, {"waypost-fx-elfscan-a": [], "waypost-fx-elfscan-b": []}).run()
    assert seen == [("waypost-fx-elfscan-a", "/opt/a/bin/a"), ("waypost-fx-elfscan-b", None)]
    assert "跳过虚拟化应用: waypost-fx-elfscan-a (类型: NEWKIND)" in log.texts("info")
    assert database.rows("SELECT * FROM SKIPPEDVIRTUALAPPINFO") == [
        ("waypost-fx-elfscan-a", "NEWKIND"), ("waypost-fx-elfscan-b", "NEWKIND")]


@pytest.mark.bus
def test_progress_reaches_the_session_bus(progress_service, database, log, tmp_path, capsys):
    from Waypost.progress_bus import ExternalController
    service = progress_service("int")
    deb = {"waypost-fx-elfscan-p1": [copy_elf(tmp_path, "p1")],
           "waypost-fx-elfscan-wine": [copy_elf(tmp_path, "w")],
           "waypost-fx-elfscan-p3": [], "waypost-fx-elfscan-p4": []}
    e = collector(database, log, deb, controller=ExternalController(), start=5)
    assert e.run() == 8
    assert service.received() == [6, 7, 8]
    assert capsys.readouterr().out == "send 6\nsend 7\nsend 8\n"
    # Each step is sent just after its package's line, before its files are examined.
    assert [t for t in log.texts("info") if "包内elf信息" in t] == [
        "开始收集 waypost-fx-elfscan-p1 包内elf信息[1/4]", "开始收集 waypost-fx-elfscan-p3 包内elf信息[3/4]",
        "开始收集 waypost-fx-elfscan-p4 包内elf信息[4/4]"]


def test_symbol_name_that_is_not_utf8_keeps_the_program(install_debs, database, log, tmp_path):
    """A library exporting caf\\xe9 and a program needing it: both get their rows, the name in one
    text form on the requiring and the providing side."""
    from fixtures.odd_symbols import APP_PATH, LIB_PATH, ODD_APP, ODD_LIB, ODD_TEXT, odd_symbol_debs

    install_debs(*odd_symbol_debs(tmp_path))
    assert subprocess.run([APP_PATH]).returncode == 0
    collector(database, log, {ODD_APP: [APP_PATH], ODD_LIB: [LIB_PATH]}).run()
    assert not [t for t in log.texts("error") if "跳过文件" in t]
    (require, ldd), = database.rows(f"SELECT require, ldd FROM ELFINFO WHERE file = '{APP_PATH}'")
    assert ODD_TEXT in require.split("\n") and ldd.split("\n") == [LIB_PATH, LIBC]
    assert database.rows(f"SELECT debname, ldd FROM EXEINFO WHERE file = '{APP_PATH}'") == [
        (ODD_APP, LIB_PATH), (ODD_APP, LIBC)]
    (provide,), = database.rows(f"SELECT provide FROM SYMINFO WHERE path = '{LIB_PATH}'")
    assert ODD_TEXT in provide.split("\n")


def test_fifo_among_the_files_is_skipped(database, log, tmp_path):
    """A FIFO where a file was listed (swapped after the listing, or a caller's own list) is skipped
    with its reason; the pass neither blocks nor loses the ordinary file beside it."""
    import threading

    fifo = tmp_path / "libswapped.so"
    os.mkfifo(fifo)
    exe = tmp_path / "tool"
    exe.write_bytes(Path("/bin/true").read_bytes())
    exe.chmod(0o755)
    e = collector(database, log, {"p": [str(fifo), str(exe)]})
    worker = threading.Thread(target=e.run, daemon=True)
    worker.start()
    worker.join(30)
    assert not worker.is_alive(), "the ELF pass blocked on a FIFO"
    assert any(str(fifo) in t for t in log.texts("error"))
    assert database.rows("SELECT file FROM EXEINFO") == [(str(exe),)]


# A FIFO where a library should be ---------------------------------------------------------------


STALL = FifoLibrary("waypost-fx-elfscan-fifo")

# The collection of the one package in a process of its own (a pass that waits on the FIFO for
# ever must not hold the suite): its rows and its log lines, as JSON.
STALL_SCRIPT = textwrap.dedent(f"""
    import json
    from Waypost.content_scan import ElfInfo
    class Db:
        rows = {{}}
        def create_table(self, sql): pass
        def insert_batch(self, sql, rows): self.rows.setdefault(sql.split()[2], []).extend(rows)
    class Log:
        lines = []
        def info(self, t): self.lines.append(["info", t])
        def error(self, t): self.lines.append(["error", t])
        debug = info
    db = Db()
    ElfInfo(None, None, False, db, Log(), {{{STALL.name!r}: [{STALL.app!r}]}}, {{}}).run()
    print(json.dumps([db.rows, Log.lines]))
""")


@pytest.fixture(scope="module")
def stalling_package(tmp_path_factory):
    yield from STALL.for_module(tmp_path_factory)


@pytest.mark.root
@pytest.mark.parametrize("env, seconds", [({}, 20), ({"LD_BIND_NOT": "1"}, 90)],
                         ids=["in-process search", "the loader traced"])
def test_a_fifo_on_the_library_path_never_stalls_the_collection(stalling_package, env, seconds):
    """The package's postinst put a FIFO where its program's run path finds the library. The
    in-process search passes it over; where the loader traces the file (LD_BIND_NOT: every file),
    the time limit ends it, the file's trace counts as failed with a logged reason, and no loader
    is left waiting on the FIFO."""
    app = stalling_package.app
    try:
        run = subprocess.run([sys.executable, "-c", STALL_SCRIPT], capture_output=True, text=True,
                             env={**os.environ, **env}, timeout=seconds)
    except subprocess.TimeoutExpired:
        pytest.fail("the collection waited on the FIFO")
    finally:
        left = stalling_package.release_readers()
    assert not left, "a loader was left waiting on the FIFO"
    assert run.returncode == 0, run.stderr
    rows, lines = json.loads(run.stdout.splitlines()[-1])
    errors = [t for level, t in lines if level == "error"]
    if env:
        assert errors == [f"ldd: {app}: the loader trace ran past 30 seconds and was ended"]
        assert rows.get("EXEINFO", []) == [] and rows.get("ELFINFO", []) == []
    else:
        assert errors == []
        assert [r[2] for r in rows["EXEINFO"]] == [LIBC]
        (row,), = [[r for r in rows["ELFINFO"] if r[1] == app]]
        assert row[4].split("\n") == ["libwaypostfifo.so => not found", LIBC]
