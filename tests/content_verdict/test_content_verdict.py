"""The package-file comparers of Waypost.content_verdict over one installed fixture package whose
facts the real collectors recorded, then real changes to the system as an upgrade makes them."""
import os
import shutil
import stat
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import (CONF_A, CONF_B, CONF_ODD, CONF_SLASH, DESKTOP, ETC, ICON, LIB, PKG, PROGRAM,
                      SCRIPT, SHOWN, UNIT_A, UNIT_B)

cv = pytest.importorskip("Waypost.content_verdict")
cs = pytest.importorskip("Waypost.content_scan")
from Waypost.probe_base import BaseCompare  # noqa: E402

LABEL = f"{SHOWN} ( {PKG} )"
OWN_LABEL = f"{PKG} ( {PKG} )"


@pytest.mark.parametrize("cls, name, description, methods", [
    ("ConfFileCompare", "conf_file_compare", "配置文件检测",
     ["read_file_info", "is_modify", "conf_file_compare"]),
    ("ServiceFileCompare", "service_file_compare", "服务文件检测", ["service_file_compare"]),
    ("PermissionCompare", "permission", "文件权限检测", ["is_XRW"]),
    ("DesktopCompare", "desktop-compare", "桌面文件，程序快捷方式，图标文件检测",
     ["get_desktop_info"]),
    ("MissingElfTarCompare", "missingelf-compare", "elf文件ldd链接问题检测", []),
    ("DbusUnderControl", "dbus-under-conrol-compare", "elf文件调用管控Dbus服务检测",
     ["compare_dbus_under_control"]),
    ("PythonImportCompare", "python_import_compare", "python模块检测", ["python_import_compare"]),
])
def test_class_frame(cls, name, description, methods):
    klass = getattr(cv, cls)
    assert klass.__bases__ == (BaseCompare,)
    assert (klass.name, klass.description, klass.status) == (name, description, [])
    own = [k for k in vars(klass) if callable(vars(klass)[k])]
    assert own == ["__init__", *methods, "compare_info"]
    others = [getattr(cv, c) for c in ("ConfFileCompare", "ServiceFileCompare", "DbusUnderControl")
              if c != cls]
    assert all(o.status is not klass.status for o in others)


def test_module_globals():
    from Kinfold.needs_tables import dbus_list_set
    assert cv.dbus_list_set is dbus_list_set
    assert cv.MissingElfTarCompare.res_path == "/var/opt/zarn/Waypost/missing_lib"


@pytest.mark.parametrize("cls", ["ConfFileCompare", "ServiceFileCompare", "PermissionCompare",
                                 "DesktopCompare", "DbusUnderControl"])
@pytest.mark.parametrize("modes", [dict(database=None), dict(deb_json_dict={"/usr/lib/x": "s"})])
def test_guards_return_at_once(cls, modes, database, log):
    """No table exists: reaching the worker would raise."""
    args = dict(database=database, log=log, deb_name={})
    args.update(modes)
    comparer = getattr(cv, cls)(**args)
    assert comparer.compare_info() is None
    assert getattr(cv, cls).status == [] and log.records == [] and comparer.return_deb_set == set()


@pytest.mark.parametrize("cls", ["ConfFileCompare", "ServiceFileCompare", "PermissionCompare",
                                 "DesktopCompare", "DbusUnderControl"])
def test_guarded_comparer_without_table_raises(cls, database, log):
    import sqlite3
    with pytest.raises(sqlite3.OperationalError):
        getattr(cv, cls)(database=database, log=log, deb_name={}, deb_json_dict={}).compare_info()


def test_unguarded_comparer_without_database_raises(log):
    with pytest.raises(AttributeError):
        cv.MissingElfTarCompare(database=None, log=log).compare_info()


# ---- configuration files ---------------------------------------------------------------------

