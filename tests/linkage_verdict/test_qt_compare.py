"""QtStatusEnum and QtInDebCompare of Waypost.linkage_verdict, on installed fixture packages that
carry copies of Debian's Qt 5 plug-ins and core and gcc-built plug-ins needing an older core."""
import os
import shutil
from pathlib import Path

import pytest

from fixtures.debs import Deb, DebInstaller, Elf, compile_elf
from fixtures.logs import RecordingLog

lv = pytest.importorskip("Waypost.linkage_verdict")

QT = "/usr/lib/x86_64-linux-gnu"
CORE = f"{QT}/libQt5Core.so.5"
XCB = f"{QT}/qt5/plugins/platforms/libqxcb.so"
ROOT = "/opt/wpfx-qtc"
PLUG, OWN, SYS, BAD, NOQT = (f"waypost-fx-qtc-{n}" for n in ("plug", "own", "sys", "bad", "noqt"))
OLD_C = 'extern const int t;\n__asm__(".symver t, qt_version_tag@Qt_5.12");\nint use(void) { return t; }\n'
ODD = f"{ROOT}/plug/plugins/imageformats/libx;touch PWNED.so"

pytestmark = pytest.mark.skipif(not (os.path.exists(CORE) and os.path.exists(XCB)),
                                reason="needs libqt5core5a and libqt5gui5")


@pytest.fixture(autouse=True)
def fresh_status():
    lv.QtInDebCompare.status.clear()
    yield


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    if os.geteuid() != 0:
        pytest.skip("installs fixture packages with dpkg (needs root)")
    build = tmp_path_factory.mktemp("qtc")
    old = compile_elf(Elf(OLD_C, ["-shared", "-fPIC"], [CORE]), build / "libold.so")
    xcb, core, old_b = Path(XCB).read_bytes(), Path(CORE).read_bytes(), old.read_bytes()
    debs = [
        Deb(PLUG, files={f"{ROOT}/plug/plugins/platforms/libqxcb.so": xcb,
                         f"{ROOT}/plug/plugins/imageformats/libold.so": old_b,
                         ODD: old_b, f"{ROOT}/plug/plugins/readme.txt": "x"}),
        Deb(OWN, files={f"{ROOT}/own/lib/libQt5Core.so.5": core,
                        f"{ROOT}/own/my bin/qt.conf": "[Paths]\nPrefix=..\nPlugins=plugins\n",
                        f"{ROOT}/own/plugins/platforms/libqxcb.so": xcb},
            symlinks={f"{ROOT}/own/plugins/liblink.so": "platforms/libqxcb.so"}),
        Deb(BAD, files={f"{ROOT}/bad/lib/libQt5Core.so.5": core,
                        f"{ROOT}/bad/bin/qt.conf": b"\x00\x01\xfe\xff\x00binary"}),
        Deb(SYS, files={f"{ROOT}/sys/lib/libQt5Core.so.5": core,
                        f"{ROOT}/sys/bin/qt.conf": f"Plugins={QT}/qt5/plugins\n"}),
        Deb(NOQT, files={f"{ROOT}/noqt/bin/qt.conf": "Plugins=/usr/lib/qt5/plugins\n",
                         f"{ROOT}/noqt/plugins/libplain.so": old_b}),
    ]
    installer = DebInstaller(build / "debs")
    installer.folder.mkdir()
    try:
        installer.install(*debs)
        yield {d.name: sorted(p for p in [*d.files, *d.symlinks]) for d in debs}
    finally:
        installer.purge_all()


def comparer(database, files, log, **kw):
    names = {k: "App-" + k[-3:] for k in files}
    c = lv.QtInDebCompare(database=database, log=log, deb_dict=files, deb_name=names,
                          deb_and_files=files, **kw)
    return c


