"""The package-file collectors of Waypost.content_scan over one installed fixture package."""
import hashlib
import os
import shutil
import tempfile
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import (BLANK_CONF, ODD_CONF, PKG, ROOT, SLASH_CONF, UNIT, UNIT_EXTRA, USR_UNIT)

cs = pytest.importorskip("Waypost.content_scan")
from Waypost.package_inventory import BaseDebInfo  # noqa: E402


def md5(path):
    return hashlib.md5(Path(path).read_bytes()).hexdigest()


@pytest.mark.parametrize("cls, name, description, table", [
    ("ServiceInfo", "serviceinfo", "收集系统包内service文件", "SERVICEINFO"),
    ("ShellInfo", "shellinfo", "收集系统包内shell文件", "SHELLINFO"),
    ("HighPermissionInfo", "highpermissioninfo", "收集高权限文件", "HPERMISSIONINFO"),
    ("PermissionInfo", "收集可执行文件可执行权限", None, "XRW_B"),
    ("ConfInfo", "confinfo", "收集系统包内配置文件", "CONFINFO"),
    ("DbusListInfo", "dbuslistinfo", "收集系统包内elf文件及一级依赖所用到的dbus服务", "DBUSLISTINFO"),
    ("SystemdStrongDependInfo", "SystemdStrongDependInfo", "收集系统包内systemd服务文件的强依赖项",
     "SYSTEMDSTRONGDEPENDINFO"),
])
def test_class_frame(cls, name, description, table, database, log):
    """Each collector derives from BaseDebInfo, names itself and creates its table once."""
    klass = getattr(cs, cls)
    assert klass.__bases__ == (BaseDebInfo,)
    assert klass.name == name
    assert getattr(klass, "description", None) == description
    assert klass.table.startswith("\n") and f"CREATE TABLE {table}(" in klass.table
    collector = klass(database=database, log=log, deb_dict={})
    collector.create_table()
    with pytest.raises(Exception):
        collector.create_table()


def test_service_shell_and_conf_rows(installed, database, log):
    files = installed[PKG]
    for cls in (cs.ServiceInfo, cs.ShellInfo, cs.ConfInfo):
        cls(database=database, log=log, deb_dict=installed).run()
    services = database.rows("SELECT file, md5 FROM SERVICEINFO")
    assert services == [(p, md5(p)) for p in files if p.endswith(".service")]
    assert {p for p, _ in services} >= {UNIT, UNIT_EXTRA, f"{ROOT}/share/x.service"}
    shells = [f for (f,) in database.rows("SELECT file FROM SHELLINFO")]
    assert f"{ROOT}/run.sh" in shells and f"{ROOT}/notes.txt" not in shells
    conf = {f: (s, m, i) for f, s, m, i in
            database.rows("SELECT file, check_sum, mod, info FROM CONFINFO")}
    assert set(conf) == {BLANK_CONF, ODD_CONF, SLASH_CONF, f"{ROOT}/e.cfg", f"{ROOT}/d.json",
                         f"{ROOT}/c.yml", f"{ROOT}/groupw.conf"}
    # The checksum is md5sum's own first field, odd names included; nothing of a name runs.
    for path in conf:
        field = subprocess.run(["md5sum", "--", path], capture_output=True,
                               check=True).stdout.split()[0].decode()
        assert conf[path][0] == field
    assert conf[SLASH_CONF][0] == "\\" + md5(SLASH_CONF)
    assert conf[ODD_CONF][2] == "password = secret\n"
    assert conf[f"{ROOT}/groupw.conf"][1].endswith("664")
    assert not os.path.exists(f"{ROOT}/PWNED")
    assert BaseDebInfo.High_permission_file == {}


@pytest.mark.parametrize("name, expected", [
    ("app.config", True), ("a.conf", True), ("b.yaml", True), ("c.yml", True), ("d.json", True),
    ("e.cfg", True), ("f.ini", True), ("g.toml", True), ("h.xml", True),
    ("A.CONF", False), ("x.conf.bak", False), ("x.jsonc", False), ("x.configure", False),
])
def test_is_conf_file(name, expected, database, log):
    assert cs.ConfInfo(database=database, log=log, deb_dict={}).is_conf_file(name) is expected
    assert cs.ConfInfo.suffix == [".config", ".yaml", ".xml", ".conf", ".ini", ".toml", ".yml",
                                  ".json", ".cfg"]