def test_conf_unchanged_then_changed_and_lost(world):
    world.collect(cs.ConfInfo)
    cv.ConfFileCompare(**world.base()).compare_info()
    assert cv.ConfFileCompare.status == [] and world.log.records == []

    Path(CONF_A).write_text("a = 2\n")
    Path(CONF_ODD).write_text("odd = 2\n")
    os.unlink(CONF_B)
    os.chmod(CONF_SLASH, 0o600)  # mode only: no finding; md5sum's "\" prefix matches the record
    comparer = cv.ConfFileCompare(**world.base())
    comparer.compare_info()
    found = sorted(cv.ConfFileCompare.status, key=lambda s: s[2])
    assert found == sorted([(LABEL, "配置文件改变", CONF_A), (LABEL, "配置文件缺失", CONF_B),
                            (LABEL, "配置文件改变", CONF_ODD)], key=lambda s: s[2])
    assert comparer.return_deb_set == {PKG}
    lost_at = world.log.records.index(("info", f"conf_lost uncompat package add:{PKG}"))
    assert world.log.records[lost_at + 1] == ("error", f"配置文件缺失: {PKG}/{CONF_B}")
    assert world.log.texts("info").count(f"conf_change uncompat package add:{PKG}") == 2
    assert not os.path.exists(f"{ETC}/PWNED")
    # A second run appends the same findings again.
    cv.ConfFileCompare(**world.base()).compare_info()
    assert len(cv.ConfFileCompare.status) == 6


def test_conf_directory_or_dangling_link_now(world):
    """A directory now at a recorded path is logged and the next rows still judged; a link whose
    target is gone is lost."""
    world.collect(cs.ConfInfo)
    os.unlink(CONF_A)
    os.mkdir(CONF_A)
    os.unlink(CONF_B)
    os.symlink(f"{ETC}/gone", CONF_B)
    Path(CONF_ODD).write_text("changed\n")
    cv.ConfFileCompare(**world.base()).compare_info()
    problems = {(s[1], s[2]) for s in cv.ConfFileCompare.status}
    assert problems == {("配置文件缺失", CONF_B), ("配置文件改变", CONF_ODD)}
    assert any(CONF_A in t for t in world.log.errors())


def test_read_file_info_and_is_modify(tmp_path, log):
    c = cv.ConfFileCompare(database=None, log=log)
    text = tmp_path / "x.conf"
    text.write_text("  a  \nb\n")
    odd = tmp_path / "it's $(touch PWNED) x.conf"
    odd.write_text("z\n")
    assert c.read_file_info(str(text)) == ["a", "b"]
    assert c.read_file_info(str(odd)) == ["z"]
    assert not (tmp_path / "PWNED").exists() and not Path("PWNED").exists()
    assert c.read_file_info(str(tmp_path / "none")) == "not found file"
    assert c.read_file_info(str(tmp_path)) == "An error occurred while reading the file"
    assert c.is_modify(["a", "b"], ["a", "b"], "/etc/x.conf") == ""
    assert c.is_modify(["a", "b"], ["a", "c"], "/etc/x.conf") == (
        "--- base-/etc/x.conf\n+++ deri-/etc/x.conf\n@@ -1,2 +1,2 @@\na\n-b\n+c\n")


# ---- service files ---------------------------------------------------------------------------

def test_service_changed_lost_and_unrecorded(world):
    world.collect(cs.ServiceInfo)
    world.database.insert("INSERT INTO SERVICEINFO (debname, file, md5) VALUES (?,?,?)",
                          (PKG, UNIT_A, -1))
    Path(UNIT_A).write_text("[Unit]\nDescription=changed\n")
    os.unlink(UNIT_B)
    comparer = cv.ServiceFileCompare(**world.base())
    comparer.compare_info()
    assert cv.ServiceFileCompare.status == [(LABEL, "服务文件改变", UNIT_A),
                                            (LABEL, "服务文件缺失", UNIT_B),
                                            (LABEL, "服务文件缺失", UNIT_A)]
    assert world.log.records == [
        ("info", f"service_change uncompat package add:{PKG}"),
        ("info", f"service_lost uncompat package add:{PKG}"),
        ("error", f"服务文件缺失: {PKG}/{UNIT_B}"),
        ("info", f"service_lost uncompat package add:{PKG}"),
        ("error", f"服务文件缺失: {PKG}/{UNIT_A}")]
    assert comparer.return_deb_set == {PKG}


def test_service_empty_table(database, log):
    database.create_table(cs.ServiceInfo.table)
    cv.ServiceFileCompare(database=database, log=log, deb_name={}).compare_info()
    assert log.records == [("info", "无service文件")] and cv.ServiceFileCompare.status == []


