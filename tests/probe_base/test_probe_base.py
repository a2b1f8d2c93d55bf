"""The check bases: constructor attributes, the file-inspection operations on real files, and the
class-level state shared the Python way."""
import hashlib
import os
import subprocess

import pytest

from Waypost import probe_base
from fixtures.elves import build_basic

LIBC = "/lib/x86_64-linux-gnu/libc.so.6"
LIBM = "/lib/x86_64-linux-gnu/libm.so.6"


@pytest.fixture(scope="module")
def basic(tmp_path_factory):
    return build_basic(tmp_path_factory.mktemp("basic"))


@pytest.fixture
def collect(log):
    return probe_base.BaseCollect("db", log, {"pkg": ["/bin/ls"]}, {"pkg": "Pkg"})


@pytest.mark.parametrize("name,is_elf,kind,soname", [
    ("/bin/ls", True, "exe", ""),
    (LIBC, True, "lib", "libc.so.6"),
    ("app", True, "exe", ""),
    ("libwfx.so", True, "lib", "libwfx.so.1"),
    ("static", True, "exe", ""),
    ("text.txt", False, "", ""),
])
def test_file_kind_and_soname(basic, collect, name, is_elf, kind, soname):
    path = name if name.startswith("/") else str(basic[name])
    assert collect.is_elf(path) is is_elf
    assert collect.parse_elf_file_type_new(path) == kind
    assert collect.parse_file_type(path) == kind
    assert collect.get_so_name(path) == soname


def test_required_lines_meet_provided_lines(basic, collect):
    required = collect.get_nm_require_res(str(basic["app"])).splitlines()
    provided = set(collect.get_nm_provide_res(LIBC).splitlines()) | set(
        collect.get_nm_provide_res(LIBM).splitlines())
    assert "sqrt@GLIBC_2.2.5" in required and "printf@GLIBC_2.2.5" in required
    assert not [r for r in required if r not in provided]
    assert "__gmon_start__" not in required  # weak: nothing has to provide it
    assert not any("@@" in p for p in provided)


def test_dt_needed_strings_and_md5(basic, collect):
    assert collect.get_objdump_res("/bin/ls") == ["libselinux.so.1", "libc.so.6"]
    assert collect.get_objdump_res(str(basic["text.txt"])) == []
    strings = subprocess.run(["strings", str(basic["app"])], capture_output=True, text=True).stdout
    assert collect.get_strings_res(str(basic["app"])) == strings.splitlines()
    data = basic["app"].read_bytes()
    assert collect.init_md5sum(str(basic["app"])) == hashlib.md5(data).hexdigest()


def test_elf_depends_leaves_out_own_and_indirect_libraries(collect):
    assert collect.get_elf_depends("/bin/ls", []) == [
        "/lib/x86_64-linux-gnu/libselinux.so.1", "/lib/x86_64-linux-gnu/libc.so.6"]
    assert collect.get_elf_depends("/bin/ls", ["libc.so.6"]) == ["/lib/x86_64-linux-gnu/libselinux.so.1"]
    assert collect.get_elf_depends(LIBC, []) == ["/lib64/ld-linux-x86-64.so.2"] or \
        collect.get_elf_depends(LIBC, []) == ["/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2"]


@pytest.mark.parametrize("op,empty", [
    ("is_elf", False), ("parse_file_type", ""), ("get_nm_require_res", ""),
    ("get_nm_provide_res", ""), ("get_so_name", ""), ("get_objdump_res", []),
    ("get_strings_res", []), ("init_md5sum", ""), ("get_elf_depends", []),
])
def test_truncated_or_vanished_file_is_logged_not_raised(basic, tmp_path, collect, log, op, empty):
    """One odd file never ends a pass: the operation logs why and answers empty."""
    cut = tmp_path / "cut.so"
    cut.write_bytes(basic["libwfx.so"].read_bytes()[:3000])
    gone = str(tmp_path / "vanished.so")
    for path in (str(cut), gone):
        if op == "get_strings_res" and path == str(cut):
            continue  # a truncated file still has strings
        if op == "init_md5sum" and path == str(cut):
            continue
        log.records.clear()
        args = (path, []) if op == "get_elf_depends" else (path,)
        assert getattr(collect, op)(*args) == empty
        if not (op == "get_elf_depends" and path == gone):
            assert log.texts("error"), (op, path)


