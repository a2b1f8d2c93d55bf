"""The extra-library collector from Python: set-up over the fixed package-name list, file selection
on dpkg's real lists, the symbol listing against the literal pipeline, and whole runs over
installed fixture packages."""
import os
import sqlite3
import subprocess
from pathlib import Path

import pytest

from fixtures.logs import RecordingLog
from xlib_fixtures import (ABSENT, C, CXX, EXE, LIB_C_LISTING, LIB_CXX_LISTING, MA, listing, pipeline,
                           symbol_text)

from Waypost.source_scan import SourcePackageInfo

SYMBOLS_SQL = ("CREATE TABLE symbols (\n            deb_name TEXT,\n            lib_name TEXT,\n"
               "            symbol TEXT,\n            PRIMARY KEY (deb_name, lib_name,symbol)\n        )")
DIFFERENCES_SQL = ("CREATE TABLE symbols_differences (\n            lib_name TEXT,\n"
                   "            version1 TEXT,\n            version2 TEXT,\n            symbol TEXT,\n"
                   "            type TEXT,\n            PRIMARY KEY (lib_name, version1, version2)\n        )")


def collector(extra_conf, tmp_path, text="", name="extra_lib.db"):
    extra_conf(text)
    log = RecordingLog()
    return SourcePackageInfo(log, str(tmp_path / name)), log


def rows(path):
    with sqlite3.connect(str(path)) as conn:
        return conn.execute("SELECT deb_name, lib_name, symbol FROM symbols ORDER BY rowid").fetchall()


def bare(tmp_path=None, arch="amd64"):
    """A collector without the constructor's work, for the file-selection and listing methods."""
    o = SourcePackageInfo.__new__(SourcePackageInfo)
    o.log, o.arch = RecordingLog(), arch
    return o


# Set-up


def test_module_imports_its_neighbours_and_defines_a_plain_class():
    import Waypost.source_scan as m
    from Waypost.host_tools import get_desktop_in_sys, run_command
    from Waypost.probe_base import BaseCollect

    assert (m.get_desktop_in_sys, m.run_command, m.BaseCollect) == (get_desktop_in_sys, run_command,
                                                                      BaseCollect)
    assert m.sqlite3 is sqlite3 and m.subprocess is subprocess and m.os is os
    assert SourcePackageInfo.__bases__ == (object,)
    own = [k for k in vars(SourcePackageInfo) if not k.startswith("__")]
    assert own == ["get_nm_provide_res", "get_file_list", "is_binary", "collect_info"]


def test_constructor_reads_the_list_and_creates_both_tables(extra_conf, tmp_path):
    c, log = collector(extra_conf, tmp_path, "a\tb\n\nc\na")
    assert list(vars(c)) == ["log", "extra_lib", "wdb", "arch", "conn", "cursor"]
    assert c.extra_lib == ["a", "b", "c", "a"]
    assert log.records == [("info", "待检测包共4个")]
    assert c.wdb == str(tmp_path / "extra_lib.db")
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout
    assert c.arch == arch.replace("\n", "")
    assert isinstance(c.conn, sqlite3.Connection) and isinstance(c.cursor, sqlite3.Cursor)
    with sqlite3.connect(c.wdb) as other:  # committed: another connection sees them
        assert other.execute("SELECT name, sql FROM sqlite_master WHERE type='table'").fetchall() == [
            ("symbols", SYMBOLS_SQL), ("symbols_differences", DIFFERENCES_SQL)]


def test_empty_list_logs_zero_and_a_run_logs_nothing(extra_conf, tmp_path):
    c, log = collector(extra_conf, tmp_path, " \n\t\n")
    assert c.extra_lib == []
    c.collect_info()
    assert log.records == [("info", "待检测包共0个")]
    assert rows(c.wdb) == []


def test_missing_list_fails_before_anything_is_logged_or_created(extra_conf, tmp_path):
    log = RecordingLog()
    with pytest.raises(FileNotFoundError):
        SourcePackageInfo(qam_log=log, wdb=str(tmp_path / "x.db"))
    assert log.records == [] and not (tmp_path / "x.db").exists()


def test_undecodable_list_fails(extra_conf, tmp_path):
    extra_conf(b"libx \xff\n")
    with pytest.raises(UnicodeDecodeError):
        SourcePackageInfo(RecordingLog(), str(tmp_path / "x.db"))
    assert not (tmp_path / "x.db").exists()


def test_database_in_a_missing_folder_fails_after_the_count(extra_conf, tmp_path):
    extra_conf("a b")
    log = RecordingLog()
    with pytest.raises(sqlite3.OperationalError):
        SourcePackageInfo(log, str(tmp_path / "no-such-folder" / "x.db"))
    assert log.records == [("info", "待检测包共2个")]


def test_constructing_again_keeps_the_rows(extra_conf, tmp_path):
    c, _ = collector(extra_conf, tmp_path, "a")
    c.cursor.execute("INSERT INTO symbols VALUES ('a', '/x', ' s ')")
    c.conn.commit()
    again = SourcePackageInfo(RecordingLog(), c.wdb)
    assert again.cursor.execute("SELECT * FROM symbols").fetchall() == [("a", "/x", " s ")]