# ---- permissions -----------------------------------------------------------------------------

def test_permission_changes_and_lost(world):
    world.database.create_table("CREATE TABLE ELFINFO(debname TEXT, file TEXT, type TEXT)")
    world.collect(cs.ShellInfo, cs.ConfInfo, cs.PermissionInfo)
    cv.PermissionCompare(**world.base()).compare_info()
    assert cv.PermissionCompare.status == [] and world.log.records == []

    os.chmod(SCRIPT, 0o644)
    shutil.chown(CONF_A, user="daemon")
    os.unlink(CONF_B)
    cv.PermissionCompare(**world.base()).compare_info()
    found = {s[2].split(":")[0] if s[1] == "文件权限变更" else s[2]: s for s in
             cv.PermissionCompare.status}
    assert found[SCRIPT] == (LABEL, "文件权限变更", f"{SCRIPT}: 所有者执行权限从 YES 变为 NO, "
                             "组执行权限从 YES 变为 NO, 其他用户执行权限从 YES 变为 NO")
    assert found[CONF_A] == (LABEL, "文件权限变更", f"{CONF_A}: 所有者从 root 变为 daemon")
    assert found[CONF_B] == (LABEL, "脚本文件丢失", CONF_B)
    assert world.log.records == [("error", f"脚本文件丢失: {CONF_B}")]


# ---- desktop entries -------------------------------------------------------------------------

def test_desktop_file_program_and_icon(world):
    world.collect(cs.DesktopInfo)
    assert world.database.rows("SELECT exec, icon FROM DESKTOPINFO")[0][0] == PROGRAM
    cv.DesktopCompare(**world.base()).compare_info()
    assert cv.DesktopCompare.status == [] and world.log.records == []

    Path(DESKTOP).write_text(Path(DESKTOP).read_text() + "Comment=new\n")
    os.unlink(PROGRAM)
    os.unlink(ICON)
    comparer = cv.DesktopCompare(**world.base())
    comparer.compare_info()
    assert cv.DesktopCompare.status == [(LABEL, "桌面文件改变", DESKTOP),
                                        (LABEL, "程序快捷方式丢失", PROGRAM),
                                        (LABEL, "图标文件丢失", ICON)]
    assert world.log.records == [
        ("info", f"desktop_change uncompat package add:{PKG}"),
        ("info", f"exec_lost uncompat package add:{PKG}"),
        ("error", f"exec文件丢失: {PKG}/{PROGRAM}"),
        ("info", f"icon_lost uncompat package add:{PKG}"),
        ("error", f"icon文件丢失: {PKG}/{ICON}")]
    assert comparer.return_deb_set == {PKG}


EXEC_PKG = "waypost-fx-vdexec-app"
EXEC_PROGRAM = "/opt/waypost-fx-vdexec/bin/app"


@pytest.mark.parametrize("exec_value", [
    f"{EXEC_PROGRAM} --flag-one --flag-two %U",
    f"{EXEC_PROGRAM} --flag-one --flag-two --flag-three %F",
])
def test_program_of_a_long_exec_line_is_recorded_and_kept(exec_value, tmp_path, database, log):
    """An Exec line of four or more words names its program, which an unchanged system still has."""
    if os.geteuid() != 0:
        pytest.skip("installs fixture packages with dpkg (needs root)")
    from fixtures.debs import Deb, DebInstaller, Elf
    desktop = f"/usr/share/applications/{EXEC_PKG}.desktop"
    installer = DebInstaller(tmp_path / "debs")
    try:
        installer.install(Deb(EXEC_PKG, files={
            desktop: f"[Desktop Entry]\nType=Application\nName=X\nExec={exec_value}\n"},
            elves={EXEC_PROGRAM: Elf()}))
        assert subprocess.run(exec_value.split()[:-1]).returncode == 0
        deb_dict = {EXEC_PKG: [desktop, EXEC_PROGRAM]}
        cs.DesktopInfo(database=database, log=log, deb_dict=deb_dict).run()
        database.commit()
        md5 = cs.DesktopInfo(database=database, log=log, deb_dict={}).init_md5sum(EXEC_PROGRAM)
        assert database.rows("SELECT exec, exec_md5 FROM DESKTOPINFO") == [(EXEC_PROGRAM, md5)]
        cv.DesktopCompare(database=database, log=log, deb_name={EXEC_PKG: "X"}).compare_info()
        assert cv.DesktopCompare.status == []
    finally:
        installer.purge_all()
        shutil.rmtree("/opt/waypost-fx-vdexec", ignore_errors=True)


