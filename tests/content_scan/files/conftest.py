"""Shared set-up of the package-file collector tests: a private HOME, one fixture package holding
units, scripts, configuration files with odd names, mode cases and an ELF file with D-Bus names,
a fresh result database, and a clean high-permission map per test."""
import os
import shutil
import subprocess

import pytest

from fixtures.home import use_private_home  # noqa: E402

_HOME = use_private_home("waypost-filescan-home-")

from fixtures.debs import Deb, DebInstaller, Elf  # noqa: E402

PKG = "waypost-fx-pf-files"
ROOT = "/opt/waypost-fx-pf"
UNIT = "/lib/systemd/system/waypost-fx-pf-a.service"
UNIT_EXTRA = "/lib/systemd/system-waypost-fx-pf/b.service"
USR_UNIT = "/usr/lib/systemd/system/waypost-fx-pf-c.service"
ODD_CONF = f"{ROOT}/it's $(touch {ROOT}/PWNED);x.conf"
BLANK_CONF = f"{ROOT}/my app.conf"
SLASH_CONF = ROOT + "/back\\slash.conf"
DBUS_C = r"""
#include <stdio.h>
const char *names[] = {"org.freedesktop.DBus", "org.freedesktop.DBus", "com.example.Viewer",
    "org.kde.kded5", "org.a_b.Service", "org.freedesktop", "net.example.App",
    "Name=org.example.App", "/org/freedesktop/DBus", "ORG.x.y", "org.ab.Cd", "org.a.Bc"};
int main(int c, char **v) { return puts(names[c % 12]); }
"""

FILES = {
    UNIT: "[Unit]\nRequires=a.service b.service\nWants=w.service\n[Service]\nBindsTo=a.service\n"
          "Requires\n",
    UNIT_EXTRA: "[Unit]\nRequisite = r.target\n",
    USR_UNIT: "[Unit]\nRequires=never.service\n",
    f"{ROOT}/share/x.service": "[Unit]\n",
    f"{ROOT}/share/y.SERVICE": "[Unit]\n",
    f"{ROOT}/run.sh": "#!/bin/sh\necho hi\n",
    f"{ROOT}/notes.txt": "plain text\n",
    BLANK_CONF: "a = 1\n",
    ODD_CONF: "password = secret\n",
    SLASH_CONF: "x\n",
    f"{ROOT}/e.cfg": "e\n", f"{ROOT}/d.json": "{}\n", f"{ROOT}/c.yml": "c: 1\n",
    f"{ROOT}/x.conf.bak": "bak\n", f"{ROOT}/A.CONF": "upper\n",
    f"{ROOT}/suid": "#!/bin/sh\n", f"{ROOT}/groupw.conf": "g\n",
}
MODES = {f"{ROOT}/suid": 0o4755, f"{ROOT}/groupw.conf": 0o664, f"{ROOT}/run.sh": 0o754}


@pytest.fixture(scope="session")
def installed(tmp_path_factory):
    """The fixture package installed for the session; its deb_dict (regular files in list order)."""
    if os.geteuid() != 0:
        pytest.skip("installs fixture packages with dpkg (needs root)")
    installer = DebInstaller(tmp_path_factory.mktemp("filescan-debs"))
    deb = Deb(PKG, files=FILES, modes=MODES, elves={f"{ROOT}/bin/dbususer": Elf(DBUS_C)})
    try:
        installer.install(deb)
        listed = subprocess.run(["dpkg-query", "-L", PKG], capture_output=True, text=True,
                                check=True).stdout.splitlines()
        yield {PKG: [p for p in listed if os.path.isfile(p)]}
    finally:
        installer.purge_all()
        shutil.rmtree(ROOT, ignore_errors=True)
        shutil.rmtree("/lib/systemd/system-waypost-fx-pf", ignore_errors=True)




@pytest.fixture(autouse=True)
def clean_map():
    from Waypost.package_inventory import BaseDebInfo
    BaseDebInfo.High_permission_file.clear()
    yield
    BaseDebInfo.High_permission_file.clear()