def test_missing_files_go_to_the_map_in_collector_order(database, log, tmp_path):
    """Every collector that tests a file adds it again; the table holds the paths joined."""
    gone_conf, gone_txt = str(tmp_path / "gone.conf"), str(tmp_path / "gone.txt")
    deb_dict = {"b": [gone_txt], "a": [gone_conf]}
    cs.ConfInfo(database=database, log=log, deb_dict=deb_dict).run()
    cs.ServiceInfo(database=database, log=log, deb_dict=deb_dict).run()
    cs.ShellInfo(database=database, log=log, deb_dict=deb_dict).run()
    cs.HighPermissionInfo(database=database, log=log, deb_dict=deb_dict).run()
    assert database.rows("SELECT debname, file FROM HPERMISSIONINFO") == [
        ("a", "\n".join([gone_conf] * 3)), ("b", "\n".join([gone_txt] * 2))]


UNREADABLE_RUN = r"""
import sys
from Waypost.package_inventory import BaseDebInfo
import Waypost.content_scan as cs
from Waypost.result_store import TavroUpGradeDataBase
db = TavroUpGradeDataBase.create(sys.argv[1])
deb = {"p": [sys.argv[2], sys.argv[3]]}
for cls in (cs.ServiceInfo, cs.ShellInfo, cs.ConfInfo, cs.HighPermissionInfo):
    cls(database=db, deb_dict=deb).run()
db.commit()
print(repr(BaseDebInfo.High_permission_file))
"""


def test_unreadable_files_as_nobody(staged):
    """Root-owned 0600 files seen by an account that may not read them."""
    if os.geteuid() != 0:
        pytest.skip("drops rights with setpriv (needs root)")
    tmp_path = Path(tempfile.mkdtemp(prefix="waypost-fx-pf-"))
    tmp_path.chmod(0o777)
    conf, script = tmp_path / "x.conf", tmp_path / "x.sh"
    conf.write_text("secret\n")
    script.write_text("#!/bin/sh\n")
    conf.chmod(0o600)
    script.chmod(0o600)
    out = subprocess.run(
        ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable, "-c",
         UNREADABLE_RUN, str(tmp_path / "r.db"), str(conf), str(script)],
        capture_output=True, text=True, cwd="/", env=staged.environ()).stdout
    shutil.rmtree(tmp_path)
    # Service, shell and conf collectors add the conf file; only the first two the script.
    assert out.strip() == repr({"p": [str(conf), str(script), str(conf), str(script), str(conf)]})


def test_vanished_conf_file_is_skipped(database, log, tmp_path, monkeypatch):
    """A configuration file gone between the read test and the checksum is logged, not fatal."""
    good, gone = tmp_path / "good.conf", tmp_path / "gone.conf"
    good.write_text("g\n")
    gone.write_text("x\n")

    class Vanishing(cs.ConfInfo):
        def get_file_mod(self, path):
            if path == str(gone):
                gone.unlink()
                raise FileNotFoundError(2, "No such file", path)
            return super().get_file_mod(path)

    Vanishing(database=database, log=log, deb_dict={"p": [str(gone), str(good)]}).run()
    assert [f for (f,) in database.rows("SELECT file FROM CONFINFO")] == [str(good)]
    assert any(str(gone) in t for t in log.errors())


def test_strong_dependencies(installed, database, log):
    cs.SystemdStrongDependInfo(database=database, log=log, deb_dict=installed).run()
    rows = {f: set(s.split("\n")) for f, s in
            database.rows("SELECT file, systemd FROM SYSTEMDSTRONGDEPENDINFO")}
    # The bare "Requires" line is passed over; /usr/lib units are not looked at.
    assert rows == {UNIT: {"a.service", "b.service"}, UNIT_EXTRA: {"r.target"}}
    assert USR_UNIT not in rows


@pytest.mark.parametrize("text, expected", [
    ("Requires=a b\nBindsTo=a\n", {"a", "b"}),
    ("Requires = a.service\n", {"a.service"}),
    ("RequiresMountsFor=/var/lib/foo\n", {"/var/lib/foo"}),
    ("RequiredBy=x\n#Requires=y\nWants=z\nAfter=q\n", None),
    ("  Requires=x\n", {"x"}),
    ("Requires=a \\\n  b\n", {"a", "\\"}),
    ("Requires=a=b\n", {"a"}),
    ("Requires=\n", None),
    ("Requires\nRequisite=c\n", {"c"}),
])
def test_parse_service_field(text, expected, tmp_path, database, log):
    unit = tmp_path / "u.service"
    unit.write_text(text)
    got = cs.SystemdStrongDependInfo(database=database, log=log,
                                     deb_dict={}).parse_service_field(str(unit))
    assert (set(got) if got is not None else None) == expected


