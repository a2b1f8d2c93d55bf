"""DiffSymCompare against the versioned symbol database: lists rebuilt from base rows and change
lines, judged libraries and the packages linking them."""
import sqlite3

import apt_pkg
import pytest

import Waypost.linkage_verdict as lv

LIB = "libwpfxsym.so.1"
SRC = "waypost-fx-sym-src"


@pytest.fixture(autouse=True)
def fresh_symbol_findings():
    lv.DiffSymCompare.status.clear()
    yield
    lv.DiffSymCompare.status.clear()


def symbol_database(path, rows):
    """Stand-in of the platform's symbol database: test1 behind a result-database handle."""
    from Waypost.result_store import TavroUpGradeDataBase
    with sqlite3.connect(path) as conn:
        conn.execute("CREATE TABLE test1 (source TEXT, elf TEXT, version TEXT, symbol TEXT, base TEXT)")
        conn.executemany("INSERT INTO test1 VALUES (?,?,?,?,?)", rows)
    conn.close()
    return TavroUpGradeDataBase(str(path))


@pytest.fixture
def symbol_db(tmp_path):
    db = symbol_database(tmp_path / "symbols.db", [
        (SRC, LIB, "1.2", "a\nc", "1"),
        (SRC, LIB, "1.5", "-a\nb", ""),
        (SRC, LIB, "2.0", "shanchu", ""),
        (SRC, LIB, "1:0.1", "-c", ""),
    ])
    yield db
    db.close()


def comparer(database, log, symbol_db, name_version=None, deb_name=None):
    return lv.DiffSymCompare(database, log, {}, deb_name or {}, symbol_db=symbol_db,
                             name_version=name_version or {})


@pytest.mark.parametrize("version, elf_sym, expected", [
    ("1.2", "a\nc", False),          # the base list itself
    ("1.0", "a\nc", False),          # earlier: base list, no version row looked up
    ("1.2", "a\nc\nd", True),        # one symbol more
    ("1.2", "c", False),             # a subset
    ("1.5", "a\nc", True),           # -a b applied: c and b
    ("1.5", "c", False),
    ("1.5", "b c", False),           # one line of words
    ("1.7", "a\nc", False),          # later, no row for exactly it: base list
    ("2.0", "zzz\nyyy", False),      # gone at that version
    ("1:0.1", "c", True),            # epoch makes it later than 2.0 and 1.2
])
def test_compare_symbol(database, log, symbol_db, version, elf_sym, expected):
    c = comparer(database, log, symbol_db)
    assert c.compare_symbol(LIB, elf_sym, SRC, version) is expected


@pytest.mark.parametrize("version, base", [
    ("1.10", "1.9"), ("1:0.1", "2.0"), ("1.0~rc1", "1.0"), ("1.0", "1.0"), ("2.0-1", "2.0"),
    ("1.0+b1", "1.0"), ("0.9", "1.0"),
])
def test_version_order_is_debian_order(database, log, tmp_path, version, base):
    """A version row is used exactly when python-apt orders the version after the base."""
    db = symbol_database(tmp_path / "order.db", [
        (SRC, LIB, base, "a", "1"), (SRC, LIB, version, "-a\nb", "")])
    apt_pkg.init()
    later = apt_pkg.version_compare(version, base) > 0
    c = comparer(database, log, db)
    assert c.compare_symbol(LIB, "a", SRC, version) is later
    db.close()


@pytest.mark.parametrize("name", ["source", "o'brien.so", 'x" OR "1"="1'])
def test_names_are_values_not_sql(database, log, tmp_path, name):
    """A library named like a test1 column, or holding quotes, matches only its own rows."""
    db = symbol_database(tmp_path / "odd.db", [
        ("other", "libother.so", "1", "x", "1"),
        (SRC, name, "1", "y", "1"),
    ])
    database.create_table("CREATE TABLE SYMINFO (path TEXT, elf TEXT, provide TEXT)")
    database.create_table("CREATE TABLE EXEINFO (debname TEXT, file TEXT, ldd TEXT, provide TEXT)")
    database.insert_batch("INSERT INTO SYMINFO VALUES (?,?,?)", [(f"/usr/lib/{name}", name, "y\nz")])
    database.insert_batch("INSERT INTO EXEINFO VALUES (?,?,?,?)",
                          [("waypost-fx-sym-p", "/opt/p/a", f"/usr/lib/{name}", "")])
    c = comparer(database, log, db, {SRC: "1"}, {"waypost-fx-sym-p": "P"})
    c.host_match_sym_with_sym_db()
    assert lv.DiffSymCompare.status == [("P ( waypost-fx-sym-p )", "符号数据库符号兼容检测不通过", name)]
    db.close()


