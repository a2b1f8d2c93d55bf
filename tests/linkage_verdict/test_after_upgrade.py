"""The comparers after a real change of the system between collection and comparison, in one
process: executables removed or relinked, a private library copy replaced, a fixture package
upgraded with dpkg -i; and the symbol-database check with its stand-in database."""
import os
import shutil
import sqlite3

import pytest

import Waypost.linkage_verdict as lv
from conftest import collect, package_files
from fixtures.logs import RecordingLog
from lv_fixtures import APP, LIBC, ROOT, app_deb, helper_elf

NAMES = {APP: "LV App"}
LABEL = "LV App ( waypost-fx-lv-app )"
HELPER, APPEXE, BROKEN = (f"{ROOT}/app/bin/{n}" for n in ("helper", "app", "broken"))


@pytest.fixture
def collected_app(install_debs, tmp_path, database):
    """Version 1.0 installed and collected into a fresh database (committed)."""
    install_debs(app_deb(tmp_path / "v1"))
    deb_dict = {APP: package_files(APP)}
    collect(database, deb_dict, NAMES)
    return database, deb_dict


def ldd_compare(database, deb_dict):
    log = RecordingLog()
    c = lv.DiffLddCompare(database, log, deb_dict, NAMES)
    c.compare_info()
    return c, log


@pytest.mark.root
def test_nothing_changed_gives_no_finding(collected_app):
    c, log = ldd_compare(*collected_app)
    assert lv.DiffLddCompare.status == [] and log.records == [] and c.return_deb_set == set()


@pytest.mark.root
def test_removed_and_relinked_executables(collected_app, tmp_path):
    """Same process as the collection: the collector's ldd memo must not answer for the comparer."""
    db, deb_dict = collected_app
    os.unlink(BROKEN)
    rebuilt = helper_elf(tmp_path / "helper", zlib=True)  # libz instead of libm
    shutil.copyfile(rebuilt, HELPER)
    c, log = ldd_compare(db, deb_dict)
    assert lv.DiffLddCompare.status == [
        (LABEL, "库文件丢失", BROKEN),
        (LABEL, "依赖文件变化，存在潜在运行风险", HELPER),
    ]
    assert c.return_deb_set == {APP}
    assert log.records == [("info", f"ldd_losts uncompat package add:{APP}"),
                           ("error", f"库文件丢失: {APP}/{BROKEN}"),
                           ("info", f"ldd_change uncompat package add:{APP}")]


@pytest.mark.root
def test_truncated_or_folderless_executable_is_lost(collected_app):
    """The comparer's own ldd answer is None for a truncated ELF file and for a removed folder:
    both are lost executables, and the comparer goes on."""
    db, deb_dict = collected_app
    with open(APPEXE, "rb") as f:
        data = f.read()
    with open(APPEXE, "wb") as f:
        f.write(data[:600])
    shutil.rmtree(f"{ROOT}/app/priv")
    c, log = ldd_compare(db, deb_dict)
    assert lv.DiffLddCompare.status == [(LABEL, "库文件丢失", APPEXE)]
    lv.DiffLddCompare.status.clear()
    # A row whose executable's folder is gone: recorded by hand, as no package leaves one behind.
    db.insert_batch("INSERT INTO ELFINFO (debname,file,require,provide,ldd,ldd_sys,ldd_sys_provide,"
                    "ldd_sys_full_provide,self_include,type,notfound) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
                    [(APP, f"{ROOT}/app/priv/tool", "", " ", "", "", "", "", "", "exe", "")])
    ldd_compare(db, deb_dict)
    assert [s[2] for s in lv.DiffLddCompare.status] == [APPEXE, f"{ROOT}/app/priv/tool"]


@pytest.mark.root
def test_a_grown_dependency_list_is_no_change(collected_app, tmp_path):
    db, deb_dict = collected_app
    shutil.copyfile(helper_elf(tmp_path / "helper", zlib=False), HELPER)  # libm and libz
    ldd_compare(db, deb_dict)
    assert lv.DiffLddCompare.status == []


@pytest.mark.root
def test_upgrade_with_dpkg(collected_app, install_debs, tmp_path):
    """Version 2.0 drops the helper and links the app without libm."""
    db, deb_dict = collected_app
    install_debs(app_deb(tmp_path / "v2", "2.0", helper=False, app_links_libm=False))
    c, log = ldd_compare(db, deb_dict)
    assert lv.DiffLddCompare.status == [
        (LABEL, "依赖文件变化，存在潜在运行风险", APPEXE),
        (LABEL, "库文件丢失", HELPER),
    ]