def test_desktop_rows_written_by_hand(tmp_path, database, log):
    """Icon lines without a recorded MD5, a blank in an icon path, an empty program path, a
    changed program and icon; a line that cannot be judged is logged and the rest goes on."""
    icon_blank = tmp_path / "My Theme" / "i.png"
    icon_blank.parent.mkdir()
    icon_blank.write_bytes(b"new")
    kept = tmp_path / "kept.png"
    kept.write_bytes(b"kept")
    prog = tmp_path / "prog"
    prog.write_bytes(b"new build")
    desktop = tmp_path / "a.desktop"
    desktop.write_text("[Desktop Entry]\n")
    import hashlib
    md5 = hashlib.md5(desktop.read_bytes()).hexdigest()
    database.create_table(cs.DesktopInfo.table)
    icons = "\n".join([f"{icon_blank} {'0' * 32}", f"{tmp_path}/gone.png",
                       f"{kept}", ""])
    database.insert("INSERT INTO DESKTOPINFO VALUES (?,?,?,?,?,?)",
                    ("p", f" {desktop}\n", f" {md5} ", str(prog), "0" * 32, icons))
    database.insert("INSERT INTO DESKTOPINFO VALUES (?,?,?,?,?,?)",
                    ("p", str(desktop), md5, "", "-1", ""))
    cv.DesktopCompare(database=database, log=log, deb_name={"p": "P"}).compare_info()
    assert cv.DesktopCompare.status == [
        ("P ( p )", "程序快捷方式改变", str(prog)),
        ("P ( p )", "图标文件改变", str(icon_blank)),
        ("P ( p )", "图标文件丢失", f"{tmp_path}/gone.png"),
        ("P ( p )", "程序快捷方式丢失", "")]
    assert ("info", "exec_changes uncompat package add:p") in log.records
    assert ("error", "exec文件丢失: p/") in log.records
    assert any(str(kept) in t for t in log.errors())


# ---- restricted D-Bus names ------------------------------------------------------------------

def test_dbus_under_control(database, log):
    restricted = sorted(cv.dbus_list_set)[:2]
    database.create_table(cs.DbusListInfo.table)
    rows = [("p", "/opt/a", f"org.ok.Name\n  {restricted[0]}  \n{restricted[0]}", "deb"),
            ("p", "/usr/lib/libx.so", "\n".join(restricted), "dep"),
            ("q", "/opt/b", "org.ok.Name\n", "deb"),
            ("gone", "/opt/c", restricted[1], "deb")]
    database.insert_batch("INSERT INTO DBUSLISTINFO VALUES (?,?,?,?)", rows)
    cv.DbusUnderControl(database=database, log=log, deb_name={"p": "P", "q": "Q"}).compare_info()
    st = cv.DbusUnderControl.status
    assert st[0] == ("P ( p )", "文件内调用受限dbus服务", f"涉及文件 /opt/a： 调用服务 {restricted[0]}")
    assert st[1][2].startswith("涉及文件 /usr/lib/libx.so： 调用服务 ")
    assert sorted(st[1][2].split("调用服务 ")[1].split("\n")) == restricted
    assert st[2] == ("gone ( gone )", "文件内调用受限dbus服务", f"涉及文件 /opt/c： 调用服务 {restricted[1]}")
    assert len(st) == 3 and log.records == []


# ---- a package the roster no longer holds ----------------------------------------------------

def test_removed_package_is_labelled_with_its_name_and_every_row_judged(world):
    world.database.create_table("CREATE TABLE ELFINFO(debname TEXT, file TEXT, type TEXT)")
    world.collect(cs.ConfInfo, cs.ServiceInfo, cs.ShellInfo, cs.PermissionInfo, cs.DesktopInfo)
    world.installer.purge_all()
    for cls in (cv.ConfFileCompare, cv.ServiceFileCompare, cv.PermissionCompare,
                cv.DesktopCompare):
        cls(database=world.database, log=world.log, deb_name={}).compare_info()
        assert cls.status and {s[0] for s in cls.status} == {OWN_LABEL}
    assert {s[2] for s in cv.ConfFileCompare.status} == {CONF_A, CONF_B, CONF_ODD, CONF_SLASH}
    assert {s[2] for s in cv.ServiceFileCompare.status} == {UNIT_A, UNIT_B}
    assert len(cv.DesktopCompare.status) == 3


