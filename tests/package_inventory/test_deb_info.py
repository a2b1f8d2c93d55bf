"""DEBINFO: one row per package with dpkg's version and architecture, on real installed packages."""
import subprocess

import pytest

from Waypost import package_inventory
from fixtures.debs import Deb

FX = "waypost-fx-inventory-table"


def rows(database):
    return database.select_all("SELECT deb_name, name, version, arch, file_list FROM DEBINFO")


def test_rows_follow_the_dictionary_with_dpkg_facts(install_debs, database, log, tmp_path, monkeypatch):
    install_debs(Deb(FX, version="1.2-3", files={"/usr/share/waypost-fx-inventory/a b.txt": "x"}))
    monkeypatch.chdir(tmp_path)
    bash_version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "bash"],
                                  capture_output=True, text=True).stdout
    deb_dict = {
        "no-such-pkg-zz": [],
        FX: ["/usr/share/waypost-fx-inventory/a b.txt", "/usr/share/doc"],
        "bash": ["/bin/bash"],
        "libc6": ["/lib/x86_64-linux-gnu/libc.so.6"],   # dpkg lists it as libc6:amd64
        "x;touch pwned": [],                             # nothing of a name reaches a shell
    }
    names = {k: k.upper() for k in deb_dict}
    collector = package_inventory.DebInfo(database, log, deb_dict, names)
    collector.run()
    assert rows(database) == [
        ("no-such-pkg-zz", "NO-SUCH-PKG-ZZ", "", "", ""),
        (FX, FX.upper(), "1.2-3", "amd64", "/usr/share/waypost-fx-inventory/a b.txt\n/usr/share/doc"),
        ("bash", "BASH", bash_version, "amd64", "/bin/bash"),
        ("libc6", "LIBC6", "", "", "/lib/x86_64-linux-gnu/libc.so.6"),
        ("x;touch pwned", "X;TOUCH PWNED", "", "", ""),
    ]
    assert not (tmp_path / "pwned").exists()


def test_empty_dictionary_runs_nothing(database, log, counting_tool):
    dpkg_runs = counting_tool("dpkg")
    package_inventory.DebInfo(database, log, {}, {}).run()
    assert dpkg_runs() == 0
    assert rows(database) == []


def test_table_text_and_missing_display_name(database, log):
    assert package_inventory.DebInfo.table == (
        "\n    CREATE TABLE DEBINFO(\n    deb_name   TEXT    NOT NULL,\n"
        "    name        TEXT    NOT NULL,\n    version   TEXT    NOT NULL,\n"
        "    arch  TEXT    NOT NULL,\n    file_list TEXT     NOT NULL);")
    c = package_inventory.DebInfo(database, log, {"bash": []}, {})
    c.create_table()
    with pytest.raises(KeyError):
        c.collect_info()
    assert rows(database) == []
