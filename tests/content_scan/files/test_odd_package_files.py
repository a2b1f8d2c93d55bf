"""Package files chosen by a careless or hostile author, from an installed fixture package: a huge
sparse configuration file, configuration files that are kernel files, FIFOs or devices, a name
holding a carriage return, Python files at the parser's limits or with a name that is not UTF-8,
and a Qt plug-in with such a name. Each odd file is skipped or recorded escaped with one log line;
the package's other facts are kept and nothing hangs."""
import hashlib
import json
import os
import sqlite3
import subprocess
import sys
import textwrap

import pytest

import Waypost.config_repair as cr
import Waypost.content_scan as cs
import Waypost.content_verdict as cv
from fixtures.debs import Deb
from fixtures.logs import RecordingLog

PKG = "waypost-fx-oddfiles"
ROOT = "/opt/waypost-fx-oddfiles"
HUGE = f"{ROOT}/huge.conf"
HUGE_SIZE = 64 << 20  # above the whole-file limit; sparse, made by the postinst
PAGEMAP = f"{ROOT}/pagemap.conf"
PLAIN = f"{ROOT}/plain.conf"
FIFO_LATER = f"{ROOT}/fifo.conf"
ZERO_LATER = f"{ROOT}/zero.conf"
CR_NAME = f"{ROOT}/carriage\rreturn.conf"
RAW_PY = os.fsdecode(f"{ROOT}/raw\xff.py".encode("latin-1"))  # the name's bytes are not UTF-8
PLUS_PY = f"{ROOT}/plus.py"
MINUS_PY = f"{ROOT}/minus.py"
GOOD_PY = f"{ROOT}/good.py"

POSTINST = f"#!/bin/sh\nset -e\ntruncate -s {HUGE_SIZE} {HUGE}\n"


def odd_deb():
    files = {
        HUGE: "start\n", PLAIN: "a = 1\n", FIFO_LATER: "f = 1\n", ZERO_LATER: "z = 1\n",
        CR_NAME: "cr = 1\n",
        RAW_PY: "import requests\n",
        PLUS_PY: "x = " + "+".join(["1"] * 100000) + "\n",
        MINUS_PY: "x = " + "-" * 200000 + "1\n",
        GOOD_PY: "import yaml\n",
    }
    return Deb(PKG, files=files, symlinks={PAGEMAP: "/proc/self/pagemap"},
               scripts={"postinst": POSTINST})


@pytest.fixture
def odd_package(install_debs):
    install_debs(odd_deb())
    yield {PKG: [PLAIN, HUGE, PAGEMAP, FIFO_LATER, ZERO_LATER, CR_NAME]}
    for p in (FIFO_LATER, ZERO_LATER):
        if os.path.lexists(p):
            os.unlink(p)


def run_child(code, timeout=120):
    """`code` in a fresh interpreter (a hang ends in TimeoutExpired, not in a stuck test run);
    the JSON value it prints last."""
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                         text=True, timeout=timeout, cwd="/")
    assert out.returncode == 0, out.stderr[-3000:]
    return json.loads(out.stdout.splitlines()[-1])


CHILD_LOG = """
    import json
    class Log:
        lines = []
        def info(self, t): self.lines.append(["info", t])
        def error(self, t): self.lines.append(["error", t])
        debug = info
"""


def collect_conf(db_path, deb_dict):
    return run_child(CHILD_LOG + f"""
    from Waypost.result_store import TavroUpGradeDataBase
    from Waypost.content_scan import ConfInfo
    db = TavroUpGradeDataBase.create({str(db_path)!r})
    ConfInfo(database=db, log=Log(), deb_dict={deb_dict!r}).run()
    db.commit()
    print(json.dumps(Log.lines))
    """)


def conf_rows(db_path):
    with sqlite3.connect(str(db_path)) as conn:
        return {r[0]: r[1:] for r in conn.execute("SELECT file, check_sum, mod, info FROM CONFINFO")}


def md5sum_field(path):
    return subprocess.run(["md5sum", path], capture_output=True, check=True).stdout.split()[0].decode()