@pytest.mark.root
def test_self_include_after_the_copy_and_the_library_vanish(collected_app):
    db, deb_dict = collected_app
    copy = f"{ROOT}/app/priv/libc.so.6"
    os.unlink(copy)
    log = RecordingLog()
    c = lv.SelfIncludeCompare(db, log, deb_dict, NAMES)
    c.compare_info()
    assert lv.SelfIncludeCompare.status == [(LABEL, "包内系统库丢失", copy)]
    assert log.records == [("info", f"self_lost uncompat package add:{APP}"),
                           ("error", f"包内系统库丢失: {copy}")]
    # A system library that is gone wins over the lost copy; the recorded text is rewritten to
    # name a system library that does not exist.
    c.sys_lib_in_deb[APP] = {t.replace(LIBC, "/lib/x86_64-linux-gnu/libwaypost-gone.so.6")
                             for t in c.sys_lib_in_deb[APP]}
    c.compare_self_include()
    assert lv.SelfIncludeCompare.status[-1] == (LABEL, "系统库丢失", "/lib/x86_64-linux-gnu/libwaypost-gone.so.6")


def test_self_include_text_with_blanks_and_lines_does_not_end_the_comparer(tmp_path, log):
    lib = tmp_path / "sys lib" / "libc.so.6"
    copy = tmp_path / "My App" / "libc.so.6"
    for p in (lib, copy):
        p.parent.mkdir()
    lib.write_bytes(b"system")
    copy.write_bytes(b"private")
    import hashlib
    md5 = hashlib.md5(b"private").hexdigest()

    class Rows:
        def select_all(self, sql):
            return [("p", f"{lib} {copy} {md5}\n", "/x"), ("p", "not three fields\n", "/y"),
                    ("q", f"{lib} {lib} {hashlib.md5(b'system').hexdigest()}\n", "/z")]

    lv.SelfIncludeCompare(Rows(), log, {}, {"p": "P", "q": "Q"}).compare_info()
    assert lv.SelfIncludeCompare.status == [("P ( p )", "系统库自包含不规范", str(copy))]
    assert log.errors() == ["自包含记录无法解析 (p): not three fields"]


@pytest.fixture
def symbol_db(tmp_path):
    """Stand-in of the platform's symbol database: a test1 table behind a result-database handle."""
    from Waypost.result_store import TavroUpGradeDataBase
    path = tmp_path / "symbols.db"
    with sqlite3.connect(path) as conn:
        conn.execute("CREATE TABLE test1 (source TEXT, elf TEXT, version TEXT, symbol TEXT, base TEXT)")
        conn.executemany("INSERT INTO test1 VALUES (?,?,?,?,?)", [
            ("zlib", "libz.so.1", "1:1.2.13", "shanchu", ""),
            ("o'brien", "libm.so.6", "1.0' OR '1'='1", "shanchu", ""),
            ("zlib2", "libz.so.1", "2", "shanchu", ""),
            ("zlib", "libz.so.1", "1:1.2.13", "deflate", ""),
            ("other", "libc.so.6", "9", "shanchu", ""),
        ])
    db = TavroUpGradeDataBase(str(path))
    yield db
    db.close()


@pytest.mark.parametrize("name_version, found", [
    ({}, []),
    ({"zlib": "1:1.2.13"}, ["/lib/x86_64-linux-gnu/libz.so.1"]),
    ({"zlib": "1:1.2.13", "zlib2": "2"}, ["/lib/x86_64-linux-gnu/libz.so.1"]),
    # Quotes are values, not SQL: no row matches this pair, and no row is let in by it.
    ({"o'brien": "1.0"}, []),
    ({"o'brien": "1.0' OR '1'='1"}, ["/lib/x86_64-linux-gnu/libm.so.6"]),
    ({"zlib' --": "1:1.2.13"}, []),
])
def test_removed_libraries_from_the_symbol_database(database, symbol_db, log, name_version, found):
    database.create_table("CREATE TABLE EXEINFO (debname TEXT, file TEXT, ldd TEXT, provide TEXT)")
    database.insert_batch("INSERT INTO EXEINFO VALUES (?,?,?,?)", [
        ("p", "/opt/p/a", "/lib/x86_64-linux-gnu/libz.so.1", ""),
        ("p", "/opt/p/a", "/lib/x86_64-linux-gnu/libm.so.6", ""),
    ])
    c = lv.DiffLddCompare(database, log, {}, {"p": "P"}, symbol_db=symbol_db, name_version=name_version)
    c.compare_elf_ldd_with_sym_db()
    assert lv.DiffLddCompare.status == [("P ( p )", "链接库缺失", lib) for lib in found]
    assert c.return_deb_set == ({"p"} if found else set())
    assert log.texts() == ["ldd_losted uncompat package add:p"] * len(found)
