"""QtInfo and QtStatusEnum of Waypost.content_scan, with Debian's real Qt 5 plug-ins and core."""
import os
import shutil
import subprocess
import sys

import pytest

cs = pytest.importorskip("Waypost.content_scan")
from Waypost.package_inventory import BaseDebInfo  # noqa: E402
from fixtures.debs import Deb  # noqa: E402

QT = "/usr/lib/x86_64-linux-gnu"
JPEG = f"{QT}/qt5/plugins/imageformats/libqjpeg.so"
CORE = f"{QT}/libQt5Core.so.5"
E = None


@pytest.fixture(autouse=True)
def need_qt():
    if not os.path.exists(JPEG) or not os.path.exists(CORE):
        pytest.skip("needs libqt5core5a and libqt5gui5")


def qt(database, log, deb):
    return cs.QtInfo(database=database, log=log, deb_dict=deb, deb_name={k: "D-" + k for k in deb})


def test_frame_and_enum(database, log):
    assert cs.QtInfo.__bases__ == (BaseDebInfo,)
    assert cs.QtInfo.name == "qtinfo" and cs.QtInfo.description == "收集QT自包含不规范问题"
    assert [m.name for m in cs.QtStatusEnum] == ["SYS_QT_PLUGINS", "NO_QT_PLUGINS", "NOTHING"]
    assert cs.QtStatusEnum.SYS_QT_PLUGINS.value == "plugins目录为系统目录"
    assert cs.QtStatusEnum.NOTHING.value == "暂不处理"
    c = qt(database, log, {})
    assert c.deb_info == {} and c.deb_base_file == {} and c.sys_qt5core_version == ""
    assert c.sys_qt5core_path == f"/usr/lib/{os.uname().machine}-linux-gnu/libQt5Core.so.5"
    assert "CREATE TABLE QTINFO(" in c.table and c.table.startswith("\n")


def test_readers(database, log, tmp_path):
    c = qt(database, log, {})
    r = c.parse_qt_plugins_lib(JPEG)
    assert r == {"lib": JPEG, "require_from": ["libQt5Gui.so.5", "libQt5Core.so.5"],
                 "qt5core": "Qt_5.15"}
    (tmp_path / "x.so").write_text("not elf")
    assert c.parse_qt_plugins_lib(str(tmp_path / "x.so")) is None
    assert c.parse_qt_version(CORE).startswith("Qt_5")
    odd = tmp_path / 'a $(touch PWNED) `touch P2` "q" \\b.so'
    shutil.copy(JPEG, odd)
    assert c.parse_qt_plugins_lib(str(odd))["qt5core"] == "Qt_5.15"
    assert c.parse_qt_version(str(odd)) == c.parse_qt_version(JPEG)
    assert not (tmp_path / "PWNED").exists() and not os.path.exists("PWNED")


CASES = [
    ("[Paths]\nPrefix=..\nPlugins=plugins\n", ["plugins"], "bin/../plugins"),
    ("[Paths]\nPrefix=..\nPlugins=plugins\n", [], "NO_QT_PLUGINS"),
    ("Plugins=plugins\n", ["bin/plugins"], "bin/plugins"),
    ("Plugins=plugins\n", [], "NO_QT_PLUGINS"),
    ("Plugins=/opt/app/plugins\n", [], "=/opt/app/plugins"),
    ("Plugins=/usr/lib/x86_64-linux-gnu/qt5/plugins\n", [], "SYS_QT_PLUGINS"),
    ("Prefix=..\nPlugins=/usr/lib/x86_64-linux-gnu/qt5/plugins\n", [], "SYS_QT_PLUGINS"),
    ("Plugins = \"plugins\"\n", ["bin/plugins"], "bin/plugins"),
    ("Plugins= 'plugins' \n", ["bin/plugins"], "bin/plugins"),
    ("Plugins=a=b\n", ["bin/a"], "bin/a"),
    ("Prefix=x\n", [], "NOTHING"),
    ("Plugins=\n", [], "NOTHING"),
    ("Plugins=one\nPlugins=two\n", ["bin/two"], "bin/two"),
    ("  Plugins=plugins\n", ["bin/plugins"], "NOTHING"),
    ("Plugins\nPrefix\n", [], "NOTHING"),
]


