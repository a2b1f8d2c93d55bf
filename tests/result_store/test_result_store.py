"""TavroUpGradeDataBase on real SQLite files, read back through Python's own sqlite3 module."""
import os
import sqlite3
import threading
import time

import pytest

import Waypost.result_store as result_store
from Waypost.result_store import TavroUpGradeDataBase

T_TABLE = "\n        CREATE TABLE T(\n        a   TEXT    NOT NULL,\n        b   INTEGER);"
T_INSERT = "insert into T (a, b) values (?, ?)"


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "collect_information.db")


@pytest.fixture
def db(path):
    handle = TavroUpGradeDataBase.create(path)
    handle.create_table(T_TABLE)
    yield handle
    handle.close()


def rows_on_disk(path, sql="select a, b from T order by rowid"):
    """What another connection sees: only committed rows."""
    con = sqlite3.connect(path)
    try:
        return con.execute(sql).fetchall()
    finally:
        con.close()


def tables_on_disk(path):
    return [r[0] for r in rows_on_disk(path, "select name from sqlite_master where type='table' order by name")]


@pytest.mark.parametrize("text, runs", [
    ("\n    CREATE TABLE N(x)", True),
    ("create table N(x)", True),
    ("  \t\nCREATE TABLE N(x)  \n", True),
    ("Create TABLE N(x)", False),
    ("/* c */ CREATE TABLE N(x)", False),
    ("", False),
])
def test_create_table_runs_only_create_statements(db, path, text, runs):
    assert db.create_table(text) is None
    assert ("N" in tables_on_disk(path)) is runs


@pytest.mark.parametrize("op, args, expected", [
    ("select_one", ("\n   SELECT 1, 'x'",), (1, "x")),
    ("select_one", ("select a from T where b = 99",), None),
    ("select_all", ("select a from T where b = 99",), []),
    ("select_many", ("select 1 union select 2 union select 3",), [(1,)]),
    ("select_one", ("Select 1",), False),
    ("select_all", ("WITH q AS (SELECT 1) SELECT * FROM q",), False),
    ("select_all", ("-- c\nSELECT 1",), False),
    ("select_all", (T_INSERT,), False),
    ("select_many", ("   ",), False),
    ("select_one", (), False),
    ("insert", ("SELECT 1",), None),
])
def test_statement_kind_test(db, op, args, expected):
    assert getattr(db, op)(*args) == expected


@pytest.mark.parametrize("size, count", [(1, 1), (2, 2), (5, 3), (0, 3), (-1, 3)])
def test_select_many_size(db, size, count):
    rows = db.select_many("select 1 union select 2 union select 3", size=size)
    assert rows == [(1,), (2,), (3,)][:count]


def test_parameters_after_a_refused_insert_fail_the_strip(db):
    with pytest.raises(AttributeError, match="has no attribute 'strip'"):
        db.insert("SELECT 1", (1,))


@pytest.mark.parametrize("op, args, expected", [
    ("select_one", ("SELECT a, b FROM T WHERE a = ?", ("x'; DROP TABLE T; --",)), ("x'; DROP TABLE T; --", 1)),
    ("select_all", ("select b from T where a = :a", {"a": "plain"}), [(2,)]),
    ("select_many", ("select b from T where b >= ? order by b", [1]), [(1,)]),
    ("select_one", ("Select 1", (1,)), False),
    ("select_one", ((1,),), False),
])
def test_reads_bind_parameters(db, op, args, expected):
    """Values from outside reach a read as bound parameters, never as statement text."""
    db.insert_batch(T_INSERT, [("x'; DROP TABLE T; --", 1), ("plain", 2)])
    assert getattr(db, op)(*args) == expected
    assert db.select_one("select count(*) from T") == (2,)


def test_rows_are_visible_at_once_and_lost_without_commit(db, path):
    db.insert(T_INSERT, ("a", 1))
    db.insert("INSERT into T (a, b) values (?, ?)", ("b", 2))
    assert db.select_all("select a, b from T order by rowid") == [("a", 1), ("b", 2)]
    assert rows_on_disk(path) == []
    db.close()
    assert rows_on_disk(path) == []


@pytest.mark.parametrize("commit_by", ["commit", "create_table"])
def test_commit_and_table_creation_commit_open_rows(db, path, commit_by):
    db.insert(T_INSERT, ("a", 1))
    db.insert_batch(T_INSERT, [("b", 2), ("c", None)])
    if commit_by == "commit":
        db.commit()
    else:
        db.create_table("CREATE TABLE LATER(x)")
    db.insert(T_INSERT, ("after", 3))
    db.close()
    assert rows_on_disk(path) == [("a", 1), ("b", 2), ("c", None)]