def test_without_dpkg_the_architecture_is_empty(extra_conf, tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))
    c, _ = collector(extra_conf, tmp_path, "a")
    assert c.arch == ""


# File selection


def test_file_list_plain_and_architecture_names(installed):
    o = bare()
    assert installed["lib"] in o.get_file_list(C)
    # The plain name wins when both exist; a Multi-Arch: same package has only the qualified one.
    assert not os.path.exists(f"/var/lib/dpkg/info/{MA}.list")
    assert o.get_file_list(MA) == [installed["ma"]]
    files = o.get_file_list(C)
    assert installed["link"] in files and installed["script"] in files
    assert all(os.path.isfile(f) for f in files) and "/." not in files
    assert o.log.records == []


@pytest.mark.parametrize("name, arch", [(ABSENT, "amd64"), (ABSENT, ""), (MA, "i386"),
                                        ("../info/dpkg", "amd64")])
def test_file_list_that_cannot_be_read_names_the_plain_list(name, arch):
    o = bare(arch=arch)
    assert o.get_file_list(name) == []
    assert o.log.records == [("error", f" /var/lib/dpkg/info/{name}.list 文件不存在, 请检查")]


def test_is_binary_by_the_tools_mime_type(installed, tmp_path):
    (tmp_path / "a:b.so").write_bytes(Path(installed["lib"]).read_bytes())
    (tmp_path / "dir").mkdir()
    cases = {installed["lib"]: True, installed["nopie"]: True, installed["cxx"]: True,
             installed["pie"]: False,  # Debian 12's file calls it application/x-pie-executable
             installed["script"]: False, installed["link"]: False, str(tmp_path / "dir"): False,
             str(tmp_path / "a:b.so"): True, str(tmp_path / "missing"): False}
    o = bare()
    assert {p: o.is_binary(p) for p in cases} == cases
    assert o.log.records == []


def test_is_binary_without_the_file_tool_logs_and_says_no(installed, tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))
    o = bare()
    assert o.is_binary(installed["lib"]) is False
    assert o.log.records == [("error", f"Error checking file type for {installed['lib']}: "
                                       "[Errno 2] No such file or directory: 'file'")]


def test_a_nul_byte_never_shortens_the_path(installed):
    o = bare()
    assert o.is_binary(installed["lib"] + "\0x") is False
    assert o.log.errors() == [f"Error checking file type for {installed['lib']}\0x: embedded null byte"]
    with pytest.raises(ValueError):
        o.get_nm_provide_res(installed["lib"] + "\0x")


# Symbol listing


def test_listing_of_the_versioned_c_library(installed):
    text = bare().get_nm_provide_res(installed["lib"])
    assert sorted(text.splitlines()) == [n + " " for n in LIB_C_LISTING]
    assert text.endswith(" \n")


def test_listing_is_the_pipelines_output_for_every_fixture_and_system_binary(installed):
    """Byte for byte what the shell pipeline prints, over the fixtures and real libraries."""
    system = ["/lib/x86_64-linux-gnu/libc.so.6", "/usr/lib/x86_64-linux-gnu/libstdc++.so.6",
              "/lib/x86_64-linux-gnu/libz.so.1", "/usr/lib/x86_64-linux-gnu/libglib-2.0.so.0",
              "/usr/lib/x86_64-linux-gnu/libapt-pkg.so.6.0", "/usr/bin/python3"]
    o = bare()
    for path in [v for k, v in installed.items() if k not in ("badname",)] + system:
        if os.path.exists(path):
            assert o.get_nm_provide_res(path).encode() == pipeline(path), path