# ---- libraries that lost symbols -------------------------------------------------------------

def collect_links_with_symbols(world, tmp_path):
    """The ELF collection, then each row's `provide` filled with the library's symbols now (the
    collector itself records none)."""
    import sqlite3
    cs.ElfInfo(None, None, False, database=world.database, log=world.log,
               deb_dict=world.deb_dict, deb_name=world.deb_name).run()
    world.database.commit()
    probe = BaseCompare(database=None, log=world.log)
    with sqlite3.connect(str(tmp_path / "collect_information.db")) as conn:
        for table in ("EXEINFO", "SOINFO"):
            for rowid, ldd in conn.execute(f"SELECT rowid, ldd FROM {table}").fetchall():
                conn.execute(f"UPDATE {table} SET provide = ? WHERE rowid = ?",
                             (probe.get_nm_provide_res(ldd), rowid))
    links = world.database.select_all("SELECT debname, file, ldd FROM EXEINFO")
    assert (PKG, PROGRAM, LIB) in links


def members(archive):
    """Member names as Debian's tar lists them, without the slash that marks a folder."""
    return [m.rstrip("/") or "." for m in subprocess.run(
        ["tar", "-tzf", str(archive)], capture_output=True, text=True, check=True).stdout.splitlines()]


def test_missing_library_copied_and_archived(world, tmp_path):
    from conftest import LIB_SMALL_C, lib_deb
    collect_links_with_symbols(world, tmp_path)
    res = tmp_path / "report" / "missing_lib"
    comparer = cv.MissingElfTarCompare(database=world.database, log=world.log, deb_name={})
    comparer.res_path = str(res)
    comparer.compare_info()
    assert not res.exists() and not Path(f"{res}.tar.gz").exists()

    world.installer.install(lib_deb(world.build, "2.0", LIB_SMALL_C))
    world.log.records.clear()
    comparer.compare_info()
    assert world.log.records == [("info", "missing_sym: {'cv_two'}")]
    copy = res / PKG / "lib" / Path(LIB).name
    assert copy.read_bytes() == Path(LIB).read_bytes()
    assert copy.stat().st_mode == Path(LIB).stat().st_mode
    assert copy.stat().st_mtime == Path(LIB).stat().st_mtime
    assert members(f"{res}.tar.gz") == [".", f"./{PKG}", f"./{PKG}/lib",
                                        f"./{PKG}/lib/{Path(LIB).name}"]
    assert cv.MissingElfTarCompare.status == []
    assert sorted(os.listdir(tmp_path / "report")) == ["missing_lib", "missing_lib.tar.gz"]


def test_missing_library_archive_is_never_written_through_a_link(world, tmp_path):
    """Links planted at the names the copy and the archive used to be written under first are
    neither followed nor in the way; the archive is readable by all, like the report beside it,
    whatever the umask."""
    from conftest import LIB_SMALL_C, lib_deb
    collect_links_with_symbols(world, tmp_path)
    world.installer.install(lib_deb(world.build, "2.0", LIB_SMALL_C))
    res = tmp_path / "report" / "missing_lib"
    (res / PKG / "lib").mkdir(parents=True)
    target = tmp_path / "precious"
    target.write_bytes(b"keep")
    planted = [Path(f"{res}.tar.gz.part"), res / PKG / "lib" / f"{Path(LIB).name}.part"]
    for link in planted:
        link.symlink_to(target)
    comparer = cv.MissingElfTarCompare(database=world.database, log=world.log, deb_name={})
    comparer.res_path = str(res)
    umask = os.umask(0)
    try:
        comparer.compare_info()
    finally:
        os.umask(umask)
    assert target.read_bytes() == b"keep" and all(link.is_symlink() for link in planted)
    assert f"./{PKG}/lib/{Path(LIB).name}" in members(f"{res}.tar.gz")
    assert stat.S_IMODE(os.stat(f"{res}.tar.gz").st_mode) == 0o644
    assert (res / PKG / "lib" / Path(LIB).name).read_bytes() == Path(LIB).read_bytes()