def test_frame(tmp_path):
    assert [(m.name, m.value) for m in lv.QtStatusEnum] == [
        ("SYS_QT_PLUGINS", "plugins目录为系统目录"),
        ("NO_QT_PLUGINS", "发现QT配置文件，但不存在plugins目录，可能会使用系统不同版本的插件导致运行失败"),
        ("NOTHING", "暂不处理")]
    cs = pytest.importorskip("Waypost.content_scan")
    assert [m.value for m in lv.QtStatusEnum] == [m.value for m in cs.QtStatusEnum]
    assert isinstance(lv.QtStatusEnum.NOTHING, __import__("enum").Enum)
    assert lv.QtInDebCompare.__bases__ == (lv.BaseCompare,)
    assert (lv.QtInDebCompare.name, lv.QtInDebCompare.description) == ("qt-in-deb", "包内qt库自包含规范检测")
    c = comparer(None, {}, RecordingLog())
    assert (c.deb_info, c.qt_info, c.deb_base_file, c.sys_qt5core_version) == ({}, {}, {}, "")
    assert c.sys_qt5core_path == f"/usr/lib/{os.uname().machine}-linux-gnu/libQt5Core.so.5"


def test_probes(tmp_path):
    c = comparer(None, {}, RecordingLog())
    assert c.parse_qt_version(CORE) == "Qt_5.15"
    assert c.parse_qt_version(str(tmp_path / "none")) is None
    assert c.parse_qt_plugins_lib(XCB) == {
        "lib": XCB, "require_from": ["libQt5XcbQpa.so.5", "libQt5Gui.so.5", "libQt5Core.so.5"],
        "qt5core": "Qt_5.15"}
    old = compile_elf(Elf(OLD_C, ["-shared", "-fPIC"], [CORE]), tmp_path / "libx;touch PWNED.so")
    plain = compile_elf(Elf("int f(void) { return 1; }\n", ["-shared", "-fPIC"]), tmp_path / "libp.so")
    assert c.parse_qt_plugins_lib(str(old))["qt5core"] == "Qt_5.12"
    assert c.parse_qt_plugins_lib(str(plain)) == {"lib": str(plain), "require_from": [], "qt5core": ""}
    (tmp_path / "t.so").write_text("text")
    os.mkfifo(tmp_path / "libfifo.so")
    assert c.parse_qt_plugins_lib(str(tmp_path / "t.so")) is None
    assert c.parse_qt_plugins_lib(str(tmp_path / "libfifo.so")) is None
    assert not (tmp_path / "PWNED").exists() and not Path("PWNED").exists()


@pytest.mark.parametrize("text, dirs, want", [
    ("[Paths]\nPrefix=..\nPlugins=plugins\n", ["plugins"], "{d}/bin/../plugins"),
    ("[Paths]\nPrefix=..\nPlugins=plugins\n", [], "NO_QT_PLUGINS"),
    ("Plugins=plugins\n", ["bin/plugins"], "{d}/bin/plugins"),
    ("Plugins=/opt/app/plugins\n", [], "/opt/app/plugins"),
    ("Prefix=..\nPlugins=/usr/lib/qt5/plugins\n", [], "SYS_QT_PLUGINS"),
    ("Prefix=/x\n", [], "NOTHING"),
    ("Prefix\nPlugins = \"'/opt/q'\"\n", [], "/opt/q"),
    ("Plugins=/opt/a=b\n#Plugins=/usr/lib\nplugins=/usr/lib\n", [], "/opt/a"),
    ("Plugins=/opt/a\nPlugins=\n", [], "NOTHING"),
])
def test_parse_qt_conf(tmp_path, text, dirs, want):
    d = tmp_path / "a b"
    (d / "bin").mkdir(parents=True)
    for sub in dirs:
        (d / sub).mkdir(parents=True, exist_ok=True)
    (d / "bin" / "qt.conf").write_text(text)
    got = comparer(None, {}, RecordingLog()).parse_qt_conf(str(d / "bin" / "qt.conf"))
    assert got == (getattr(lv.QtStatusEnum, want) if want.isupper() else want.format(d=d))


def test_parse_qt_conf_errors(tmp_path):
    c = comparer(None, {}, RecordingLog())
    (tmp_path / "qt.conf").write_bytes(b"\x00\x01\xfe\xff")
    with pytest.raises(LookupError):
        c.parse_qt_conf(str(tmp_path / "qt.conf"))
    os.mkfifo(tmp_path / "fifo")
    with pytest.raises(OSError):
        c.parse_qt_conf(str(tmp_path / "fifo"))


