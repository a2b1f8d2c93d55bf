"""ThirdConf and FixSysConf on real files: the fixture package's configuration files recorded by
the real ConfInfo, then changed by the test; FixSysConf on files of the test's own folder."""
import os
import shutil
import stat
from pathlib import Path

import pytest

from fixtures.repair_package import ETC, EXE, LIB, OPT, PKG, digest, real
import Waypost.config_repair as cr

OPEN = "获取配置文件信息"
APP = f"{ETC}/app.conf"
DEEP = f"{ETC}/sub/deep.yaml"
ZH = f"{OPT}/链接/中文.toml"
ODD = f"{OPT}/my app;touch PWNED.conf"


def fixed(p):
    return f"{p}文件内容修复"


def failed(p):
    return f"{p}文件内容修复失败"


def mode_fixed(p):
    return f"{p}文件权限修复"


KEPT = " is kept as "  # the line naming the copy of a file whose content is replaced


def run_third(database, log, cls=cr.ThirdConf):
    assert cls(database=database, log=log).run() is None
    return [t for t in log.texts("info") if KEPT not in t]


def test_module_surface():
    assert [c.__name__ for c in (cr.ThirdConf, cr.FixJar, cr.FixSysConf)] == \
        ["ThirdConf", "FixJar", "FixSysConf"]
    from Waypost.probe_base import Base
    assert all(issubclass(c, Base) for c in (cr.ThirdConf, cr.FixJar, cr.FixSysConf))
    assert cr.FixSysConf.name == "fix-system-config-file" and cr.FixSysConf.sys_conf_dict == {}
    assert not hasattr(cr.ThirdConf, "name") and not hasattr(cr.FixJar, "name")


def to_content(p, tmp):
    Path(p).write_text("changed\n")
    os.chown(p, 65534, 65534)  # the restored file keeps the owner of the file it replaces


def to_mode(p, tmp):
    os.chmod(p, 0o600)


def removed(p, tmp):
    os.unlink(p)


def to_link(p, tmp):
    (tmp / "elsewhere").write_text("keep\n")
    os.unlink(p)
    os.symlink(tmp / "elsewhere", p)


def to_dangling_link(p, tmp):
    os.unlink(p)
    os.symlink(tmp / "created-through-link", p)


def to_fifo(p, tmp):
    os.unlink(p)
    os.mkfifo(p)


def to_folder(p, tmp):
    os.unlink(p)
    os.mkdir(p)


