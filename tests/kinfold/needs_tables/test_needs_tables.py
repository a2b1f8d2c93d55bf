"""The Kinfold package and its data tables, as the comparers and the static check read them."""
import importlib
import re
import subprocess
import types

import pytest

import Kinfold
from Kinfold import needs_tables
from Kinfold.needs_tables import dbus_list_set, path_categories, path_mapping

from fixtures.build_python import PYTHON, build_python_dir

DUNDERS = {"__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"}


def first_match(table, path):
    """What the path-standard checker does: the first entry, in order, one of whose prefixes starts
    the path."""
    for key, value in table.items():
        prefixes = value if isinstance(value, list) else [key]
        if any(path.startswith(p) for p in prefixes):
            return key, value
    return None


def test_package_initialiser_defines_and_imports_nothing():
    """In a fresh interpreter, importing the package gives a package and nothing else."""
    code = ("import sys, Kinfold; "
            "print(sorted(k for k in vars(Kinfold) if not k.startswith('__')), "
            "Kinfold.__path__, [m for m in sys.modules if m.startswith('Kinfold.')])")
    out = subprocess.run([PYTHON, "-c", code], env={"PYTHONPATH": build_python_dir()},
                         capture_output=True, text=True, check=True).stdout.strip()
    assert out == f"[] ['{build_python_dir()}/Kinfold'] []"


def test_table_module_holds_its_three_constants_and_nothing_else():
    assert set(vars(needs_tables)) - DUNDERS == {"dbus_list_set", "path_mapping", "path_categories"}
    assert type(dbus_list_set) is set
    assert type(path_mapping) is dict and type(path_categories) is dict
    assert all(type(v) is list for v in path_categories.values())
    callables = (types.FunctionType, types.BuiltinFunctionType, type, types.ModuleType)
    assert not any(isinstance(v, callables) for v in vars(needs_tables).values())


def test_tables_are_built_once_and_shared():
    again = importlib.import_module("Kinfold.needs_tables")
    assert again.dbus_list_set is dbus_list_set
    assert again.path_mapping is path_mapping and again.path_categories is path_categories
    assert Kinfold.needs_tables is needs_tables
    # What a sibling module's `from .needs_tables import ...` resolves to.
    assert importlib.import_module(".needs_tables", package="Kinfold") is needs_tables


def test_restricted_bus_names():
    assert len(dbus_list_set) == 50
    assert {"com.miracast.uibcctl", "org.freedesktop.activation",
            "org.freedesktop.miracle.wifi"} <= dbus_list_set
    for outsider in ["org.freedesktop.DBus", "com.miracast.uibcctl.extra", "COM.MIRACAST.UIBCCTL"]:
        assert outsider not in dbus_list_set
    # Letters and dots only, reverse-domain form: the D-Bus name collector records nothing else.
    for name in dbus_list_set:
        assert re.fullmatch(r"(org|com)(\.[A-Za-z]+)+", name), name
    own = dbus_list_set - {"com.miracast.uibcctl", "org.freedesktop.activation",
                           "org.freedesktop.miracle.wifi"}
    assert all(n.startswith(("com.tavro.", "org.qilo.", "com.qilo.")) for n in own)


def test_path_mapping_shape():
    keys, values = list(path_mapping), list(path_mapping.values())
    assert len(keys) == 89
    assert keys[0] == "/usr/share/applications/" and keys[-1] == "/usr/share/glib-2.0/schemas/"
    assert [k for k in keys if not k.endswith("/")] == ["/usr/lib/firmware"]
    assert all(v.endswith("/") for v in values)
    kinds = [v[len("/opt/system/"):].split("/")[0] for v in values]
    assert all(v.startswith("/opt/system/") for v in values)
    assert {k: kinds.count(k) for k in set(kinds)} == {
        "resource": 63, "lib": 13, "conf": 9, "bin": 1, "include": 1, "log": 1, "tmp": 1}
    shared = {v for v in values if values.count(v) > 1}
    assert shared == {"/opt/system/resource/ppd/"}
    assert [k for k in keys if path_mapping[k] in shared] == ["/usr/share/ppd/", "/opt/share/ppd/"]
    # The x86_64 library folder as written, whatever this host is.
    x86 = [i + 1 for i, k in enumerate(keys) if k.startswith("/usr/lib/x86_64-linux-gnu/")]
    assert x86 == [63, 64, 65, 66, 68, 73]
    assert keys[17] == "/usr/share/i8n/"


def test_path_categories_shape():
    assert list(path_categories) == [
        "applications", "icons", "themes", "fonts", "config", "libraries", "binaries", "docs",
        "locale", "dbus", "systemd", "cups", "logs", "temp", "firmware", "other"]
    assert path_categories["other"] == []
    prefixes = [p for ps in path_categories.values() for p in ps]
    assert [p for p in prefixes if not p.endswith("/")] == ["/usr/lib/firmware"]
    assert path_categories["config"][0] == "/etc/" and len(path_categories["config"]) == 9
    assert path_categories["libraries"] == ["/usr/lib/", "/usr/lib/x86_64-linux-gnu/"]
    assert path_categories["locale"] == [
        "/usr/share/locale/", "/usr/share/i8n/", "/usr/share/zoneinfo/"]


@pytest.mark.parametrize("path, relocated, category", [
    ("/usr/lib/systemd/system/x.service", "/opt/system/lib/systemd/", "libraries"),
    ("/usr/lib/modules/6.1/x.ko", "/opt/system/lib/shared-libs/", "libraries"),
    ("/usr/lib/cups/filter/rastertox", "/opt/system/lib/shared-libs/", "libraries"),
    ("/usr/lib/firmware-extra/x.bin", "/opt/system/lib/firmware/", "libraries"),
    ("/usr/lib/firmware/x.bin", "/opt/system/lib/firmware/", "libraries"),
    ("/usr/share/dbus-1/x.conf", None, "dbus"),
    ("/usr/share/dbus-1/services/x.service", "/opt/system/resource/dbus-1/services/", "dbus"),
    ("/etc/dbus-1/system.d/x.conf", "/opt/system/conf/dbus-1/system.d/", "config"),
    ("/etc/udev/rules.d/x.rules", "/opt/system/conf/udev/rules.d/", "config"),
    ("/usr/share/i8n/x", "/opt/system/resource/i8n/", "locale"),
    ("/usr/share/i18n/x", None, "other"),
    ("/usr/share/doc-base/x", "/opt/system/resource/doc-base/", "other"),
    ("/opt/app/x", None, "other"),
    ("/usr/share/cups/ppd-updaters/x", "/opt/system/resource/ppd-updaters/", "cups"),
    ("/usr/share/ppd/x.ppd", "/opt/system/resource/ppd/", "other"),
    ("/opt/share/ppd/x.ppd", "/opt/system/resource/ppd/", "other"),
    ("/usr/src/x-1.0/dkms.conf", "/opt/system/resource/dkms/", "other"),
    ("/usr/share/applications/x.desktop", "/opt/system/resource/applications/", "applications"),
    ("/tmp/x", "/opt/system/tmp/", "temp"),
])
def test_first_match_in_row_order(path, relocated, category):
    mapped = first_match(path_mapping, path)
    assert (mapped[1] if mapped else None) == relocated
    found = first_match(path_categories, path)
    assert (found[0] if found else "other") == category