@pytest.mark.parametrize("content", [None, b"Requires=\xff\n"])
def test_unit_that_cannot_be_read_is_skipped(content, tmp_path, database, log):
    unit = tmp_path / "u.service"
    if content is not None:
        unit.write_bytes(content)
    got = cs.SystemdStrongDependInfo(database=database, log=log,
                                     deb_dict={}).parse_service_field(str(unit))
    assert got is None and any(str(unit) in t for t in log.errors())


def pipeline(path):
    """The command-line way the native names must match."""
    out = subprocess.run(["sh", "-c", 'strings "$1" | grep -E "^(org|com)\\.([a-zA-Z]+\\.)+'
                          '[a-zA-Z]+$" | sort -V | uniq', "sh", path],
                         capture_output=True, text=True).stdout
    return [line.strip() for line in out.splitlines()] or None


def test_dbus_names_of_crafted_file(installed, database, log):
    dbus = cs.DbusListInfo(database=database, log=log, deb_dict={})
    exe = f"{ROOT}/bin/dbususer"
    assert dbus.get_file_dbus_list(exe) == [
        "com.example.Viewer", "org.ab.Cd", "org.a.Bc", "org.freedesktop.DBus"]
    assert dbus.get_file_dbus_list(exe) == pipeline(exe)
    assert dbus.get_file_dbus_list("/nonexistent/x") is None
    assert dbus.get_file_dbus_list(f"{ROOT}/notes.txt") is None


@pytest.mark.parametrize("package", ["libglib2.0-0", "libdbus-1-3", "libsystemd0"])
def test_dbus_names_match_the_pipeline(package, database, log):
    files = subprocess.run(["dpkg-query", "-L", f"{package}:amd64"], capture_output=True,
                           text=True).stdout.splitlines()
    libs = [f for f in files if ".so" in f and os.path.isfile(f) and not os.path.islink(f)]
    if not libs:
        pytest.skip(f"{package} is not installed")
    dbus = cs.DbusListInfo(database=database, log=log, deb_dict={})
    for lib in libs:
        assert dbus.get_file_dbus_list(lib) == pipeline(lib), lib


def test_dbus_rows(installed, database, log):
    cs.DbusListInfo(database=database, log=log, deb_dict=installed).run()
    rows = database.rows("SELECT debname, file, dbus, flag FROM DBUSLISTINFO")
    assert (PKG, f"{ROOT}/bin/dbususer",
            "com.example.Viewer\norg.ab.Cd\norg.a.Bc\norg.freedesktop.DBus", "deb") in rows
    assert all(flag in ("deb", "dep") for *_, flag in rows)


def test_permission_rows(installed, database, log, tmp_path):
    for cls in (cs.ShellInfo, cs.ConfInfo):
        cls(database=database, log=log, deb_dict=installed).run()
    database.create_table("CREATE TABLE ELFINFO(debname TEXT, file TEXT, type TEXT)")
    gone = str(tmp_path / "gone")
    database.insert("INSERT INTO ELFINFO VALUES (?,?,?)", (PKG, f"{ROOT}/bin/dbususer", "exe"))
    database.insert("INSERT INTO ELFINFO VALUES (?,?,?)", (PKG, "/lib/x.so", "so"))
    database.insert("INSERT INTO ELFINFO VALUES (?,?,?)", (PKG, gone, "exe"))
    cs.PermissionInfo(database=database, log=log, deb_dict=installed).run()
    rows = {r[1]: r[2:] for r in database.rows("SELECT * FROM XRW_B")}
    Y, N = "YES", "NO"
    assert rows[f"{ROOT}/run.sh"] == ("root", "root", Y, Y, Y, Y, N, Y, Y, N, N)
    assert rows[f"{ROOT}/groupw.conf"] == ("root", "root", Y, Y, N, Y, Y, N, Y, N, N)
    assert f"{ROOT}/suid" in rows and rows[f"{ROOT}/suid"][2:] == (Y, Y, Y, Y, N, Y, Y, N, Y)
    assert "/lib/x.so" not in rows and gone not in rows
    assert log.errors() == [f"文件 {gone} 不存在"]


def test_result_database_is_the_owners_alone(database):
    """CONFINFO holds whole configuration files: the database file is created 0600."""
    assert os.stat(database.path).st_mode & 0o777 == 0o600
