"""Waypost.package_roster: the roster built on installed fixture packages, its flag and custom-list
rules, the file lists it reads from dpkg, and the display names it gives."""
import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from Waypost import host_tools
from Waypost import package_roster
from Waypost.package_roster import ZarnDeb

from fixtures.host_apps import (BADENC, HIDDEN, LATIN1, ODD_NAMES, RAWNAME, RAWNAME_KEPT, REMOVED, SHOWN,
                           ZH)
from fixtures.logs import RecordingLog

LIBC_PATH = "/lib/x86_64-linux-gnu/libc.so.6"


@pytest.fixture
def custom(monkeypatch):
    """ZarnDeb.custom_list for one test (the class attribute is shared by the whole process)."""
    names = []
    monkeypatch.setattr(ZarnDeb, "custom_list", names)
    return names


def test_module_surface():
    assert ZarnDeb.__doc__ == "获取系统内第三方软件包列表"
    assert ZarnDeb.__mro__ == (ZarnDeb, object)
    assert package_roster.desktop_whitelist is host_tools.desktop_whitelist
    assert package_roster.run_command is host_tools.run_command
    import apt
    assert package_roster.apt is apt
    with pytest.raises(TypeError):
        ZarnDeb()
    with pytest.raises(TypeError):
        ZarnDeb(RecordingLog(), True, 3)