def test_missing_library_removed_or_odd_package_name(world, tmp_path, database, log):
    """A library gone since, and package names that would lead out of res_path: logged, the run
    goes on and archives what it could copy."""
    res = tmp_path / "out" / "missing_lib"
    database.create_table("CREATE TABLE EXEINFO(debname TEXT, file TEXT, ldd TEXT, provide TEXT)")
    database.create_table("CREATE TABLE SOINFO(debname TEXT, file TEXT, ldd TEXT, provide TEXT)")
    rows = [("../../escape", PROGRAM, LIB, "gone_sym\n"), ("a/b", PROGRAM, LIB, "gone_sym\n"),
            ("..", PROGRAM, LIB, "gone_sym\n"), ("p", PROGRAM, "/opt/waypost-fx-cv/none.so", "x\n"),
            ("p", PROGRAM, LIB, "cv_one\n"), ("ok", PROGRAM, LIB, "cv_one\ngone_sym\n")]
    database.insert_batch("INSERT INTO EXEINFO VALUES (?,?,?,?)", rows)
    comparer = cv.MissingElfTarCompare(database=database, log=log)
    comparer.res_path = str(res)
    comparer.compare_info()
    assert log.texts("info") == ["missing_sym: {'gone_sym'}"] * 3 + ["missing_sym: {'x'}",
                                                                      "missing_sym: {'gone_sym'}"]
    assert len([t for t in log.errors() if "not copied" in t]) == 4
    assert sorted(os.listdir(tmp_path / "out")) == ["missing_lib", "missing_lib.tar.gz"]
    # The folder of the removed library's package was made before its copy failed.
    assert sorted(members(f"{res}.tar.gz")) == [".", "./ok", "./ok/lib",
                                                f"./ok/lib/{Path(LIB).name}", "./p", "./p/lib"]
    # A later run that copies nothing leaves the archive as it was.
    from Waypost.result_store import TavroUpGradeDataBase
    before = Path(f"{res}.tar.gz").read_bytes()
    second = TavroUpGradeDataBase.create(str(tmp_path / "second.db"))
    for table in ("EXEINFO", "SOINFO"):
        second.create_table(f"CREATE TABLE {table}(debname TEXT, file TEXT, ldd TEXT, provide TEXT)")
    second.insert("INSERT INTO SOINFO VALUES (?,?,?,?)", ("z", LIB, LIB, "cv_one\n"))
    comparer.database = second
    comparer.compare_info()
    assert Path(f"{res}.tar.gz").read_bytes() == before


# ---- the launcher ----------------------------------------------------------------------------

def test_launcher_runs_the_comparers_after_an_upgrade(world, tmp_path):
    launcher = Path(__file__).resolve().parents[2] / "launcher" / "waypost-check"
    home = tmp_path / "home"
    home.mkdir()
    env = {k: v for k, v in os.environ.items() if k != "DBUS_SESSION_BUS_ADDRESS"}
    env["HOME"] = str(home)

    def launch(*args):
        r = subprocess.run([sys.executable, str(launcher), "--report-dir", str(home), *args],
                           capture_output=True, text=True, env=env, cwd=home, timeout=600)
        assert r.returncode in (0, 1), r.stderr  # nothing found, or findings reported
        return r.stdout

    before = launch("--no-third-party", "--package", PKG)
    assert "ConfFileCompare" not in before
    Path(CONF_A).write_text("changed\n")
    os.unlink(UNIT_B)
    out = launch("--after-upgrade")
    for name in ("ConfFileCompare: 1 finding(s)", "ServiceFileCompare: 1 finding(s)",
                 "PermissionCompare: 0 finding(s)", "DesktopCompare: 0 finding(s)",
                 "DbusUnderControl: 0 finding(s)"):
        assert name in out, out
    assert f"( {PKG} ): 配置文件改变: {CONF_A}\n" in out
    assert f"( {PKG} ): 服务文件缺失: {UNIT_B}\n" in out
    assert out.index("DiffLddCompare") < out.index("ConfFileCompare") < out.index("DbusUnderControl")
