"""SYSINFO: the OS build and version files, the glibc and Qt versions, kernel, machine, bit width
and CPU of this machine, recorded by a real SysInfo into a real result database."""
import json
import locale
import os
import platform
import socket
import sqlite3
import subprocess
import sys
import textwrap

import pytest

from Waypost import host_tools
from Waypost.platform_scan import SysInfo

BUILD_MISSING = "/etc/tavro-build 文件不存在"
VERSION_MISSING = "/etc/tavro-version/tavro-system-version.conf 文件不存在"


def dpkg_version(package):
    return subprocess.run(["dpkg-query", "-W", "-f=${Version}", package],
                          capture_output=True, text=True).stdout.strip()


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":")[-1].strip()
    return ""


def host_facts():
    """The six facts as the interpreter's own facilities and dpkg give them."""
    return [("Glibc", dpkg_version("libc6")), ("Qt", dpkg_version("libqt5gui5")),
            ("Kernel_Release", platform.release()), ("Arch", platform.machine()),
            ("System_Bit", platform.architecture()[0]), ("Cpu", cpu_model())]


def rows(database):
    return database.select_all("SELECT field, value FROM SYSINFO")


def collect(database, log):
    SysInfo(database, log).run()
    return rows(database)


def test_class_attributes():
    assert SysInfo.name == "收集系统信息"
    assert not hasattr(SysInfo, "description")
    assert SysInfo.SQL == "insert into SYSINFO (field, value) values (?, ?)"
    assert SysInfo.table == ("\n    CREATE TABLE SYSINFO(\n    field   TEXT    NOT NULL,\n"
                             "    value   TEXT    NOT NULL);")


def test_the_host_facts_are_what_the_interpreter_and_dpkg_say():
    facts = dict(host_facts())
    assert facts["Glibc"] and facts["Qt"], "libc6 and libqt5gui5 are installed by install-deps"
    assert facts["System_Bit"] == "64bit"


# (build file, version file) -> the rows they give and the errors logged, in order.
OS_FILE_CASES = {
    "neither file": (None, None, [], [BUILD_MISSING, VERSION_MISSING]),
    "only the version file": (None, b"1070\n", [("tavro-version", "1070\n")], [BUILD_MISSING]),
    "final line feed kept": (b"build 2024\n", b"v", [("tavro-build", "build 2024\n"),
                                                     ("tavro-version", "v")], []),
    "several lines stored whole": (b"a\nb\n\nc", b"x = 1\ny = 2\n",
                                   [("tavro-build", "a\nb\n\nc"), ("tavro-version", "x = 1\ny = 2\n")], []),
    "empty files": (b"", b"", [("tavro-build", ""), ("tavro-version", "")], []),
    "CR LF and CR read as LF": (b"a\r\nb\r\n", b"v\rw", [("tavro-build", "a\nb\n"),
                                                          ("tavro-version", "v\nw")], []),
    "UTF-8 text": ("系统 1070\n".encode(), None, [("tavro-build", "系统 1070\n")], [VERSION_MISSING]),
}


@pytest.mark.parametrize("build, version, os_rows, errors", OS_FILE_CASES.values(), ids=OS_FILE_CASES)
def test_os_files(tavro_files, database, log, build, version, os_rows, errors):
    tavro_files(build, version)
    assert collect(database, log) == os_rows + host_facts()
    assert log.errors() == errors


def make_fifo(path):
    os.mkfifo(path)


def make_socket(path):
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(path))
    s.close()


def make_dangling_link(path):
    path.symlink_to("/nonexistent/waypost-fx-sys-target")


def test_an_os_file_that_cannot_be_read_is_logged_and_the_rest_recorded(tavro_files, database, log):
    """A folder where the build file should be: no row, an error with the reason, all else written."""
    tavro_files(lambda p: p.mkdir(), b"1070\n")
    assert collect(database, log) == [("tavro-version", "1070\n")] + host_facts()
    assert log.errors() == ["/etc/tavro-build 文件无法读取: not a regular file (a directory)"]


@pytest.mark.parametrize("make, kind", [(make_fifo, "a FIFO"), (make_socket, "a socket")])
def test_a_special_os_file_is_never_opened(tavro_files, database, log, make, kind):
    """A FIFO would block the read: it is passed over with its reason."""
    tavro_files(b"b\n", make)
    assert collect(database, log) == [("tavro-build", "b\n")] + host_facts()
    assert log.errors() == [f"/etc/tavro-version/tavro-system-version.conf 文件无法读取: "
                            f"not a regular file ({kind})"]