def no_db_findings(packages, **attrs):
    log = RecordingLog()
    c = comparer(None, packages, log)
    for k, v in attrs.items():
        setattr(c, k, v)
    c.compare_info()
    return c, log


def test_no_database(packages):
    c, log = no_db_findings(packages, sys_qt5core_path="/nonexistent/libQt5Core.so.5")
    assert c.sys_qt5core_version is None
    assert log.texts("info") == [
        f"qt_plugin uncompat package add:{PLUG}",
        f"qt_require uncompat package add:{OWN}", f"qt_require uncompat package add:{OWN}",
        f"qt_plugin_require uncompat package add:{SYS}"]
    lib = f"{ROOT}/own/my bin/../plugins/platforms/libqxcb.so"
    assert lv.QtInDebCompare.status == [
        (f"App-lug ( {PLUG} )", "qt自包含不规范",
         "存在QT插件文件，未发现对应位置文件，可能会存在使用系统不同版本QT插件影响运行"),
        (f"App-own ( {OWN} )", "qt自包含不规范", f"{lib} 缺失 libQt5XcbQpa.so.5"),
        (f"App-own ( {OWN} )", "qt自包含不规范", f"{lib} 缺失 libQt5Gui.so.5"),
        (f"App-sys ( {SYS} )", "qt自包含不规范", "plugins目录为系统目录")]
    assert c.return_deb_set == {PLUG, OWN, SYS}
    assert any(f"{ROOT}/bad/bin/qt.conf" in e for e in log.errors())
    assert not Path("PWNED").exists() and not Path(ROOT, "plug/plugins/imageformats/PWNED").exists()


def test_no_database_with_system_qt(packages):
    """The system's Qt_5.15 fits the copied plug-ins; the old plug-in still differs."""
    c, log = no_db_findings(packages)
    assert c.sys_qt5core_version == "Qt_5.15"
    assert log.texts("info") == [f"qt_plugin uncompat package add:{PLUG}",
                                 f"qt_plugin_require uncompat package add:{SYS}"]


def database_with(database, packages, qt_rows):
    from Waypost.content_scan import QtInfo
    from Waypost.package_inventory import DebInfo
    names = {k: "App-" + k[-3:] for k in packages}
    DebInfo(database, RecordingLog(), packages, names).run()
    QtInfo(database=database, log=RecordingLog(), deb_dict={}, deb_name={}).create_table()
    for deb, kind in qt_rows:
        database.insert("INSERT INTO QTINFO (deb, debname, file, lack_file, info, type) "
                        "VALUES (?,?,?,?,?,?)", (deb, deb, "", "", "", kind))
    database.commit()
    return database


@pytest.mark.parametrize("qt_rows, want", [
    ([], [f"qt_self uncompat package add:{PLUG}", f"qt_conf uncompat package add:{OWN}",
          f"qt_conf uncompat package add:{OWN}", f"qt_include uncompat package add:{SYS}"]),
    ([(PLUG, "1"), (OWN, "2"), (SYS, "3")], []),
    ([(PLUG, "2"), (PLUG, "1"), (OWN, "3"), (SYS, "1")],
     [f"qt_self uncompat package add:{PLUG}", f"qt_conf uncompat package add:{OWN}",
      f"qt_conf uncompat package add:{OWN}", f"qt_include uncompat package add:{SYS}"]),
])
def test_database(database, packages, qt_rows, want):
    log = RecordingLog()
    c = comparer(database_with(database, packages, qt_rows), packages, log)
    c.sys_qt5core_path = "/nonexistent/libQt5Core.so.5"
    c.compare_info()
    assert log.texts("info") == want
    # The missing-library finding leaves return_deb_set alone.
    assert c.return_deb_set == {f for f in (PLUG, SYS) if any(f in w for w in want)}
    if want:
        assert lv.QtInDebCompare.status[0][2] == \
            "存在QT插件文件，未发现对应配置文件，可能会存在使用系统不同版本QT插件影响运行"
    assert any(f"{ROOT}/bad/bin/qt.conf" in e for e in log.errors())