def test_refused_create_commits_nothing(db, path):
    db.insert(T_INSERT, ("a", 1))
    db.create_table("Create TABLE LATER(x)")
    db.close()
    assert rows_on_disk(path) == []


def test_failed_create_keeps_rows_pending(db, path):
    db.insert(T_INSERT, ("a", 1))
    with pytest.raises(sqlite3.OperationalError, match="table T already exists"):
        db.create_table(T_TABLE)
    assert rows_on_disk(path) == []
    db.commit()
    assert rows_on_disk(path) == [("a", 1)]


def test_empty_batch_runs_nothing(db):
    assert db.insert_batch("this is not sql", []) is None
    assert db.insert_batch("this is not sql", None) is None


def test_large_batch_in_one_call(db, path):
    rows = [(f"lib{i}.so", i) for i in range(50000)]
    start = time.monotonic()
    db.insert_batch(T_INSERT, rows)
    elapsed = time.monotonic() - start
    db.commit()
    assert rows_on_disk(path, "select count(*), sum(b) from T") == [(50000, sum(range(50000)))]
    assert elapsed < 10


def test_batch_stops_at_the_first_bad_row_as_sqlite3_does(db, path):
    rows = [("a", 1), ("b", 2), (None, 3), ("d", 4)]
    with pytest.raises(sqlite3.IntegrityError):
        db.insert_batch(T_INSERT, rows)
    db.commit()
    assert rows_on_disk(path) == [("a", 1), ("b", 2)]


@pytest.mark.parametrize("sql, params", [
    ("insert into T (a, b) values (?, ?)", (None, 1)),
    ("insert into T (a, b) values (?, ?)", ("x",)),
    ("insert into T (a, b) values (?, ?)", "ab"),
    ("insert into T (a, b) values (?, ?)", 5),
    ("insert into T (a, b) values (?, ?)", ("x", object())),
    ("insert into T (a, b) values (?, ?)", ("x", 2**70)),
    ("insert into T (a, b) values (?, ?)", ("\ud800", 1)),
    ("insert into T (a, b) values (:a, :b)", {"a": "x"}),
    ("insert into T (a, b) values (?, ?)", {"a": "x", "b": 1}),
    ("insert into T (a, b) values (?, ?); select 1", ("x", 1)),
    ("insert into T (a, b) values ('a\0', 1)", ()),
    ("insert into NOPE values (?)", (1,)),
    ("insert into T (a, b) values (:a, :b)", {"a": "x", "b": b"\x00\xff"}),
])
def test_errors_and_binding_match_python_sqlite3(db, tmp_path, sql, params):
    """Every outcome (row or exception class and text) is the one Python's sqlite3 gives."""
    ref = sqlite3.connect(str(tmp_path / "ref.db"), check_same_thread=False)
    ref.execute(T_TABLE)

    def outcome(run, read):
        try:
            run()
        except Exception as e:  # noqa: BLE001 - the exception is the outcome compared
            return type(e), str(e), getattr(e, "sqlite_errorname", None)
        return read()

    ours = outcome(lambda: db.insert(sql, params), lambda: db.select_all("select a, b, typeof(b) from T"))
    theirs = outcome(lambda: ref.execute(sql, params),
                     lambda: ref.execute("select a, b, typeof(b) from T").fetchall())
    ref.close()
    assert ours == theirs


def test_values_round_trip_with_sqlite3_types(db, path):
    db.create_table("CREATE TABLE V(v)")
    values = [None, 0, -2**63, 2**63 - 1, 1.5, "", "文字", b"", b"\x00\xff", True, bytearray(b"ba")]
    db.insert_batch("insert into V (v) values (?)", [(v,) for v in values])
    expected = [None, 0, -2**63, 2**63 - 1, 1.5, "", "文字", b"", b"\x00\xff", 1, b"ba"]
    got = [r[0] for r in db.select_all("select v from V order by rowid")]
    assert got == expected and [type(v) for v in got] == [type(v) for v in expected]
    db.commit()
    assert [r[0] for r in rows_on_disk(path, "select v from V order by rowid")] == expected


def test_undecodable_text_is_an_operational_error(db):
    with pytest.raises(sqlite3.OperationalError, match="Could not decode to UTF-8 column"):
        db.select_all("select cast(x'ff' as text)")


def test_closed_handle_is_a_programming_error(db):
    db.close()
    db.close()
    with pytest.raises(sqlite3.ProgrammingError, match="Cannot operate on a closed database."):
        db.select_all("select 1")
    with pytest.raises(sqlite3.ProgrammingError):
        db.commit()