@pytest.mark.parametrize("body, dirs, expect", CASES)
def test_parse_qt_conf(body, dirs, expect, tmp_path, database, log):
    app = tmp_path / "app"
    (app / "bin").mkdir(parents=True)
    for d in dirs:
        (app / d).mkdir(parents=True, exist_ok=True)
    conf = app / "bin" / "qt.conf"
    conf.write_text(body)
    got = qt(database, log, {}).parse_qt_conf(str(conf))
    if expect.startswith("="):
        assert got == expect[1:]
    elif expect.isupper():
        assert got is getattr(cs.QtStatusEnum, expect)
    else:
        assert got == f"{app}/{expect}"


def test_qt_conf_prefix_absolute_and_encodings(tmp_path, database, log):
    c = qt(database, log, {})
    conf = tmp_path / "bin" / "qt.conf"
    conf.parent.mkdir()
    conf.write_text("Prefix=/opt/app\nPlugins=plugins\n")
    assert c.parse_qt_conf(str(conf)) is cs.QtStatusEnum.NO_QT_PLUGINS
    (tmp_path / "bin" / "plugins").mkdir()
    conf.write_bytes("# caf\u00e9\nPlugins=plugins\n".encode("latin-1"))
    assert c.parse_qt_conf(str(conf)) == f"{tmp_path}/bin/plugins"
    conf.write_bytes("# caf\u00e9 \u4e2d\nPlugins=plugins\n".encode())
    assert c.parse_qt_conf(str(conf)) == f"{tmp_path}/bin/plugins"
    conf.write_bytes(b"Plugins=plugins\x00\x01\x02\xff\n")
    with pytest.raises((LookupError, UnicodeDecodeError)):
        c.parse_qt_conf(str(conf))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def opt(pkg, rel):
    return f"/opt/{pkg}/{rel}"


def qt_deb(name, files=(), symlinks=None):
    """A package whose files lie under /opt/<name>/: relative path -> bytes, text or a host file
    to copy (JPEG, CORE)."""
    content = {}
    for rel, src in dict(files).items():
        content[opt(name, rel)] = read(src) if src in (JPEG, CORE) else src
    links = {opt(name, rel): dest for rel, dest in (symlinks or {}).items()}
    return Deb(name, files=content, symlinks=links)


def package_files(name):
    """The package's regular files as the launcher lists them."""
    listed = subprocess.run(["dpkg-query", "-L", name], capture_output=True, text=True,
                            check=True).stdout.splitlines()
    return [p for p in listed if os.path.isfile(p) and not os.path.islink(p)]


KIND_1_INFO = "存在QT插件文件，未发现对应配置文件，可能会存在使用系统不同版本QT插件影响运行"


def test_kind_1_exact_equality(install_debs, database, log, monkeypatch):
    one = "waypost-fx-scripts-qt-one"
    install_debs(qt_deb(one, {"plugins/imageformats/libqjpeg.so": JPEG,
                              "plugins/platforms/libqgif.so": JPEG, "bin/app": ""}))
    deb = {one: package_files(one)}
    assert len(deb[one]) == 3
    c = qt(database, log, deb)
    c.create_table()
    c.collect_info()
    # The installed libqt5gui5 (5.15.8+dfsg-11+deb12u3 on Debian 12): 5.15 equals none of its
    # parts, so the package gets one kind "1" row, for two plug-ins.
    assert database.rows("SELECT * FROM QTINFO") == [(one, "D-" + one, "", "", KIND_1_INFO, "1")]
    monkeypatch.setattr(cs, "get_package_version", lambda name: "5.15+x")
    qt(database, log, {one: deb[one]}).collect_qt_conf()
    assert len(database.rows("SELECT * FROM QTINFO")) == 1


NO_PLUGINS = "发现QT配置文件，但不存在plugins目录，可能会使用系统不同版本的插件导致运行失败"