def test_odd_path_is_one_argument_and_runs_nothing(installed, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert sorted(bare().get_nm_provide_res(installed["odd"]).splitlines()) == sorted(
        n + " " for n in ["foo", "bar", "Zeta", "_mid", "alpha", "xlib_data", "xlib_bss", "xlib_rodata",
                          "uses_helper"])
    assert not (tmp_path / "PWNED").exists()


def test_symbol_names_that_are_not_utf8_arrive_as_backslash_escapes(installed):
    text = bare().get_nm_provide_res(installed["badname"])
    assert "xlib_bad\\xff\\xfename \n" in text and "xlib_good \n" in text
    assert pipeline(installed["badname"]).decode("utf-8", "backslashreplace") == text


@pytest.mark.parametrize("role", ["truncated", "static", "script"])
def test_listing_that_fails_or_finds_nothing_is_empty(installed, role):
    assert bare().get_nm_provide_res(installed[role]) == ""


# Whole runs


def expected_rows(p):
    lib = symbol_text(LIB_C_LISTING)
    odd = symbol_text([n.split("@")[0] for n in LIB_C_LISTING])
    return [
        (C, p["lib"], lib), (C, p["twin"], lib),
        (CXX, p["cxx"], symbol_text(LIB_CXX_LISTING)),
        (EXE, p["nopie"], None),  # its start-up symbols depend on the toolchain
        (EXE, p["odd"], odd),
        (EXE, p["badname"], symbol_text(["xlib_bad\\xff\\xfename", "xlib_good"])),
        (MA, p["ma"], symbol_text(["xlib_ma"])),
    ]


def test_run_stores_one_row_per_binary_and_logs_each_package(installed, extra_conf, tmp_path,
                                                             monkeypatch):
    monkeypatch.chdir(tmp_path)
    c, log = collector(extra_conf, tmp_path, f"{C} {CXX}\n{ABSENT}\n{EXE} {MA}\n{C}\n")
    c.collect_info()
    got = {(d, l): s for d, l, s in rows(c.wdb)}
    want = {(d, l): s for d, l, s in expected_rows(installed)}
    nopie = (EXE, installed["nopie"])
    assert " main  " in got[nopie] and "  xlib_exported " in got.pop(nopie)
    want.pop(nopie)
    assert got == want
    assert not (tmp_path / "PWNED").exists()
    assert log.records == [
        ("info", "待检测包共6个"),
        ("info", f"完成{C}包扫描[1/6]"),
        ("info", f"完成{CXX}包扫描[2/6]"),
        ("error", f" /var/lib/dpkg/info/{ABSENT}.list 文件不存在, 请检查"),
        ("info", f"完成{ABSENT}包扫描[3/6]"),
        ("error", f"{EXE}读取符号失败: {installed['truncated']}: "
                  f"nm: {installed['truncated']}: file format not recognized"),
        ("info", f"完成{EXE}包扫描[4/6]"),
        ("info", f"完成{MA}包扫描[5/6]"),
        ("info", f"完成{C}包扫描[6/6]"),
    ]


def test_second_run_adds_nothing_and_a_changed_text_adds_a_row(installed, extra_conf, tmp_path):
    c, log = collector(extra_conf, tmp_path, C)
    c.collect_info()
    first = rows(c.wdb)
    c.collect_info()
    assert rows(c.wdb) == first and len(first) == 2
    c.cursor.execute("UPDATE symbols SET symbol = ' old ' WHERE lib_name = ?", (installed["twin"],))
    c.conn.commit()
    again = SourcePackageInfo(RecordingLog(), c.wdb)
    again.collect_info()
    assert {r[2] for r in rows(c.wdb) if r[1] == installed["twin"]} == {
        " old ", symbol_text(LIB_C_LISTING)}


def test_a_refused_insert_is_logged_and_the_next_file_is_stored(installed, extra_conf, tmp_path):
    c, log = collector(extra_conf, tmp_path, C)
    c.cursor.execute("CREATE TRIGGER refuse BEFORE INSERT ON symbols WHEN NEW.lib_name = '%s' "
                     "BEGIN SELECT RAISE(ABORT, 'refused here'); END" % installed["lib"])
    c.conn.commit()
    c.collect_info()
    assert [r[1] for r in rows(c.wdb)] == [installed["twin"]]
    assert log.errors() == [f"{C}入库失败: refused here"]
    assert log.texts("info")[-1] == f"完成{C}包扫描[1/1]"


def test_an_interrupt_inside_the_store_ends_the_run(installed, extra_conf, tmp_path):
    c, log = collector(extra_conf, tmp_path, C)

    class Stop:
        def execute(self, *args):
            raise KeyboardInterrupt

    c.cursor = Stop()
    with pytest.raises(KeyboardInterrupt):
        c.collect_info()
    assert log.texts("info") == ["待检测包共1个"] and log.errors() == []


def test_run_asks_the_object_for_what_a_subclass_defines(tmp_path):
    """A subclass's file list, binary test and listing are the ones the run uses."""
    calls = []

    class Mine(SourcePackageInfo):
        def get_file_list(self, package):
            calls.append(("list", package))
            return ["/x/one", "/x/two", "/x/three"] if package == "p" else []

        def is_binary(self, file_path):
            calls.append(("binary", file_path))
            return file_path != "/x/two"

        def get_nm_provide_res(self, elf_file):
            calls.append(("nm", elf_file))
            return "" if elf_file == "/x/three" else "b \na \n"

    c = Mine.__new__(Mine)
    c.log, c.extra_lib, c.wdb = RecordingLog(), ["p", "q"], str(tmp_path / "x.db")
    c.conn = sqlite3.connect(c.wdb)
    c.cursor = c.conn.cursor()
    c.cursor.execute(SYMBOLS_SQL)
    c.collect_info()
    assert rows(c.wdb) == [("p", "/x/one", symbol_text(["a", "b"]))]
    assert calls == [("list", "p"), ("binary", "/x/one"), ("nm", "/x/one"), ("binary", "/x/two"),
                     ("binary", "/x/three"), ("nm", "/x/three"), ("list", "q")]
    assert c.log.records == [("info", "完成p包扫描[1/2]"), ("info", "完成q包扫描[2/2]")]
    c.conn.close()
