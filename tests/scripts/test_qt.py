"""QtInfo and QtStatusEnum of Waypost.content_scan, with Debian's real Qt 5 plug-ins and core."""
import os
import shutil

import pytest

cs = pytest.importorskip("Waypost.content_scan")
from Waypost.package_inventory import BaseDebInfo  # noqa: E402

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


def make_pkg(root, name, files):
    paths = []
    for rel, src in files.items():
        p = os.path.join(root, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        if src is None:
            open(p, "w").close()
        elif isinstance(src, str) and os.path.exists(src):
            shutil.copy(src, p)
        else:
            with open(p, "w") as f:
                f.write(src)
        paths.append(p)
    return paths


def test_kind_1_exact_equality(tmp_path, database, log, monkeypatch):
    root = str(tmp_path / "opt" / "waypost-fx-qt-one")
    files = make_pkg(root, "p", {"plugins/imageformats/libqjpeg.so": JPEG,
                                 "plugins/platforms/libqgif.so": JPEG, "bin/app": None})
    version = {"v": "5.15.8+dfsg-11+deb12u3"}
    monkeypatch.setattr(cs, "get_package_version", lambda name: version["v"])
    c = qt(database, log, {"waypost-fx-qt-one": files})
    c.create_table()
    c.collect_info()
    # 5.15 equals neither 5.15.8 nor dfsg-11 nor deb12u3: one kind "1" row, as the Part says.
    assert database.rows("SELECT * FROM QTINFO") == [
        ("waypost-fx-qt-one", "D-waypost-fx-qt-one", "", "",
         "存在QT插件文件，未发现对应配置文件，可能会存在使用系统不同版本QT插件影响运行", "1")]
    version["v"] = "5.15+x"
    c2 = qt(database, log, {"waypost-fx-qt-two": files})
    c2.collect_qt_conf()
    assert len(database.rows("SELECT * FROM QTINFO")) == 1


def test_kinds_2_and_3(tmp_path, database, log, monkeypatch):
    monkeypatch.setattr(cs, "get_package_version", lambda name: "")
    root = str(tmp_path / "opt" / "waypost-fx-qt-conf")
    files = make_pkg(root, "p", {"bin/qt.conf": "[Paths]\nPrefix=..\nPlugins=plugins\n",
                                 "lib/libQt5Core.so.5": CORE,
                                 "plugins/imageformats/libqjpeg.so": JPEG,
                                 "plugins/imageformats/libqgif.so.5": JPEG})
    os.symlink(os.path.join(root, "plugins/imageformats/libqjpeg.so"),
               os.path.join(root, "plugins/imageformats/liblink.so"))
    os.symlink(os.path.join(root, "plugins"), os.path.join(root, "plugins/libloop.so"))
    sysroot = str(tmp_path / "opt" / "waypost-fx-qt-sys")
    sysfiles = make_pkg(sysroot, "s", {"bin/qt.conf": "Plugins=/usr/lib/x86_64-linux-gnu/qt5\n",
                                       "lib/libQt5Core.so.5": CORE})
    nocore = make_pkg(str(tmp_path / "opt" / "waypost-fx-qt-nocore"), "n",
                      {"bin/qt.conf": "Plugins=/usr/lib/x\n"})
    badroot = str(tmp_path / "opt" / "waypost-fx-qt-bad")
    bad = make_pkg(badroot, "b", {"bin/qt.conf": None, "lib/libQt5Core.so.5": CORE})
    with open(bad[0], "wb") as f:
        f.write(b"\x00\x01\xff\xfe binary")
    deb = {"waypost-fx-qt-bad": bad, "waypost-fx-qt-conf": files, "waypost-fx-qt-sys": sysfiles,
           "waypost-fx-qt-nocore": nocore}
    c = qt(database, log, deb)
    c.create_table()
    c.collect_info()
    jpeg = f"{root}/bin/../plugins/imageformats/libqjpeg.so"
    rows = database.rows("SELECT * FROM QTINFO")
    assert rows == [
        ("waypost-fx-qt-conf", "D-waypost-fx-qt-conf", jpeg, "libQt5Gui.so.5",
         f"{jpeg} 缺失 libQt5Gui.so.5", "2"),
        ("waypost-fx-qt-sys", "D-waypost-fx-qt-sys", "", "", "plugins目录为系统目录", "3")]
    # The undecodable qt.conf was logged and skipped; the collection went on.
    assert any("waypost-fx-qt-bad" in t for t in log.errors())
