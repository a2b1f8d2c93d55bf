"""The ELF collection pass with its worker threads (one per processor the process may use): the
batches, log lines, memo entries and high-permission entries of a run are those of a run that asks
every operation through the instance one at a time (a subclass defining every operation anew); an operation a subclass defines is still asked through Python, for every
file, in the same order; and rows that carry the same text share one Python object."""
import os
import subprocess

import pytest

import Waypost.probe_base as probe_base
from Waypost.content_scan import ElfInfo

from elfscan_fixtures import APP, ODD_NAME, ROOT, TOOL
from fixtures.logs import RecordingLog

REAL = ["coreutils", "binutils", "dpkg"]
# Processors the pass may use (0: no workers, every operation through Python; -1: all there are).
WORKER_COUNTS = [1, 3, -1]
OPERATIONS = ["parse_elf_file_type_new", "is_elf", "get_nm_require_res", "get_nm_provide_res",
              "get_strings_res", "init_md5sum", "parse_ldd_res", "get_objdump_res"]


def passing_on(op, base):
    """A subclass of `base` whose own `op` asks the base's."""
    def own(self, *args):
        return getattr(super(cls, self), op)(*args)

    cls = type(f"Own_{op}", (base,), {op: own})
    return cls


SerialElfInfo = ElfInfo
for _op in OPERATIONS:
    SerialElfInfo = passing_on(_op, SerialElfInfo)


class BatchDb:
    """Keeps what the pass hands the database: the tables made and every batch, in order."""

    def __init__(self):
        self.calls = []

    def create_table(self, sql):
        self.calls.append(("create_table", sql))

    def insert_batch(self, sql, rows):
        self.calls.append(("insert_batch", sql, list(rows)))

    def batch(self, table):
        return next(c[2] for c in self.calls if c[0] == "insert_batch" and f" {table} " in c[1])


@pytest.fixture
def workers():
    """Gives the class for a run with n workers: the processors the pass may use are the first n
    this thread may use (all for n < 0), and n = 0 is the class that defines every operation anew.
    The memo of ldd answers starts empty for every run, so each run does its own ldd work; the
    memo, the shared map and the processors are put back afterwards."""
    saved = dict(probe_base._ldd_res_cache)
    saved_high = {k: list(v) for k, v in ElfInfo.High_permission_file.items()}
    cpus = sorted(os.sched_getaffinity(0))

    def use(n):
        os.sched_setaffinity(0, cpus if n <= 0 else cpus[:n])
        probe_base._ldd_res_cache.clear()
        ElfInfo.High_permission_file.clear()
        return SerialElfInfo if n == 0 else ElfInfo

    yield use
    os.sched_setaffinity(0, cpus)
    probe_base._ldd_res_cache.clear()
    probe_base._ldd_res_cache.update(saved)
    ElfInfo.High_permission_file.clear()
    ElfInfo.High_permission_file.update(saved_high)


def run(deb_dict, full, cls=ElfInfo):
    """One run; everything it leaves behind that a reader could see."""
    db, log = BatchDb(), RecordingLog()
    e = cls(None, None, full, db, log, deb_dict, {k: k for k in deb_dict})
    e.run()
    return {"batches": db.calls, "log": log.records, "memo": list(probe_base._ldd_res_cache.items()),
            "symbols": list(e._symbol_cache.items()),
            "high": {k: list(v) for k, v in ElfInfo.High_permission_file.items()}}


def real_packages():
    deb_dict = {}
    for name in REAL:
        listed = subprocess.run(["dpkg-query", "-L", name], capture_output=True, text=True)
        if listed.returncode == 0:
            deb_dict[name] = [p for p in listed.stdout.splitlines() if os.path.isfile(p)]
    return deb_dict


@pytest.mark.root
@pytest.mark.parametrize("source, full", [("fixtures", False), ("fixtures", True),
                                          ("real", False), ("real", True)])
def test_runs_with_workers_match_the_serial_run(installed, workers, source, full):
    """Fixture packages (an unreadable file, a truncated ELF file, a missing library, an odd file
    name, a private libc copy, a skipped virtualised application) and real packages."""
    deb_dict = installed[0] if source == "fixtures" else real_packages()
    serial = run(deb_dict, full, workers(0))
    assert serial["batches"] and serial["memo"]
    for n in WORKER_COUNTS:
        assert run(deb_dict, full, workers(n)) == serial, f"{n} workers"


def recording_subclass(op, calls, base):
    def recorded(self, *args):
        calls.append(args)
        return getattr(super(cls, self), op)(*args)

    cls = type(f"Recording_{op}", (base,), {op: recorded})
    return cls


@pytest.mark.root
@pytest.mark.parametrize("op", OPERATIONS)
def test_an_operation_of_a_subclass_is_asked_for_every_file(installed, workers, op):
    deb_dict = installed[0]
    results = {}
    for n in (0, -1):
        calls = []
        results[n] = (run(deb_dict, False, recording_subclass(op, calls, workers(n))), calls)
    (serial, serial_calls), (pooled, pooled_calls) = results[0], results[-1]
    assert serial_calls, f"the fixture run never asks {op}"
    assert pooled_calls == serial_calls
    assert pooled == serial


@pytest.mark.root
def test_an_operation_set_on_the_instance_is_asked_through_it(installed, workers, monkeypatch):
    deb_dict = installed[0]
    db, log = BatchDb(), RecordingLog()
    e = workers(-1)(None, None, False, db, log, deb_dict, {k: k for k in deb_dict})
    asked = []
    e.is_elf = lambda path: asked.append(path) or ElfInfo.is_elf(e, path)
    e.run()
    assert f"{ROOT}/app/bin/app" in asked and f"{ROOT}/tool/bin/tool" in asked


@pytest.mark.root
def test_rows_with_the_same_text_share_one_object(installed, workers):
    """Two executables of the app package link the same libraries, as do the tool and the
    virtualised application: their system-symbol texts are one object each, and a library's
    symbols in SYMINFO are the object its ELFINFO row holds when both carry the same text."""
    deb_dict = installed[0]
    db = BatchDb()
    workers(-1)(None, None, False, db, RecordingLog(), deb_dict, {k: k for k in deb_dict}).run()
    exe = {r[1]: r for r in db.batch("ELFINFO") if r[9] == "exe"}
    app, odd = exe[f"{ROOT}/app/bin/app"], exe[ODD_NAME]
    assert app[6] == odd[6] and app[6] is odd[6]
    tools = [r for r in exe.values() if r[0] != APP]
    assert len(tools) == 2 and tools[0][6] == tools[1][6] and tools[0][6] is tools[1][6]
    assert tools[0][0] != tools[1][0] and TOOL in (tools[0][0], tools[1][0])