def test_a_dangling_link_counts_as_missing(tavro_files, database, log):
    tavro_files(make_dangling_link, None)
    assert collect(database, log) == host_facts()
    assert log.errors() == [BUILD_MISSING, VERSION_MISSING]


def test_an_undecodable_os_file_is_logged_and_the_rest_recorded(tavro_files, database, log):
    content = b"build \xff\xfe\n"
    try:
        content.decode(locale.getpreferredencoding(False))
        pytest.skip("the locale's encoding decodes every byte")
    except UnicodeDecodeError as e:
        reason = str(e)
    tavro_files(content, b"v\n")
    assert collect(database, log) == [("tavro-version", "v\n")] + host_facts()
    assert log.errors() == [f"/etc/tavro-build 文件无法读取: {reason}"]


USER_SCRIPT = textwrap.dedent("""
    import json
    from Waypost.platform_scan import SysInfo
    class Db:
        rows = []
        def insert(self, sql, row): self.rows.append(list(row))
    class Log:
        errors = []
        def error(self, t): self.errors.append(t)
        info = error
    SysInfo(Db(), Log()).collect_info()
    print(json.dumps([Db.rows, Log.errors]))
""")


def test_an_os_file_without_read_right_is_logged_and_the_rest_recorded(tavro_files, tmp_path, staged):
    tavro_files(b"secret\n", b"v\n")
    os.chmod("/etc/tavro-build", 0o600)
    tmp_path.chmod(0o777)
    out = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                          sys.executable, "-c", USER_SCRIPT], capture_output=True, text=True,
                         cwd=tmp_path, env=staged.environ(HOME=str(tmp_path)))
    assert out.returncode == 0, out.stderr
    got_rows, errors = json.loads(out.stdout.splitlines()[-1])
    assert [tuple(r) for r in got_rows] == [("tavro-version", "v\n")] + host_facts()
    assert errors == ["/etc/tavro-build 文件无法读取: Permission denied"]


def test_rows_wait_for_the_callers_commit(tavro_files, database, log, tmp_path):
    tavro_files(None, None)
    SysInfo(database=database, log=log).run()
    with sqlite3.connect(tmp_path / "result.db") as other:
        assert other.execute("SELECT count(*) FROM SYSINFO").fetchone() == (0,)
    database.commit()
    with sqlite3.connect(tmp_path / "result.db") as other:
        assert other.execute("SELECT field FROM SYSINFO").fetchall() == [(f,) for f, _ in host_facts()]


def test_a_second_run_on_one_database_fails_on_the_table(tavro_files, database, log):
    tavro_files(None, None)
    SysInfo(database, log).run()
    with pytest.raises(sqlite3.OperationalError, match="already exists"):
        SysInfo(database, log).run()


def test_a_package_dpkg_does_not_know_gives_an_empty_version(tavro_files, dpkg_admin, database, log):
    tavro_files(None, None)
    dpkg_admin.remove("libqt5gui5")
    facts = dict(collect(database, log))
    assert facts["Qt"] == ""
    assert facts["Glibc"] == dpkg_version("libc6") != ""


def test_cpuinfo_without_a_model_name_gives_an_empty_cpu(tavro_files, database, log, tmp_path, monkeypatch):
    tavro_files(None, None)
    cpuinfo = tmp_path / "cpuinfo"
    cpuinfo.write_text("processor\t: 0\nvendor_id\t: Waypost\nmodel\t\t: 1\n")
    monkeypatch.setattr(host_tools, "cpu_info_path", str(cpuinfo))
    assert collect(database, log)[-1] == ("Cpu", "")


def test_an_unreadable_cpuinfo_raises_before_any_hardware_row(tavro_files, database, log, tmp_path,
                                                             monkeypatch):
    tavro_files(None, None)
    monkeypatch.setattr(host_tools, "cpu_info_path", str(tmp_path / "absent"))
    with pytest.raises(FileNotFoundError):
        SysInfo(database, log).run()
    assert [f for f, _ in rows(database)] == ["Glibc", "Qt"]
