"""Log: the real root logger writing the real log file, each case in a fresh interpreter (the root
logger and the result directory belong to the process)."""
import json
import re
from pathlib import Path

import pytest

RECORD = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}\]\[(\w+)\]\[<string>:\d+\]\[<string>:<module>\]:(.*)$")
NAME = re.compile(r"^tavro-waypost\.\d{4}_\d\d_\d\d_\d\d:\d\d:\d\d\.log$")


def records(text):
    out = []
    for line in text.splitlines():
        m = RECORD.match(line)
        if m:
            out.append((m.group(1), m.group(2)))
    return out


def test_default_log_goes_to_file_and_stderr(run_python, tmp_path):
    home = tmp_path / "home"
    proc = run_python("""
import json, logging, os
from Waypost.journal import Log
before = len(logging.getLogger().handlers)
log = Log()
print(json.dumps({"vars": list(vars(log)), "root": log.getlog() is logging.getLogger(),
                  "added": len(logging.getLogger().handlers) - before, "path": log.path,
                  "log_name": log.log_name, "size": os.path.getsize(log.log_name),
                  "level": logging.getLogger().level}))
log.getlog().debug("dropped")
log.getlog().info("信息 one")
log.getlog().error("two")
""", home)
    facts = json.loads(proc.stdout)
    assert facts["vars"] == ["path", "logger", "log_name"]
    assert facts["root"] and facts["added"] == 2 and facts["size"] == 0 and facts["level"] == 20
    assert facts["path"] == str(home / ".zarn" / "Waypost")
    log_file = home / ".zarn" / "Waypost" / facts["log_name"].rsplit("/", 1)[1]
    assert facts["log_name"] == str(log_file) and NAME.match(log_file.name)
    expected = [("INFO", "信息 one"), ("ERROR", "two")]
    assert records(log_file.read_text(encoding="utf-8")) == expected
    assert records(proc.stderr) == expected


@pytest.mark.parametrize("level, debug_written", [
    ("None", False), ("logging.DEBUG", True), ("'DEBUG'", True), ("0", True), ("logging.ERROR", False),
])
def test_level(run_python, tmp_path, level, debug_written):
    proc = run_python(f"""
import logging
from Waypost.journal import Log
log = Log({level})
log.getlog().debug("d")
log.getlog().warning("w")
print(log.log_name)
""", tmp_path / "home")
    log_text = Path(proc.stdout.strip()).read_text(encoding="utf-8")
    want = ([("DEBUG", "d")] if debug_written else []) + ([] if level == "logging.ERROR" else [("WARNING", "w")])
    assert records(log_text) == want
    assert records(proc.stderr) == want


def test_refused_level_creates_nothing(run_python, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    proc = run_python("from Waypost.journal import Log\nLog('BOGUS')", home, check=False)
    assert proc.returncode != 0 and "ValueError" in proc.stderr
    assert list(home.iterdir()) == []


def test_removed_log_file_is_made_again_by_the_next_record(run_python, tmp_path):
    proc = run_python("""
import os
from Waypost.journal import Log
log = Log()
os.remove(log.log_name)
log.getlog().info("again")
print(log.log_name)
""", tmp_path / "home")
    assert records(Path(proc.stdout.strip()).read_text(encoding="utf-8")) == [("INFO", "again")]


def test_second_construction_adds_a_second_pair_of_handlers(run_python, tmp_path):
    proc = run_python("""
from Waypost.journal import Log
a = Log()
b = Log()
a.getlog().info("twice")
print(a.log_name); print(b.log_name)
""", tmp_path / "home")
    names = proc.stdout.split()
    assert records(proc.stderr) == [("INFO", "twice")] * 2
    in_files = sum(records(Path(n).read_text(encoding="utf-8")).count(("INFO", "twice")) for n in set(names))
    assert in_files == 2


def test_unusable_result_directory_names_the_path(run_python, tmp_path):
    """A result directory that cannot be made fails with the path in the error, adding no handler."""
    home = tmp_path / "home"
    home.mkdir()
    (home / ".zarn").write_text("a file where the directory should be")
    proc = run_python("""
import logging
from Waypost.journal import Log
try:
    Log()
except OSError as e:
    print(type(e).__name__, e.filename, len(logging.getLogger().handlers))
""", home)
    kind, filename, handlers = proc.stdout.split()
    assert kind == "NotADirectoryError" and filename == str(home / ".zarn" / "Waypost") and handlers == "0"