def test_roster_of_installed_third_party_apps(host_apps, custom, log, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    custom.append(SHOWN)
    roster = ZarnDeb(log)
    assert list(vars(roster)) == ["log", "_third_app_list", "deb_name", "deb_dict", "deb_list"]
    assert roster.deb_list[0] == SHOWN  # the custom name first ...
    assert roster.deb_list.count(SHOWN) == 2  # ... and again as a third-party owner
    assert roster.deb_list[1:] == roster._third_app_list
    names = {SHOWN: "Shown App", ZH: "中文应用", LATIN1: "Café Crème",
             **{pkg: title for pkg, (_, title) in ODD_NAMES.items()}}
    for pkg, title in names.items():
        assert roster._third_app_list.count(pkg) == 1
        assert roster.deb_name[pkg] == title
        assert host_apps[pkg] in roster.deb_dict[pkg]
    assert HIDDEN not in roster.deb_list
    assert BADENC not in roster.deb_list
    assert f"Skipping file {host_apps[BADENC]} due to encoding issues" in log.errors()
    # A desktop file whose name is not UTF-8 still has its owner found; in that owner's list file
    # only the line that is not text is skipped (logged with its name escaped), the package and
    # its other files are kept.
    assert RAWNAME in roster._third_app_list and roster.deb_dict[RAWNAME] == [RAWNAME_KEPT]
    assert ("Skipping line /usr/share/applications/waypost-fx-host-caf\\xe9.desktop of "
            f"/var/lib/dpkg/info/{RAWNAME}.list due to encoding issues") in log.errors()
    assert set(roster.deb_dict) <= set(roster.deb_list)
    assert set(roster.deb_dict) <= set(roster.deb_name)
    assert list(tmp_path.iterdir()) == []  # no file name ran as shell text


def test_file_list_keeps_regular_files_in_list_order(host_apps, custom, log):
    custom.append(SHOWN)
    roster = ZarnDeb(log, False)
    base = "/usr/share/waypost-fx-host-shown"
    kept = roster.deb_dict[SHOWN]
    # No directories, no link to a directory, not the removed gone.txt ...
    assert sorted(kept) == sorted(["/usr/bin/waypost-fx-host-shown", host_apps[SHOWN],
                                   f"{base}/data.txt", f"{base}/link-to-file", f"{base}/sub/keep.txt"])
    # ... in the order of the list file.
    with open(f"/var/lib/dpkg/info/{SHOWN}.list") as f:
        listed = f.read().splitlines()
    assert kept == [line for line in listed if line in kept]
    assert listed.index(f"{base}/gone.txt") >= 0 and listed[0] == "/."


def test_discovery_off_uses_the_custom_list_itself(custom, log):
    class NoDiscovery(ZarnDeb):
        def get_third_app_list(self):
            raise AssertionError("discovery must not run")

    custom.extend(["waypost-no-such-package", "libc6"])
    roster = NoDiscovery(log, third_app_flag=0)
    assert roster.deb_list is ZarnDeb.custom_list
    assert roster._third_app_list == []
    assert log.errors() == ["软件包: waypost-no-such-package 未在系统中找到!"]
    assert list(roster.deb_dict) == ["libc6"]
    custom.append("later")
    assert roster.deb_list[-1] == "later"


@pytest.mark.parametrize("flag", [True, "no", 1])
def test_any_true_flag_runs_discovery(flag, custom, log):
    calls = []

    class Fake(ZarnDeb):
        def get_sys_desktop_list(self):
            calls.append(flag)
            return []

    roster = Fake(log, flag)
    assert calls == [flag]
    assert roster.deb_list == [] and roster.deb_list is not ZarnDeb.custom_list


def test_owner_query_rules(custom, log):
    """Owners keep their architecture, unknown paths are skipped silently, duplicates dropped;
    a second call appends nothing new and leaves deb_list alone."""
    class Fake(ZarnDeb):
        def get_sys_desktop_list(self):
            return [LIBC_PATH, "/nonexistent/waypost.desktop", LIBC_PATH]

    roster = Fake(log)
    assert roster._third_app_list == ["libc6:amd64"]
    assert roster.deb_list == ["libc6:amd64"]
    assert all(os.path.isfile(p) for p in roster.deb_dict["libc6:amd64"])
    assert log.errors() == []
    roster.get_third_app_list()
    assert roster._third_app_list == ["libc6:amd64"] and roster.deb_list == ["libc6:amd64"]


def test_name_without_architecture_finds_its_list_file(custom, log):
    """libc6's list file is libc6:amd64.list: the bare name must not end the roster."""
    assert not os.path.exists("/var/lib/dpkg/info/libc6.list")
    custom.extend(["libc6", "libc6:amd64"])
    roster = ZarnDeb(log, False)
    assert roster.deb_dict["libc6"] == roster.deb_dict["libc6:amd64"]
    assert LIBC_PATH in roster.deb_dict["libc6"]
    assert log.errors() == []


def test_missing_list_file_is_skipped_with_its_reason(host_apps, custom, log):
    """An installed package whose list file is gone is logged and skipped; the roster goes on."""
    from fixtures.package_manager import dpkg_quiet

    list_file = f"/var/lib/dpkg/info/{ZH}.list"
    custom.extend([ZH, SHOWN])
    # No dpkg run anywhere reads the package database while a file list of it is away.
    with dpkg_quiet():
        os.rename(list_file, list_file + ".waypost-test")
        try:
            roster = ZarnDeb(log, False)
        finally:
            os.rename(list_file + ".waypost-test", list_file)
    assert log.errors() == [f"Skipping file {list_file}: No such file or directory"]
    assert list(roster.deb_dict) == [SHOWN]


def test_known_but_not_installed_package_is_reported(host_apps, custom, log):
    custom.extend([REMOVED, "libc6:amd64", "libc6:amd64"])
    roster = ZarnDeb(log, False)
    assert log.errors() == [f"软件包: {REMOVED} 未在系统中找到!"]
    assert list(roster.deb_dict) == ["libc6:amd64"]
    assert roster.deb_name == {"libc6:amd64": "libc6:amd64"}


def test_get_deb_dict_again_adds_only_new_names(custom, log):
    roster = ZarnDeb(log, False)
    assert roster.deb_dict == {} and roster.deb_name == {}
    roster.deb_dict["libc6:amd64"] = ["kept"]
    custom.extend(["libc6:amd64", "libc-bin"])
    roster.get_deb_dict()
    assert roster.deb_dict["libc6:amd64"] == ["kept"]
    assert "/usr/bin/ldd" in roster.deb_dict["libc-bin"]


def test_display_names(host_apps, custom, log):
    roster = ZarnDeb(log, False)
    roster.deb_dict = {
        "later-file-wins": [host_apps[ZH], host_apps[SHOWN]],
        "zh-last": [host_apps[SHOWN], "/usr/bin/x", host_apps[ZH]],
        "hidden-counts": [host_apps[HIDDEN]],
        "no-desktop": ["/usr/bin/waypost-fx-host-shown", host_apps[SHOWN] + ".bak"],
        "bad-encoding": [host_apps[BADENC]],
        "vanished": ["/usr/share/applications/waypost-fx-host-vanished.desktop"],
    }
    roster.deb_name = {"stale": "kept"}
    roster.get_deb_name()
    assert roster.deb_name == {
        "stale": "kept",
        "later-file-wins": "Shown App",
        "zh-last": "中文应用",
        "hidden-counts": "Hidden App",
        "no-desktop": "no-desktop",
        "bad-encoding": "bad-encoding",
        "vanished": "vanished",
    }
    assert log.errors() == [
        f"Skipping file {host_apps[BADENC]} due to encoding issues",
        "Skipping file /usr/share/applications/waypost-fx-host-vanished.desktop: "
        "No such file or directory",
    ]


def test_encoding_query_goes_through_run_command(host_apps, custom, log, monkeypatch):
    """The encoding name is run_command's answer as it comes; one that names no encoding (the
    query tool missing gives "") skips the file with the encoding message."""
    monkeypatch.setattr(package_roster, "run_command", lambda cmd: "")
    roster = ZarnDeb(log, False)
    roster.deb_dict = {SHOWN: [host_apps[SHOWN]]}
    roster.get_deb_name()
    assert roster.deb_name[SHOWN] == SHOWN
    assert log.errors() == [f"Skipping file {host_apps[SHOWN]} due to encoding issues"]


# Run in a private mount namespace where /usr/share/applications is a folder of the test's own:
# odd entries there must be skipped with a logged error while discovery goes on.
ODD_ENTRY_SCRIPT = textwrap.dedent("""
    import json, sys
    from Waypost import host_tools
    from Waypost.package_roster import ZarnDeb

    class Log:
        def __init__(self): self.lines = []
        def info(self, m): self.lines.append(["info", m])
        def error(self, m): self.lines.append(["error", m])

    a, b = Log(), Log()
    roster = ZarnDeb(a)
    found = host_tools.get_desktop_in_sys(b)
    json.dump({"paths": roster.get_sys_desktop_list(), "deb_list": roster.deb_list,
               "deb_name": roster.deb_name, "roster_log": a.lines, "sys": found,
               "sys_log": b.lines}, sys.stdout)
""")


def test_odd_entries_do_not_end_discovery(host_apps, tmp_path):
    if shutil.which("unshare") is None:
        pytest.skip("needs unshare")
    apps = tmp_path / "applications"
    apps.mkdir()
    # The same path as the installed fixture's, so dpkg still names its owner.
    shutil.copy(host_apps[SHOWN], apps)
    (apps / "waypost-fx-host-dir.desktop").mkdir()
    (apps / "waypost-fx-host-dangling.desktop").symlink_to(tmp_path / "missing")
    os.mkfifo(apps / "waypost-fx-host-fifo.desktop")
    (apps / "waypost-fx-host-a-desktop").write_text("[Desktop Entry]\nName=Dash\n")
    (apps / "waypost-fx-host.Desktop").write_text("[Desktop Entry]\nName=Upper\n")
    (apps / "waypost-fx-host-xdg.desktop").write_text("[Desktop Entry]\nName=X\nExec=xdg-open x\n")
    (apps / "waypost-fx-host-xdg1.desktop").write_text("xdg-open\n[Desktop Entry]\nName=X1\n")
    (apps / "chromium.desktop").write_text("[Desktop Entry]\nName=Whitelisted\n")
    script = tmp_path / "probe.py"
    script.write_text(ODD_ENTRY_SCRIPT)
    cmd = ["unshare", "-m", "sh", "-c",
           f'mount --bind "$1" /usr/share/applications && exec "$2" "$3"', "sh",
           str(apps), sys.executable, str(script)]
    run = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    if run.returncode != 0 and "mount" in run.stderr:
        pytest.skip(f"cannot bind-mount in a private namespace: {run.stderr.strip()}")
    assert run.returncode == 0, run.stderr
    out = json.loads(run.stdout)

    apps_dir = "/usr/share/applications"
    listed = {f"{SHOWN}.desktop", "waypost-fx-host-a-desktop", "waypost-fx-host-xdg1.desktop"}
    # In the directory's listing order, not sorted.
    assert out["paths"] == [f"{apps_dir}/{n}" for n in os.listdir(apps) if n in listed]
    assert SHOWN in out["deb_list"] and out["deb_name"][SHOWN] == "Shown App"
    assert out["sys"][0] == [SHOWN] and out["sys"][1] == {SHOWN: "Shown App"}
    odd = {f"Skipping file {apps_dir}/waypost-fx-host-dir.desktop: is a directory",
           f"Skipping file {apps_dir}/waypost-fx-host-fifo.desktop: is a named pipe",
           f"Skipping file {apps_dir}/waypost-fx-host-dangling.desktop: No such file or directory"}
    for log_lines in (out["roster_log"], out["sys_log"]):
        assert {m for level, m in log_lines if level == "error"} == odd
