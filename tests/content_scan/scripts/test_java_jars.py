"""JavaJarInfo of Waypost.content_scan."""
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

from fixtures.processes import running_in_session

cs = pytest.importorskip("Waypost.content_scan")
from Waypost.package_inventory import BaseDebInfo  # noqa: E402


def banner():
    r = subprocess.Popen("java -version", shell=True, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    return r.communicate()[1]


def test_class_frame(database, log):
    cls = cs.JavaJarInfo
    assert cls.__bases__ == (BaseDebInfo,)
    assert cls.name == "jarinfo" and cls.description == "收集Jar包兼容性"
    assert cls.table.startswith("\n        CREATE TABLE JARINFO(")
    names = [n for n in cls.__dict__ if callable(cls.__dict__[n])]
    assert names == ["__init__", "check_basic_compatibility", "get_java_version",
                     "collect_jar_info", "collect_info"]


def test_rows(database, log):
    deb = {"waypost-fx-jar-a": ["/a/x.jar", "/a/y.JAR", "/a/zjar", "/a/w.war"],
           "waypost-fx-jar-none": ["/b/readme"],
           "waypost-fx-jar-b": ["/c/one.jar"]}
    cs.JavaJarInfo(database=database, log=log, deb_dict=deb, deb_name={}).run()
    rows = database.rows("SELECT debname, jarfile, version FROM JARINFO")
    v = banner()
    assert v and "version" in v
    assert rows == [("waypost-fx-jar-a", "/a/x.jar\n/a/zjar\n", v),
                    ("waypost-fx-jar-b", "/c/one.jar\n", v)]


def test_version_exact_and_without_java(tmp_path, monkeypatch, database, log):
    shim = tmp_path / "bin"
    shim.mkdir()
    (shim / "java").write_text("#!/bin/sh\necho junk\nprintf '  openjdk version \"17\"  \\n"
                               "second line \\n' >&2\n")
    os.chmod(shim / "java", 0o755)
    monkeypatch.setenv("PATH", f"{shim}:/usr/bin:/bin")
    c = cs.JavaJarInfo(database=database, log=log, deb_dict={}, deb_name={})
    assert c.get_java_version() == '  openjdk version "17"  \nsecond line \n'
    empty = tmp_path / "empty"
    empty.mkdir()
    monkeypatch.setenv("PATH", str(empty))
    expected = subprocess.run("/bin/sh -c 'java -version'", shell=True, capture_output=True,
                              text=True, env={"PATH": str(empty)}).stderr
    assert c.get_java_version() == expected and "not found" in expected
    # Empty dictionary: no row, the command still runs (nothing to see but no error).
    c.create_table()
    c.collect_info()
    assert database.rows("SELECT * FROM JARINFO") == []


@pytest.fixture(scope="module")
def jars(tmp_path_factory):
    if not shutil.which("javac"):
        pytest.skip("needs default-jdk-headless")
    root = tmp_path_factory.mktemp("jars")
    out = {}
    for name, body in {"ok": "System.out.println(\"hi\"); System.exit(0);",
                       "fail": "System.exit(1);",
                       "slow": "Thread.sleep(15000);"}.items():
        d = root / name
        d.mkdir()
        (d / "Main.java").write_text(
            "public class Main { public static void main(String[] a) throws Exception { "
            + body + " } }\n")
        subprocess.run(["javac", "Main.java"], cwd=d, check=True)
        jar = root / f"waypost-fx-jar-{name} $(touch PWNED).jar"
        subprocess.run(["jar", "--create", "--file", str(jar), "--main-class", "Main", "-C",
                        str(d), "Main.class"], check=True)
        out[name] = str(jar)
    return root, out


def test_check_basic_compatibility(jars, tmp_path, monkeypatch, database, log):
    root, j = jars
    c = cs.JavaJarInfo(database=database, log=log, deb_dict={}, deb_name={})
    assert c.check_basic_compatibility(j["ok"]) is True
    assert c.check_basic_compatibility(j["fail"]) is False
    start = time.monotonic()
    assert c.check_basic_compatibility(j["slow"]) is False
    assert 9 < time.monotonic() - start < 14
    assert not (root / "PWNED").exists() and not os.path.exists("PWNED")
    monkeypatch.setenv("PATH", str(tmp_path))
    assert c.check_basic_compatibility(j["ok"]) is False


def test_interrupt_ends_a_running_archive(jars, tmp_path):
    """SIGINT while a package's archive runs ends it at once, not at its time limit."""
    _, j = jars
    run = ("import sys, Waypost.content_scan as cs\n"
           "cs.JavaJarInfo(database=None, log=None, deb_dict={}, deb_name={})"
           ".check_basic_compatibility(sys.argv[1])\n")
    proc = subprocess.Popen([sys.executable, "-c", run, j["slow"]], cwd=tmp_path,
                            stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    try:
        # The session holds the interpreter and, once it has started, the archive's java.
        for _ in range(200):
            if len(running_in_session(proc.pid)) > 1:
                break
            time.sleep(0.05)
        assert len(running_in_session(proc.pid)) > 1, "the archive never started"
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        start = time.monotonic()
        _, err = proc.communicate(timeout=20)
        assert time.monotonic() - start < 4, "the archive ran on to its time limit"
        assert proc.returncode == -signal.SIGINT and "KeyboardInterrupt" in err, err
        assert running_in_session(proc.pid) == []
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        for pid in running_in_session(proc.pid):
            os.kill(pid, signal.SIGKILL)
