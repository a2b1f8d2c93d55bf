"""FixJar against real update-alternatives in a sandbox (Debian's java and a stand-in runtime), with
JARINFO rows written by hand."""
import os
import sqlite3
import subprocess

import pytest

from fixtures.repair_package import BIN
import Waypost.config_repair as cr

REAL_JAVA = os.path.realpath("/usr/bin/java")   # the release's default runtime (17 on Debian 12, 21 on 13)
BANNER = 'openjdk version "99.0.1" 2099-01-01\nStand-in Runtime (build 99)\n'
needs_java = pytest.mark.skipif(not os.access(REAL_JAVA, os.X_OK), reason="needs default-jre-headless")


def ua(*args):
    return subprocess.run(["update-alternatives", *args], capture_output=True, text=True,
                          check=True).stdout


def stand_in_runtime(folder, banner, probe_log=None):
    java = folder / "bin" / "java"
    java.parent.mkdir(parents=True)
    mark = f"echo probed >> '{probe_log}'\n" if probe_log else ""
    java.write_text(f"#!/bin/sh\n{mark}printf '%s' '{banner}' >&2\n")
    java.chmod(0o755)
    return str(java)


def jar_db(tmp_path, versions):
    path = tmp_path / "jar.db"
    with sqlite3.connect(path) as con:
        con.execute("CREATE TABLE JARINFO(debname TEXT NOT NULL, jarfile TEXT NOT NULL, "
                    "version TEXT NOT NULL)")
        con.executemany("INSERT INTO JARINFO VALUES (?,?,?)",
                        [(f"waypost-fx-fix-{i}", "/opt/a.jar\n", v) for i, v in enumerate(versions)])
    from Waypost.result_store import TavroUpGradeDataBase
    return TavroUpGradeDataBase(str(path))


def real_version():
    return subprocess.run([REAL_JAVA, "-version"], capture_output=True, text=True).stderr


@pytest.fixture
def runtimes(stand_ins, tmp_path):
    """Debian's java (priority 10) and a stand-in under a path with a blank and `;touch PWNED`
    (priority 20, so the automatic choice), registered in the sandbox."""
    odd = stand_in_runtime(tmp_path / "my jdk;touch PWNED", BANNER)
    link = str(stand_ins / "bin" / "java")
    ua("--install", link, "java", REAL_JAVA, "10")
    ua("--install", link, "java", odd, "20")
    return odd


def selected():
    query = ua("--query", "java")
    return {k: v for k, _, v in (l.partition(": ") for l in query.splitlines()) if k in ("Status", "Value")}


@needs_java
@pytest.mark.parametrize("which", ["real", "stand-in"])
def test_fix_jar_selects_the_recorded_runtime(which, runtimes, tmp_path, log, monkeypatch):
    monkeypatch.chdir(tmp_path)
    version = real_version() if which == "real" else BANNER
    fixer = cr.FixJar(database=jar_db(tmp_path, [version, "other"]), log=log)
    assert sorted(fixer.get_all_java_bin()) == sorted([REAL_JAVA, runtimes])
    assert fixer.run() is None
    assert selected() == {"Status": "manual", "Value": REAL_JAVA if which == "real" else runtimes}
    assert not list(tmp_path.rglob("PWNED")) and log.texts() == []


@needs_java
@pytest.mark.parametrize("versions", [[], [BANNER + "\n"], [BANNER.replace("99)", "98)")],
                                      ["other", BANNER]])
def test_fix_jar_changes_nothing_without_an_exact_match(versions, runtimes, tmp_path, log):
    cr.FixJar(database=jar_db(tmp_path, versions), log=log).run()
    assert selected() == {"Status": "auto", "Value": runtimes}


def test_two_runtimes_with_one_text_and_a_failing_selection(stand_ins, tmp_path, log, monkeypatch):
    probes = tmp_path / "probes"
    first = stand_in_runtime(tmp_path / "a", BANNER)
    second = stand_in_runtime(tmp_path / "b", BANNER, probes)
    link = str(stand_ins / "bin" / "java")
    ua("--install", link, "java", first, "30")
    ua("--install", link, "java", second, "20")
    db = jar_db(tmp_path, [BANNER])
    cr.FixJar(database=db, log=log).run()
    assert selected() == {"Status": "manual", "Value": first} and not probes.exists()
    # A selection that fails is logged with the path and status, and the next match is tried.
    failing = tmp_path / "failing-bin"
    failing.mkdir()
    (failing / "update-alternatives").write_text(
        f'#!/bin/sh\n[ "$1" = --set ] && {{ echo "no rights" >&2; exit 2; }}\nexec {BIN}/update-alternatives "$@"\n')
    (failing / "update-alternatives").chmod(0o755)
    monkeypatch.setenv("PATH", f"{failing}:{os.environ['PATH']}")
    cr.FixJar(database=db, log=log).run()
    assert log.errors() == [
        f"update-alternatives --set java {first} failed: exit status 2: no rights",
        f"update-alternatives --set java {second} failed: exit status 2: no rights"]


def test_fix_jar_without_table(tmp_path, log, stand_ins):
    from Waypost.result_store import TavroUpGradeDataBase
    with pytest.raises(sqlite3.OperationalError):
        cr.FixJar(database=TavroUpGradeDataBase.create(str(tmp_path / "e.db")), log=log).run()