def test_create_replaces_an_existing_database(db, path):
    db.insert(T_INSERT, ("a", 1))
    db.commit()
    fresh = TavroUpGradeDataBase.create(path)
    assert fresh.select_all("select name from sqlite_master") == []
    fresh.close()
    assert tables_on_disk(path) == []


@pytest.mark.parametrize("how", ["create", "open"])
def test_directory_as_database_path_is_a_clear_error(tmp_path, how):
    folder = tmp_path / "a folder"
    folder.mkdir()
    if how == "create":
        with pytest.raises(IsADirectoryError) as err:
            TavroUpGradeDataBase.create(str(folder))
        assert err.value.filename == str(folder)
    else:
        with pytest.raises(sqlite3.OperationalError, match="unable to open database file") as err:
            TavroUpGradeDataBase(str(folder))
        assert str(folder) in str(err.value) and "Is a directory" in str(err.value)
    assert folder.is_dir() and list(folder.iterdir()) == []


def test_missing_folder_is_an_operational_error(tmp_path):
    target = tmp_path / "missing" / "x.db"
    with pytest.raises(sqlite3.OperationalError, match="unable to open database file") as err:
        TavroUpGradeDataBase.create(str(target))
    assert str(target) in str(err.value)
    assert err.value.sqlite_errorname == "SQLITE_CANTOPEN"


def test_one_handle_from_many_threads(db, path):
    def writer(n):
        for i in range(200):
            db.insert(T_INSERT, (f"t{n}", i))
            assert db.select_one("select count(*) from T")[0] >= 1

    threads = [threading.Thread(target=writer, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    db.commit()
    assert rows_on_disk(path, "select a, count(*) from T group by a order by a") == [
        (f"t{n}", 200) for n in range(4)]


def test_long_query_lets_other_threads_run(db):
    """The interpreter lock is released while SQLite works."""
    done = threading.Event()
    heavy = ("select count(*) from (with recursive c(x) as (select 1 union all select x + 1 "
             "from c where x < 3000000) select x from c)")

    def query():
        db.select_one(heavy)
        done.set()

    worker = threading.Thread(target=query)
    ticks = 0
    worker.start()
    while not done.is_set():
        ticks += 1
        time.sleep(0.001)
    worker.join()
    assert ticks > 20


def test_self_test_leaves_one_sysinfo_row(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "test").write_text("not a database")
    assert result_store.test() is None
    assert rows_on_disk(str(tmp_path / "test"), "select field, value from SYSINFO") == [("buildid", "48858")]


# The batch cases run in a child process: a hang there must fail the test, not stall the suite.
BATCH_CHILD = """
import itertools, sys
from Waypost.result_store import TavroUpGradeDataBase
db = TavroUpGradeDataBase.create(sys.argv[1])
db.create_table("CREATE TABLE T(a TEXT NOT NULL, b INTEGER)")
db.create_table("CREATE TABLE L(a TEXT, b INTEGER)")
db.insert_batch("insert into L values (?, ?)", [("x", 1), ("y", 2)])
db.commit()

def looked_up(names):
    # a row source that reads the handle it feeds
    for name in names:
        (b,) = db.select_one("select b from L where a = ?", (name,))
        yield (name, b)

mode = sys.argv[2]
if mode == "reentrant":
    db.insert_batch("insert into T values (?, ?)", looked_up(["x", "y", "x"] * 400))
    db.commit()
    print("done", flush=True)
    sys.exit(0)
rows = looked_up(itertools.cycle(["x", "y"])) if mode == "endless generator" \\
    else itertools.repeat(("z", 3), 10**9)
print("started", flush=True)
try:
    db.insert_batch("insert into T values (?, ?)", rows)
except KeyboardInterrupt:
    print("interrupted", flush=True)
    db.close()
"""


def run_batch_child(tmp_path, mode):
    import subprocess
    import sys
    return subprocess.Popen([sys.executable, "-c", BATCH_CHILD, str(tmp_path / "b.db"), mode],
                            stdout=subprocess.PIPE, text=True)


def test_batch_rows_may_read_the_same_handle(tmp_path):
    child = run_batch_child(tmp_path, "reentrant")
    try:
        out, _ = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == 0 and out == "done\n"
    assert rows_on_disk(str(tmp_path / "b.db"), "select a, b from T order by rowid") == \
        [("x", 1), ("y", 2), ("x", 1)] * 400


@pytest.mark.parametrize("mode", ["endless generator", "endless native iterator"])
def test_ctrl_c_stops_a_long_batch(tmp_path, mode):
    import signal
    child = run_batch_child(tmp_path, mode)
    try:
        assert child.stdout.readline() == "started\n"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=20)
    finally:
        child.kill()
    assert out == "interrupted\n"