def test_kinds_2_and_3(install_debs, database, log):
    conf, latin, sys_, nocore, bad = (f"waypost-fx-scripts-qt-{n}"
                                      for n in ("conf", "latin", "sys", "nocore", "bad"))
    install_debs(
        # UTF-8 qt.conf naming the package's own plug-in folder, whose plug-in needs a libQt5Gui
        # the package lacks; a plug-in named .so.5, a link to a plug-in and a link to the folder
        # itself are not read.
        qt_deb(conf, {"bin/qt.conf": "[Paths]\n# 插件目录\nPrefix=..\nPlugins=plugins\n",
                      "lib/libQt5Core.so.5": CORE,
                      "plugins/imageformats/libqjpeg.so": JPEG,
                      "plugins/imageformats/libqgif.so.5": JPEG},
               symlinks={"plugins/imageformats/liblink.so": "libqjpeg.so",
                         "plugins/libloop.so": "."}),
        # Latin-1 qt.conf whose plug-in folder does not exist.
        qt_deb(latin, {"bin/qt.conf": "# caf\u00e9\n[Paths]\nPrefix=..\nPlugins=plugins\n"
                                      .encode("latin-1"),
                       "lib/libQt5Core.so.5": CORE}),
        # A system plug-in folder, with and without a Qt core of the package's own.
        qt_deb(sys_, {"bin/qt.conf": "Plugins=/usr/lib/x86_64-linux-gnu/qt5\n",
                      "lib/libQt5Core.so.5": CORE}),
        qt_deb(nocore, {"bin/qt.conf": "Plugins=/usr/lib/x\n"}),
        # NUL and other bytes no text codec reads: logged, and the collection goes on.
        qt_deb(bad, {"bin/qt.conf": b"Plugins=plugins\x00\x01\x02\xff\n",
                     "lib/libQt5Core.so.5": CORE}),
    )
    deb = {name: package_files(name) for name in (bad, conf, latin, sys_, nocore)}
    c = qt(database, log, deb)
    c.create_table()
    c.collect_info()
    jpeg = f"/opt/{conf}/bin/../plugins/imageformats/libqjpeg.so"
    assert database.rows("SELECT * FROM QTINFO") == [
        (conf, "D-" + conf, jpeg, "libQt5Gui.so.5", f"{jpeg} 缺失 libQt5Gui.so.5", "2"),
        (latin, "D-" + latin, "", "", NO_PLUGINS, "3"),
        (sys_, "D-" + sys_, "", "", "plugins目录为系统目录", "3")]
    assert [t for t in log.errors() if bad in t] and not [t for t in log.errors() if bad not in t]


def test_qt_conf_that_cannot_be_read_raises_without_waiting(tmp_path, database, log):
    """A FIFO named qt.conf (no writer ever comes) and a missing file: OSError, at once."""
    c = qt(database, log, {})
    os.mkfifo(tmp_path / "qt.conf")
    probe = ("import os, sys; sys.path[:0] = sys.argv[2:]\n"
             "from Waypost.content_scan import QtInfo\n"
             "c = QtInfo(database=None, log=None, deb_dict={}, deb_name={})\n"
             "try:\n    c.parse_qt_conf(sys.argv[1])\nexcept OSError:\n    print('OSError')\n")
    # In a child, so that a read waiting for a writer fails the test instead of hanging it.
    out = subprocess.run(["/usr/bin/python3", "-c", probe, str(tmp_path / "qt.conf"), *sys.path],
                         capture_output=True, text=True, timeout=30)
    assert out.stdout.strip() == "OSError", out.stderr
    with pytest.raises(FileNotFoundError):
        c.parse_qt_conf(str(tmp_path / "missing.conf"))


def test_plugin_name_that_is_not_utf8_is_logged_escaped(install_debs, database, log):
    """A plug-in whose name is not UTF-8 is skipped with one log line naming it escaped; the
    package's other plug-ins are still judged."""
    name = "waypost-fx-scripts-qt-rawplugin"
    raw = os.fsdecode(b"plugins/imageformats/lib\xff.so")
    install_debs(qt_deb(name, {"bin/qt.conf": "[Paths]\nPrefix=..\nPlugins=plugins\n",
                               "lib/libQt5Core.so.5": CORE,
                               "plugins/imageformats/libqjpeg.so": JPEG, raw: JPEG}))
    # The files the roster keeps (the raw name's list line does not decode); the plug-in folder is
    # searched on disk, where the raw name is met.
    kept = [opt(name, rel) for rel in ("bin/qt.conf", "lib/libQt5Core.so.5",
                                       "plugins/imageformats/libqjpeg.so")]
    c = qt(database, log, {name: kept})
    c.create_table()
    c.collect_info()
    jpeg = f"/opt/{name}/bin/../plugins/imageformats/libqjpeg.so"
    assert database.rows("SELECT file, lack_file FROM QTINFO") == [(jpeg, "libQt5Gui.so.5")]
    [line] = [t for t in log.errors() if "lib\\xff.so" in t]
    assert line.startswith(f"QtInfo: /opt/{name}/bin/../plugins/imageformats/lib\\xff.so: ")