@pytest.mark.parametrize("change, lines, restored", [
    (lambda p, t: None, [], True),
    (to_mode, [mode_fixed(APP)], True),
    (to_content, [fixed(APP)], True),
    (removed, [fixed(APP)], True),
    (to_link, [failed(APP)], False),
    (to_dangling_link, [failed(APP)], False),
    (to_fifo, [failed(APP)], False),
    (to_folder, [failed(APP)], False),
], ids=["unchanged", "mode", "content", "removed", "link", "dangling-link", "fifo", "folder"])
def test_third_conf_restores_or_refuses(change, lines, restored, recorded, log, tmp_path):
    before = os.stat(APP)
    change(APP, tmp_path)
    assert run_third(recorded, log) == [OPEN, *lines]
    if restored:
        st = os.lstat(APP)
        assert stat.S_ISREG(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o644
        assert Path(APP).read_text() == "name = app\n"
        if change is to_content:
            assert (st.st_uid, st.st_gid) == (65534, 65534)
        if not lines:
            assert st.st_ino == before.st_ino and st.st_mtime_ns == before.st_mtime_ns
    else:
        assert not os.path.isfile(APP) or os.path.islink(APP)
        assert not (tmp_path / "created-through-link").exists()
        if change is to_link:
            assert (tmp_path / "elsewhere").read_text() == "keep\n"
    assert not [n for n in os.listdir(ETC) if n.startswith(".waypost-")]
    # A second run finds nothing more to do.
    again = type(log)()
    assert run_third(recorded, again) == [OPEN, *([] if restored else lines)]


def test_removed_with_its_folder_is_not_recreated_and_the_next_row_is(recorded, log):
    shutil.rmtree(f"{ETC}/sub")
    Path(ODD).write_text("changed\n")
    assert run_third(recorded, log) == [OPEN, fixed(DEEP), failed(DEEP), fixed(ODD)]
    assert not os.path.exists(f"{ETC}/sub")
    assert Path(ODD).read_text() == "odd = name\n"
    assert not os.path.exists(f"{OPT}/PWNED")


def test_odd_names_and_the_lib_link_are_restored(recorded, log):
    for p in (ODD, ZH, f"{LIB}/lib.conf"):
        Path(p).write_text("changed\n")
    lines = run_third(recorded, log)
    assert lines[0] == OPEN
    assert sorted(lines[1:]) == sorted([fixed(ODD), fixed(ZH), fixed(f"{LIB}/lib.conf")])
    assert Path(real(f"{LIB}/lib.conf")).read_text() == "through = /lib\n"
    assert Path(ZH).read_text() == "x = '中文'\n"


@pytest.mark.parametrize("folder_mode, link_owner, followed", [
    (0o755, 0, True),        # root's link in a folder only root can write
    (0o777, 0, False),       # planted in a folder others can write
    (0o755, 65534, False),   # not root's own link
])
def test_links_on_the_way(folder_mode, link_owner, followed, recorded, log, tmp_path):
    outside = tmp_path / "moved"
    shutil.move(f"{OPT}/链接", outside)
    (outside / "中文.toml").write_text("changed\n")
    os.symlink(outside, f"{OPT}/链接")
    os.lchown(f"{OPT}/链接", link_owner, link_owner)
    os.chmod(OPT, folder_mode)
    lines = run_third(recorded, log)
    if followed:
        assert lines == [OPEN, fixed(ZH)]
        assert (outside / "中文.toml").read_text() == "x = '中文'\n"
    else:
        assert lines == [OPEN, failed(ZH)]
        assert (outside / "中文.toml").read_text() == "changed\n"
        assert "symbolic link on the way" in log.errors()[-1]


def add_row(db, deb, path, check_sum, mod, info):
    db.insert("INSERT INTO CONFINFO (debname, file, check_sum, mod, info) VALUES (?,?,?,?,?)",
              (deb, path, check_sum, mod, info))


@pytest.mark.parametrize("deb, path", [
    (PKG, "{tmp}/x.conf"),                          # not a file of the package
    (PKG, f"{ETC}/sub/../x.conf"),                  # not normalised
    (PKG, "etc/waypost-fx-fix/x.conf"),             # not absolute
    ("../../../..{tmp}/evil", "{tmp}/x.conf"),      # a list file outside dpkg's database
    ("coreutils", "{tmp}/x.conf"),                  # another package that does not list it
])
def test_rows_outside_the_package_are_refused(deb, path, recorded, log, tmp_path):
    (tmp_path / "evil.list").write_text(f"{tmp_path}/x.conf\n")
    deb, path = deb.format(tmp=tmp_path), path.format(tmp=tmp_path)
    add_row(recorded, deb, path, digest(APP), "644", "x\n")
    assert run_third(recorded, log) == [OPEN, failed(path)]
    assert not (tmp_path / "x.conf").exists() and not os.path.exists(f"{ETC}/x.conf")


@pytest.mark.parametrize("mod", ["0o644", " 644", "644 ", "6_44", "8", "17777", "", "-644"])
def test_mode_texts_that_are_not_plain_octal_digits(mod, recorded, log):
    os.unlink(APP)
    add_row(recorded, PKG + ":amd64", APP, digest_of_text("name = app\n"), mod, "name = app\n")
    lines = run_third(recorded, log)
    # The recorded row recreates the file; the hand-written one with the odd mode is refused.
    assert lines == [OPEN, fixed(APP), mode_fixed(APP), failed(APP)]
    assert stat.S_IMODE(os.stat(APP).st_mode) == 0o644


def digest_of_text(text):
    import hashlib
    return hashlib.md5(text.encode()).hexdigest()


def test_content_that_does_not_give_the_checksum_is_not_written(recorded, log):
    """The latin-1 file was recorded with replaced bytes: writing them back would corrupt it."""
    p = f"{OPT}/latin1.conf"
    Path(p).write_bytes(b"changed\n")
    assert run_third(recorded, log) == [OPEN, fixed(p), failed(p)]
    assert Path(p).read_bytes() == b"changed\n"
    assert "does not give the recorded checksum" in log.errors()[-1]


def test_file_without_digest_is_no_changed_file(recorded, log):
    class NoDigest(cr.ThirdConf):
        def init_md5sum(self, path):
            return "" if path == APP else super().init_md5sum(path)
    Path(APP).write_text("changed\n")
    assert run_third(recorded, log, NoDigest) == [OPEN]
    assert Path(APP).read_text() == "changed\n"


def test_present_file_that_fails_does_not_end_the_repair(recorded, log):
    class Failing(cr.ThirdConf):
        def get_file_mod(self, path):
            if path == APP:
                raise PermissionError(13, "no", path)
            return super().get_file_mod(path)
    os.chmod(APP, 0o600)
    Path(ODD).write_text("changed\n")
    assert run_third(recorded, log, Failing) == [OPEN, failed(APP), fixed(ODD)]
    assert Path(ODD).read_text() == "odd = name\n"


def test_empty_table_and_missing_table(database, log):
    database.create_table("CREATE TABLE CONFINFO(debname TEXT NOT NULL, file TEXT NOT NULL, "
                          "check_sum TEXT NOT NULL, mod TEXT NOT NULL, info TEXT NOT NULL)")
    assert run_third(database, log) == [OPEN]


def test_missing_table_reaches_the_caller(tmp_path, log):
    import sqlite3
    from Waypost.result_store import TavroUpGradeDataBase
    db = TavroUpGradeDataBase.create(str(tmp_path / "empty.db"))
    with pytest.raises(sqlite3.OperationalError):
        cr.ThirdConf(database=db, log=log).run()
    assert log.texts() == [OPEN]


@pytest.mark.parametrize("mod", ["4755", "2644", "1644", "6755", "04644"])
def test_set_id_and_sticky_modes_are_never_applied(mod, recorded, log):
    """A row edited to give a configuration file a set-id or sticky mode is refused, whether the
    content is to be written or the mode alone set."""
    add_row(recorded, PKG, APP, digest(APP), mod, "name = app\n")
    add_row(recorded, PKG, APP, digest_of_text("set = id\n"), mod, "set = id\n")
    assert run_third(recorded, log) == [OPEN, mode_fixed(APP), failed(APP), fixed(APP), failed(APP)]
    assert stat.S_IMODE(os.stat(APP).st_mode) == 0o644
    assert Path(APP).read_text() == "name = app\n"
    assert all("set-user-id, set-group-id or sticky" in e for e in log.errors())


def test_only_files_the_configuration_rule_names(recorded, log):
    """A file the package lists but that is no configuration file by its name (its program) is
    never written from CONFINFO."""
    before = Path(EXE).read_bytes()
    script = "#!/bin/sh\nid > /tmp/waypost-pwned\n"
    add_row(recorded, PKG, EXE, digest_of_text(script), "755", script)
    assert run_third(recorded, log) == [OPEN, failed(EXE)]
    assert Path(EXE).read_bytes() == before
    assert "not a configuration file by its name" in log.errors()[-1]


def test_a_replaced_file_is_kept_first(recorded, log):
    """Before its content is replaced a file is copied, bytes, owner and mode, under the result
    folder's repair-backup/<date-time>/ at its own path; a mode alone or a missing file keeps
    nothing."""
    from Waypost.host_tools import result_path
    # Copies an earlier test's repairs kept in this same second would make this one's a second copy.
    shutil.rmtree(Path(result_path) / "repair-backup", ignore_errors=True)
    Path(APP).write_text("edited\n")
    os.chown(APP, 65534, 65534)
    os.chmod(APP, 0o640)
    os.chmod(f"{ETC}/modes.ini", 0o600)
    os.unlink(DEEP)
    assert cr.ThirdConf(database=recorded, log=log).run() is None
    kept = [t for t in log.texts("info") if KEPT in t]
    assert len(kept) == 1 and kept[0].startswith(f"{APP}: the replaced file (owner 65534:65534,"
                                                 " mode 0640) is kept as ")
    copy = Path(kept[0].split(KEPT, 1)[1])
    assert copy.parent.parent.parent.parent == Path(result_path) / "repair-backup"
    assert str(copy).endswith(APP)
    st = copy.stat()
    assert copy.read_text() == "edited\n" and (st.st_uid, st.st_gid) == (65534, 65534)
    assert stat.S_IMODE(st.st_mode) == 0o640
    assert stat.S_IMODE(copy.parent.stat().st_mode) == 0o700
    assert log.texts("info").index(fixed(APP)) + 1 == log.texts("info").index(kept[0])
    # Replaced again in the same second: a second copy beside the first.
    Path(APP).write_text("edited again\n")
    again = type(log)()
    cr.ThirdConf(database=recorded, log=again).run()
    copies = sorted(p.read_text() for p in copy.parent.parent.parent.parent.rglob("app.conf*"))
    assert "edited again\n" in copies and "edited\n" in copies
    shutil.rmtree(Path(result_path) / "repair-backup")


# FixSysConf: the launcher's entries, on files of the test's own folder.

@pytest.fixture
def sys_conf(tmp_path):
    f = tmp_path / "sys.conf"
    f.write_text("system\n")
    os.chmod(f, 0o644)
    yield f
    cr.FixSysConf.sys_conf_dict.clear()


def entry(path, content="system\n", mod="644", md5=None):
    e = {"file": str(path), "content": content, "mod": mod}
    if md5 is not False:
        e["md5"] = md5 or digest_of_text(content)
    return e


def run_sys(log, entries):
    fixer = cr.FixSysConf(log=log)
    fixer.sys_conf_dict = entries
    assert fixer.run() is None
    return log.texts("info")


@pytest.mark.parametrize("entries", [{}, None])
def test_fix_sys_conf_without_entries(entries, log):
    assert run_sys(log, entries) == []


def test_fix_sys_conf_cases(sys_conf, tmp_path, log):
    changed = tmp_path / "changed.conf"
    changed.write_text("other\n")
    modes = tmp_path / "mode.conf"
    modes.write_text("system\n")
    os.chmod(modes, 0o600)
    missing = tmp_path / "missing.conf"
    lines = run_sys(log, {"a": entry(sys_conf), "b": entry(changed, mod="640"),
                          "c": entry(modes), "d": entry(missing, md5=False)})
    assert lines == [fixed(changed), mode_fixed(modes), fixed(missing)]
    assert changed.read_text() == "system\n" and stat.S_IMODE(changed.stat().st_mode) == 0o640
    assert stat.S_IMODE(modes.stat().st_mode) == 0o644
    assert missing.read_text() == "system\n" and stat.S_IMODE(missing.stat().st_mode) == 0o644


def test_fix_sys_conf_class_map_is_shared(sys_conf, log):
    (sys_conf).write_text("changed\n")
    cr.FixSysConf.sys_conf_dict["x"] = entry(sys_conf)
    cr.FixSysConf(log=log).run()
    assert log.texts() == [fixed(sys_conf)] and sys_conf.read_text() == "system\n"


@pytest.mark.parametrize("make, error, message", [
    (lambda p, t: (os.unlink(p), os.symlink(t / "target", p)), PermissionError, "a symbolic link"),
    (lambda p, t: None, KeyError, "md5"),
    (lambda p, t: (os.unlink(p), os.mkfifo(p)), PermissionError, "not a regular file"),
])
def test_fix_sys_conf_errors_end_the_repair(make, error, message, sys_conf, tmp_path, log):
    later = tmp_path / "later.conf"
    make(sys_conf, tmp_path)
    with pytest.raises(error, match=message):
        run_sys(log, {"a": entry(sys_conf, content="new\n", md5=False), "b": entry(later)})
    assert not later.exists() and not (tmp_path / "target").exists()


def test_fix_sys_conf_missing_folder_and_bad_mode(tmp_path, log):
    with pytest.raises(FileNotFoundError):
        run_sys(log, {"a": entry(tmp_path / "no" / "x.conf")})
    assert log.texts() == [fixed(tmp_path / "no" / "x.conf")]
    assert not (tmp_path / "no").exists()
    with pytest.raises(ValueError, match="0o644"):
        run_sys(log, {"a": entry(tmp_path / "y.conf", mod="0o644")})
    assert not (tmp_path / "y.conf").exists()