@pytest.fixture
def recorded(database):
    database.create_table("CREATE TABLE SYMINFO (path TEXT, elf TEXT, provide TEXT)")
    database.create_table("CREATE TABLE EXEINFO (debname TEXT, file TEXT, ldd TEXT, provide TEXT)")
    database.insert_batch("INSERT INTO SYMINFO VALUES (?,?,?)", [
        (f"/usr/lib/{LIB}", LIB, "a\nc"),         # replaced by the later row of the name
        ("/usr/lib/libwpfxok.so", "libwpfxok.so", "k"),
        ("/usr/lib/libwpfxnobase.so", "libwpfxnobase.so", "n"),
        ("/usr/lib/libwpfxunknown.so", "libwpfxunknown.so", "u"),
        ("/usr/lib/libwpfxunlinked.so", "libwpfxunlinked.so", "q\nr"),
        (f"/usr/lib/x/{LIB}", LIB, "a\nc\nd"),
    ])
    database.insert_batch("INSERT INTO EXEINFO VALUES (?,?,?,?)", [
        ("waypost-fx-sym-p", "/opt/p/a", f"/usr/lib/{LIB}", ""),
        ("waypost-fx-sym-p", "/opt/p/b", f"/usr/lib/{LIB}", ""),
        ("waypost-fx-sym-q", "/opt/q/a", f"/usr/lib/{LIB}", ""),
        ("waypost-fx-sym-q", "/opt/q/a", "/usr/lib/libwpfxok.so", ""),
    ])
    return database


def test_host_match_with_symbol_database(recorded, log, tmp_path):
    db = symbol_database(tmp_path / "full.db", [
        (SRC, LIB, "1.2", "a\nc", "1"),
        ("waypost-fx-sym-ok", "libwpfxok.so", "1", "k", "1"),
        ("waypost-fx-sym-nobase", "libwpfxnobase.so", "2", "-n", ""),
        ("waypost-fx-sym-unlinked", "libwpfxunlinked.so", "1", "q", "1"),
    ])
    c = comparer(recorded, log, db,
                 {SRC: "1.2", "waypost-fx-sym-ok": "1", "waypost-fx-sym-nobase": "2",
                  "waypost-fx-sym-unlinked": "1"},
                 {"waypost-fx-sym-p": "P", "waypost-fx-sym-q": "Q"})
    c.host_match_sym_with_sym_db()
    # The later SYMINFO row of LIB (with d) is judged; the library without a base row is named
    # and passed over; the unlinked incompatible library gives nothing.
    assert lv.DiffSymCompare.status == [
        ("P ( waypost-fx-sym-p )", "符号数据库符号兼容检测不通过", LIB),
        ("Q ( waypost-fx-sym-q )", "符号数据库符号兼容检测不通过", LIB),
    ]
    assert c.return_deb_set == {"waypost-fx-sym-p", "waypost-fx-sym-q"}
    assert log.texts("info") == ["symbol_incompatible uncompat package add:waypost-fx-sym-p",
                                 "symbol_incompatible uncompat package add:waypost-fx-sym-q"]
    assert log.errors() == ["符号数据库缺少基准记录，未检测: libwpfxnobase.so (waypost-fx-sym-nobase)"]
    db.close()


def test_compare_symbol_without_base_row_is_a_lookup_error(database, log, symbol_db):
    with pytest.raises(LookupError, match="libnone.so"):
        comparer(database, log, symbol_db).compare_symbol("libnone.so", "a", SRC, "1")


def test_empty_syminfo_records_nothing(database, log, symbol_db):
    database.create_table("CREATE TABLE SYMINFO (path TEXT, elf TEXT, provide TEXT)")
    assert comparer(database, log, symbol_db).host_match_sym_with_sym_db() is None
    assert lv.DiffSymCompare.status == [] and log.records == []


def test_compare_info_never_runs_the_database_check(database, log, symbol_db):
    from sym_fixtures import elfinfo
    elfinfo(database, [])
    comparer(database, log, symbol_db, {SRC: "1.5"}).compare_info()
    assert lv.DiffSymCompare.status == []