def test_mode_command_and_file_text(tmp_path, collect):
    f = tmp_path / "conf"
    f.write_bytes("a=1\r\nb=中\n".encode())
    f.chmod(0o4755)
    assert collect.get_file_mod(str(f)) == "4755"
    f.chmod(0o640)
    assert collect.get_file_mod(str(f)) == "640"
    assert collect.read_file_info(str(f)) == "a=1\r\nb=中\n"
    assert collect.run_command("printf 'x\\ny\\n\\n'") == "x\ny\n"
    assert collect.run_command("true") == ""
    assert collect.run_command("echo err >&2; echo out") == "out"
    with pytest.raises(FileNotFoundError):
        collect.get_file_mod(str(tmp_path / "nothing"))


@pytest.mark.parametrize("text,name,shell", [
    ("#!/bin/sh\necho\n", "s", True),
    ("#! /usr/bin/env bash\n", "s", True),
    ("#!/usr/bin/python3\n", "s", False),
    ("echo hi\n", "run.sh", True),
    ("plain\n", "s", False),
])
def test_is_shell(tmp_path, collect, text, name, shell):
    p = tmp_path / name
    p.write_text(text)
    assert collect.is_shell(str(p)) is shell


def test_pyfile_attributes(tmp_path, collect):
    p = tmp_path / "m.py"
    p.write_text("import os.path\nfrom x import y as z\nA = B = 1\nc: int = 2\n"
                 "def f(): pass\nclass K: pass\nif True:\n    hidden = 1\n")
    assert list(collect.get_pyfile_attributes(str(p))) == ["os", "z", "A", "B", "c", "f", "K"]
    bad = tmp_path / "bad.py"
    bad.write_text("def (:\n")
    assert not collect.get_pyfile_attributes(str(bad))


def parser_failure(source):
    """How the interpreter's parser gives up on `source`, as the reader names it in the log."""
    import ast
    with pytest.raises((RecursionError, MemoryError)) as e:
        ast.parse(source)
    return f"{e.type.__name__}: {e.value}" if str(e.value) else e.type.__name__


@pytest.mark.parametrize("source", ["X = " + "1+" * 100000 + "1", "X = " + "-" * 100000 + "1"],
                         ids=["long operator chain", "long unary chain"])
def test_module_file_the_parser_gives_up_on_is_skipped(tmp_path, collect, log, source):
    """A module file whose parse ends in RecursionError or MemoryError is logged and skipped."""
    p = tmp_path / "x_mod.py"
    p.write_text(source)
    assert collect.get_pyfile_attributes(str(p)) is None
    assert log.errors() == [f"get_pyfile_attributes: {p}: {parser_failure(source)}"]
    good = tmp_path / "good.py"
    good.write_text("Y = 1\n")
    assert list(collect.get_pyfile_attributes(str(good))) == ["Y"]


def test_constructors_set_the_attributes(log):
    c = probe_base.BaseCollect("db", log, {"p": ["/x"]})
    assert (c.database, c.log, c.deb_dict, c.deb_name) == ("db", log, {"p": ["/x"]}, {"p": "p"})
    k = probe_base.BaseCompare(database=None, log=log, deb_dict={"p": ["/x"]}, deb_name={"p": "P"},
                               deb_json_dict={"/l": "s"}, name_version={"src": "1"}, symbol_db="sym")
    assert k.database is None and k.deb_and_files == {"p": ["/x"]}
    assert k.return_deb_set == set() and k.unfix_deb_set == set()
    assert (k.deb_json_dict, k.name_version, k.symbol_db) == ({"/l": "s"}, {"src": "1"}, "sym")
    assert not hasattr(k, "status")
    b = probe_base.Base("db", log)
    assert (b.database, b.log) == ("db", log)


def test_compare_flag_set_on_the_base_is_read_through_instances():
    class Sub(probe_base.BaseCompare):
        status = []
    try:
        probe_base.BaseCompare.compare_flag = True
        assert Sub().compare_flag is True
    finally:
        probe_base.BaseCompare.compare_flag = False


def test_run_creates_the_table_then_collects(log):
    calls = []

    class Db:
        def create_table(self, sql):
            calls.append(("create", sql))

    class C(probe_base.BaseCollect):
        table = "CREATE TABLE T(x)"

        def collect_info(self):
            calls.append(("collect",))

    C(Db(), log, {}).run()
    assert calls == [("create", "CREATE TABLE T(x)"), ("collect",)]


def test_inverted_index_keeps_key_order():
    c = probe_base.BaseCompare()
    assert c.build_inverted_index({"a": ["x", "y", "x"], "b": ["x"]}) == {"x": ["a", "b"], "y": ["a"]}


def test_filtered_files_are_existing_regular_files(tmp_path):
    f = tmp_path / "f"
    f.write_text("x")
    c = probe_base.BaseCompare(deb_and_files={"p": [str(f), str(tmp_path), str(tmp_path / "gone")]})
    assert c.get_filtered_deb_and_files() == {"p": [str(f)]}
