"""Security against the stand-in guardo_set, with ELFINFO rows written by hand."""
import json
import os
import sqlite3

from fixtures.repair_package import EXE, OPT
import Waypost.permission_repair as pr

ODD_EXE = f"{OPT}/bin/tool"


def elf_db(tmp_path, rows):
    path = tmp_path / "elf.db"
    with sqlite3.connect(path) as con:
        con.execute("CREATE TABLE ELFINFO(debname TEXT, file TEXT, type TEXT)")
        con.executemany("INSERT INTO ELFINFO VALUES ('waypost-fx-fix-conf',?,?)", rows)
    from Waypost.result_store import TavroUpGradeDataBase
    return TavroUpGradeDataBase(str(path))


def guardo_calls(tmp_path):
    log = tmp_path / "guardo.log"
    return [json.loads(l) for l in log.read_text().splitlines()] if log.exists() else []


def test_security_marks_owned_executables(package, stand_ins, tmp_path, log, monkeypatch, capfd):
    odd = f"{OPT}/bin/odd tool;touch PWNED"
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("GUARDO_STATUS", json.dumps({odd: 3}))
    db = elf_db(tmp_path, [(EXE, "exe"), ("/usr/lib/x86_64-linux-gnu/libz.so.1", "so"), (odd, "exe"),
                           (EXE, "exe"), (f"{tmp_path}/planted", "exe"), ("opt/x", "exe"),
                           (f"{OPT}/bin/../bin/tool", "exe")])
    assert pr.Security(database=db, log=log).run() is None
    verified = ["-n", "exectl", "-v", "verified"]
    assert guardo_calls(tmp_path) == [verified + [EXE], verified + [odd], verified + [EXE]]
    assert f"guardo_set: marked {EXE}" in capfd.readouterr().out
    assert log.errors() == [
        f"guardo_set -n exectl -v verified {odd}: exit status 3",
        f"'{tmp_path}/planted': not an absolute path of an installed package, not marked",
        "'opt/x': not an absolute path of an installed package, not marked",
        f"'{OPT}/bin/../bin/tool': not an absolute path of an installed package, not marked"]
    assert not list(tmp_path.rglob("PWNED")) and not os.path.exists(f"{OPT}/bin/PWNED")


def test_security_without_the_tool_or_without_rows(package, tmp_path, log, monkeypatch):
    monkeypatch.setenv("PATH", "/usr/bin:/bin")
    pr.Security(database=elf_db(tmp_path, [(EXE, "exe")]), log=log).run()
    assert len(log.errors()) == 1 and log.errors()[0].startswith(
        f"guardo_set -n exectl -v verified {EXE}: cannot start")
    log2 = type(log)()
    pr.Security(database=elf_db(tmp_path / "x" if (tmp_path / "x").mkdir() is None else tmp_path,
                                [(EXE, "so")]), log=log2).run()
    assert log2.texts() == []