def test_configuration_collector_survives_odd_files(odd_package, tmp_path):
    """A file above the whole-file limit keeps its row with a streamed checksum and no text; a
    kernel file passing for regular is skipped at once; a name with a carriage return gets
    md5sum's own escaped field."""
    db_path = tmp_path / "collect.db"
    lines = collect_conf(db_path, odd_package)
    rows = conf_rows(db_path)
    assert rows[HUGE][0] == hashlib.md5(b"start\n" + bytes(HUGE_SIZE - 6)).hexdigest()
    assert rows[HUGE][2] == ""
    assert ["error", f"配置文件 {HUGE} 超过 {16 << 20} 字节，未保存其内容"] in lines
    assert PAGEMAP not in rows
    assert [lv for lv, t in lines if PAGEMAP in t] == ["error"]
    assert rows[PLAIN][2] == "a = 1\n"
    assert rows[CR_NAME][0] == md5sum_field(CR_NAME) == "\\" + hashlib.md5(b"cr = 1\n").hexdigest()


def test_comparer_checks_in_process_and_never_waits(odd_package, tmp_path):
    """After the collection, a recorded file that became a FIFO or a link to /dev/zero is
    reported as not checkable at once (no md5sum, no wait); an unchanged file with a carriage
    return in its name is not reported changed."""
    db_path = tmp_path / "collect.db"
    collect_conf(db_path, odd_package)
    os.unlink(FIFO_LATER)
    os.mkfifo(FIFO_LATER)
    os.unlink(ZERO_LATER)
    os.symlink("/dev/zero", ZERO_LATER)
    found = run_child(CHILD_LOG + f"""
    from Waypost.result_store import TavroUpGradeDataBase
    from Waypost.content_verdict import ConfFileCompare
    db = TavroUpGradeDataBase({str(db_path)!r})
    c = ConfFileCompare(database=db, log=Log(), deb_name={{{PKG!r}: "Odd"}})
    c.run_command = lambda cmd: (_ for _ in ()).throw(AssertionError("ran " + cmd))
    c.compare_info()
    print(json.dumps([ConfFileCompare.status, Log.lines]))
    """)
    status, lines = found
    assert ["error", f"配置文件无法校验: {PKG}/{FIFO_LATER}"] in lines
    assert ["error", f"配置文件无法校验: {PKG}/{ZERO_LATER}"] in lines
    assert status == []


def test_repair_says_it_cannot_restore_a_file_kept_without_its_text(odd_package, tmp_path):
    from Waypost.result_store import TavroUpGradeDataBase
    db_path = tmp_path / "collect.db"
    collect_conf(db_path, odd_package)
    with open(HUGE, "r+b") as f:
        f.write(b"changed")
    log = RecordingLog()
    db = TavroUpGradeDataBase(str(db_path))
    try:
        cr.ThirdConf(database=db, log=log).run()
    finally:
        db.close()
    assert f"{HUGE}: its content was not recorded (larger than the whole-file limit), it cannot " \
           "be restored" in log.errors()
    assert os.path.getsize(HUGE) == HUGE_SIZE


def python_rows(install_debs, database, log, deb_dict):
    install_debs(odd_deb())
    cs.PythonImportInfo(database=database, log=log, deb_dict=deb_dict,
                        deb_name={k: k for k in deb_dict}).run()
    return {r[1]: r[2:] for r in database.rows("SELECT * FROM PYTHONIMPORTINFO")}


def test_python_files_at_the_parsers_limits_are_syntax_risks(install_debs, database, log):
    """Deep nesting (RecursionError) and long operator chains (MemoryError) give the syntax-error
    row, as a syntax error does."""
    rows = python_rows(install_debs, database, log, {PKG: [PLUS_PY, MINUS_PY, GOOD_PY]})
    assert rows[PLUS_PY] == ("", "-1")
    assert rows[MINUS_PY] == ("", "-1")
    assert rows[GOOD_PY] == ("yaml", "")


def test_python_file_name_that_is_not_utf8_is_stored_escaped(install_debs, database, log):
    """The row of a Python file whose name is not UTF-8 holds the name escaped; the other rows
    of the run are kept."""
    rows = python_rows(install_debs, database, log, {PKG: [RAW_PY, GOOD_PY, PLUS_PY]})
    assert rows[f"{ROOT}/raw\\xff.py"] == ("requests", "")
    assert rows[GOOD_PY] == ("yaml", "")
    assert rows[PLUS_PY] == ("", "-1")
