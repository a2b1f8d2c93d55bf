"""Shared set-up of the package-file comparer tests: a private HOME, one fixture package with
configuration files (odd names included), unit files, a script, a desktop entry with its program
and icon, and a library its program links; installed afresh per test, collected by the real
collectors into a fresh result database, so each test changes the system after the "upgrade"."""
import os
import shutil
import sqlite3
import subprocess

import pytest

from fixtures.home import use_private_home  # noqa: E402

_HOME = use_private_home("waypost-cv-home-")

from fixtures.debs import Deb, DebInstaller, Elf  # noqa: E402
from fixtures.logs import RecordingLog  # noqa: E402

PKG = "waypost-fx-cv-files"
LIB_PKG = "waypost-fx-cv-lib"
SHOWN = "CV Files"
ETC = "/etc/waypost-fx-cv"
OPT = "/opt/waypost-fx-cv"
CONF_A = f"{ETC}/a.conf"
CONF_B = f"{ETC}/b.conf"
CONF_ODD = f"{ETC}/it's $(touch {ETC}/PWNED) x.conf"
CONF_SLASH = ETC + "/back\\slash.conf"
UNIT_A = "/lib/systemd/system/waypost-fx-cv-a.service"
UNIT_B = "/lib/systemd/system/waypost-fx-cv-b.service"
SCRIPT = f"{OPT}/run.sh"
PROGRAM = f"{OPT}/bin/app"
LIB = "/opt/waypost-fx-cv-lib/libwaypost-fx-cv.so"
DESKTOP = "/usr/share/applications/waypost-fx-cv-app.desktop"
ICON = "/usr/share/icons/hicolor/48x48/apps/waypost-fx-cv-app.png"
PNG = b"\x89PNG\r\n\x1a\n" + bytes(24)

LIB_C = "int cv_one(void) { return 1; }\nint cv_two(void) { return 2; }\n"
LIB_SMALL_C = "int cv_one(void) { return 1; }\nint cv_three(void) { return 3; }\n"


def lib_deb(build, version="1.0", lib_source=LIB_C):
    """The library the fixture's program links, from a package of its own (the ELF collector
    records only links that leave the package)."""
    return Deb(LIB_PKG, version=version,
               elves={LIB: Elf(lib_source, flags=["-shared", "-fPIC"])})


def fixture_deb(build):
    tree = f"{build}/{LIB_PKG}_1.0_amd64.tree"
    return Deb(PKG, files={
        CONF_A: "a = 1\n", CONF_B: "b = 1\n", CONF_ODD: "odd = 1\n", CONF_SLASH: "s = 1\n",
        UNIT_A: "[Unit]\nDescription=a\n", UNIT_B: "[Unit]\nDescription=b\n",
        SCRIPT: "#!/bin/sh\necho hi\n",
        DESKTOP: f"[Desktop Entry]\nType=Application\nName=CV\nExec={PROGRAM} %U\n"
                 f"Icon=waypost-fx-cv-app\n",
        ICON: PNG,
    }, elves={
        PROGRAM: Elf("int cv_one(void);\nint main(void) { return cv_one(); }\n",
                     libs=[f"-L{tree}/opt/waypost-fx-cv-lib", "-lwaypost-fx-cv",
                           "-Wl,-rpath,/opt/waypost-fx-cv-lib"]),
    }, modes={SCRIPT: 0o755})


class World:
    """The installed package, its collected result database and the comparers' base arguments."""

    def __init__(self, installer, database, log, build):
        self.installer, self.database, self.log, self.build = installer, database, log, build
        listed = subprocess.run(["dpkg-query", "-L", PKG], capture_output=True, text=True,
                                check=True).stdout.splitlines()
        self.deb_dict = {PKG: [p for p in listed if os.path.isfile(p)]}
        self.deb_name = {PKG: SHOWN}

    def base(self, **extra):
        return dict(database=self.database, log=self.log, deb_name=self.deb_name, **extra)

    def collect(self, *classes):
        for cls in classes:
            cls(database=self.database, log=self.log, deb_dict=self.deb_dict,
                deb_name=self.deb_name).run()
        self.database.commit()


@pytest.fixture
def database(tmp_path):
    from Waypost.result_store import TavroUpGradeDataBase
    path = tmp_path / "collect_information.db"
    db = TavroUpGradeDataBase.create(str(path))

    def rows(sql):
        db.commit()
        with sqlite3.connect(str(path)) as conn:
            return conn.execute(sql).fetchall()

    db.rows = rows
    yield db
    db.close()


@pytest.fixture
def log():
    return RecordingLog()


@pytest.fixture
def world(tmp_path, database, log):
    """The fixture package installed (purged after the test) with nothing collected yet."""
    if os.geteuid() != 0:
        pytest.skip("installs fixture packages with dpkg (needs root)")
    build = tmp_path / "debs"
    build.mkdir()
    installer = DebInstaller(build)
    try:
        installer.install(lib_deb(build), fixture_deb(build))
        yield World(installer, database, log, build)
    finally:
        installer.purge_all()
        shutil.rmtree(ETC, ignore_errors=True)
        shutil.rmtree(OPT, ignore_errors=True)
        shutil.rmtree("/opt/waypost-fx-cv-lib", ignore_errors=True)
        for p in (UNIT_A, UNIT_B, DESKTOP, ICON):
            if os.path.isdir(p) and not os.path.islink(p):
                shutil.rmtree(p)
            elif os.path.lexists(p):
                os.unlink(p)


@pytest.fixture(autouse=True)
def fresh_status():
    """Each comparer's class-level list, emptied around every test (it grows across runs)."""
    import Waypost.content_verdict as cv
    classes = [getattr(cv, n) for n in ("ConfFileCompare", "ServiceFileCompare",
                                         "PermissionCompare", "DesktopCompare",
                                         "MissingElfTarCompare", "DbusUnderControl",
                                         "PythonImportCompare") if hasattr(cv, n)]
    for c in classes:
        c.status.clear()
    yield
    for c in classes:
        c.status.clear()
