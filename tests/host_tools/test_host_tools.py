"""Waypost.host_tools seen from Python: constants, command queries, processor facts, the classifier's
surface and the one-pass desktop discovery on installed fixture packages."""
import os
import subprocess
import sys
import threading
import time

import pytest

from Waypost import host_tools as ht

from fixtures.host_apps import BADENC, HIDDEN, LATIN1, ODD_NAMES, RAWNAME, SHOWN, ZH


# --- module constants -------------------------------------------------------------------------

def test_constants():
    assert ht.opt_path == "/opt/zarn/Waypost"
    assert ht.status_file_path == "/var/lib/dpkg/status"
    assert ht.cpu_info_path == "/proc/cpuinfo"
    assert ht.ignore_lib == ["libc.so.6", "libdl.so.2", "libm.so.6", "librt.so.1", "librt.so.1",
                             "libpthread.so.0", "libutil.so.1", "libstdc++.so.6", "libgcc_s.so.1"]
    assert len(ht.desktop_whitelist) == 136 and len(set(ht.desktop_whitelist)) == 131
    assert all(n.endswith(".desktop") for n in ht.desktop_whitelist)
    assert list(ht.VIRTUAL_APP_TYPES.items()) == [
        ("WINE", "Wine应用"), ("ELECTRON", "Electron应用"), ("WEB_APP", "Web应用"),
        ("JAVA", "Java应用"), ("DOCKER", "Docker应用"), ("ANDROID", "Android应用")]
    assert ht.subprocess is subprocess and ht.os is os


def _import_in_child(env, pre=(), python=None):
    code = ("import sys; from Waypost import host_tools as h; "
            "print(h.user_home_dir); print(h.result_path)")
    env = {**env, "PYTHONPATH": str(python or os.environ["PYTHONPATH"])}
    out = subprocess.run([*pre, sys.executable, "-c", code], env=env, capture_output=True,
                         text=True, check=True)
    return out.stdout.splitlines()


@pytest.mark.parametrize("home, expected", [
    ("/home/u/", ["/home/u", "/home/u/.zarn/Waypost"]),
    ("/", ["/", "/.zarn/Waypost"]),
    ("", ["/", "/.zarn/Waypost"]),
    (None, ["/root", "/root/.zarn/Waypost"]),
])
def test_home_rules_at_import(home, expected):
    if home is None and os.geteuid() != 0:
        pytest.skip("the user database's home is /root for root only")
    env = {} if home is None else {"HOME": home}
    assert _import_in_child(env) == expected


def test_home_without_user_database_entry(staged):
    """An account the user database does not know, with HOME unset, gets "~"."""
    if os.geteuid() != 0:
        pytest.skip("needs root to switch to an unknown user id")
    pre = ["setpriv", "--reuid=54321", "--regid=54321", "--clear-groups"]
    assert _import_in_child({}, pre, staged.python) == ["~", "~/.zarn/Waypost"]


def test_import_fixes_paths_and_creates_nothing(tmp_path):
    code = ("import os; from Waypost import host_tools as h; "
            "print(h.result_path, os.path.exists(h.result_path))")
    env = {"HOME": str(tmp_path), "PYTHONPATH": os.environ["PYTHONPATH"]}
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         check=True)
    assert out.stdout.split() == [f"{tmp_path}/.zarn/Waypost", "False"]
    assert list(tmp_path.iterdir()) == []


# --- run_command --------------------------------------------------------------------------------

@pytest.mark.parametrize("command, expected", [
    ("printf 'hi\\n'", "hi\n"),
    ("printf abc", "abc"),
    ("echo e >&2; exit 3", ""),
    ("echo out; exit 1", "out\n"),
    ("printf 'a\\r\\nb\\rc'", "a\nb\nc"),
    ("echo a | tr a b; echo c", "b\nc\n"),
    ("echo x > /dev/null; printf '%s' \"$(echo sub)\"", "sub"),
    ("printf '\\377' >&2; printf ok", "ok"),  # standard error is dropped, never decoded
    ("no-such-command-waypost", ""),
])
def test_run_command(command, expected):
    assert ht.run_command(command) == expected


def test_run_command_reads_both_streams_together():
    big = 3 * 1024 * 1024
    out = ht.run_command(f"head -c {big} /dev/zero | tr '\\0' e >&2; head -c {big} /dev/zero | tr '\\0' o")
    assert out == "o" * big


def test_run_command_undecodable_output_raises():
    with pytest.raises(UnicodeDecodeError):
        ht.run_command("printf '\\377'")


def test_run_command_releases_the_interpreter_while_waiting():
    """Two commands started from two threads overlap instead of running one after the other."""
    threads = [threading.Thread(target=ht.run_command, args=("sleep 0.6",)) for _ in range(2)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert time.monotonic() - start < 1.1


def test_query_functions_take_positions_only():
    for call in (lambda: ht.run_command(command="true"), lambda: ht.get_cpu_info(field="x"),
                 lambda: ht.get_package_version(package_name="libc6")):
        with pytest.raises(TypeError):
            call()


# --- get_package_version ------------------------------------------------------------------------

def _dpkg_version(name):
    return subprocess.run(["dpkg-query", "-W", "-f=${Version}", name], capture_output=True,
                          text=True).stdout


def test_package_version_of_installed_and_unknown():
    assert ht.get_package_version("libc6") == _dpkg_version("libc6") != ""
    assert ht.get_package_version("waypost-no-such-package") == ""


def test_package_version_keeps_epoch_and_revision(host_apps):
    assert ht.get_package_version(SHOWN) == "2:1.0-1~fx"


def test_package_version_looks_up_run_command_at_call_time(monkeypatch):
    seen = []
    monkeypatch.setattr(ht, "run_command", lambda cmd: seen.append(cmd) or "  1.0\n")
    assert ht.get_package_version("libc6") == "1.0"
    assert seen == ["dpkg-query -W -f='${Version}' libc6"]


@pytest.mark.parametrize("name", ["x; touch PWNED", "$(touch PWNED)", "`touch PWNED`", "a b'c"])
def test_package_name_is_never_shell_text(name, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert ht.get_package_version(name) == ""
    assert list(tmp_path.iterdir()) == []


# --- processor facts ----------------------------------------------------------------------------

CPUINFO = ("processor\t: 0\nmodel name\t: Waypost CPU @ 2.0GHz\nx : a:b\n"
           "processor\t: 1\nmodel name\t: second\n")


@pytest.mark.parametrize("text, field, expected", [
    (CPUINFO, "model name", "Waypost CPU @ 2.0GHz"),
    (CPUINFO, "x", "b"),
    (CPUINFO, "", "0"),
    (CPUINFO, "flags", ""),
    ("bare line  \r\n", "bare", "bare line"),
])
def test_get_cpu_info_reads_cpu_info_path(text, field, expected, tmp_path, monkeypatch):
    path = tmp_path / "cpuinfo"
    path.write_text(text, newline="")
    monkeypatch.setattr(ht, "cpu_info_path", str(path))
    assert ht.get_cpu_info(field) == expected


def test_cpu_model_name(tmp_path, monkeypatch):
    assert ht.get_cpu_model_name() == ht.get_cpu_info("model name")
    path = tmp_path / "cpuinfo"
    path.write_text("processor\t: 0\nCPU implementer\t: 0x41\n")
    monkeypatch.setattr(ht, "cpu_info_path", str(path))
    assert ht.get_cpu_model_name() == ""
    monkeypatch.setattr(ht, "get_cpu_info", lambda field: f"asked {field}")
    assert ht.get_cpu_model_name() == "asked model name"


def test_missing_cpu_info_raises(tmp_path, monkeypatch):
    monkeypatch.setattr(ht, "cpu_info_path", str(tmp_path / "none"))
    with pytest.raises(FileNotFoundError) as err:
        ht.get_cpu_model_name()
    assert err.value.filename == str(tmp_path / "none")


# --- is_virtual_app -----------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, expected", [
    (("WiNe-x", []), {}, (True, "WINE")),
    (("app", ["/usr/lib/chromium/x"]), {}, (True, "ELECTRON")),
    (("app", ()), {"desktop_exec": "docker run x"}, (True, "DOCKER")),
    ((), {"pkg_name": "app", "pkg_files": ["/opt/a.jar"], "desktop_exec": None}, (True, "JAVA")),
    (("app", ["/usr/bin/app"], ""), {}, (None, None)),
    (("app", ["/usr/bin/app"], None), {}, (None, None)),
])
def test_is_virtual_app(args, kwargs, expected):
    result = ht.is_virtual_app(*args, **kwargs)
    assert result == expected and type(result) is tuple
    if expected[0] is None:
        assert result[0] is None and result[1] is None
    else:
        assert result[0] is True


@pytest.mark.parametrize("args, kwargs, error, message", [
    (("app",), {}, TypeError, "is_virtual_app"),
    (("app", [], None, 4), {}, TypeError, "is_virtual_app"),
    (("app", []), {"exec": "x"}, TypeError, "is_virtual_app"),
    ((5, []), {}, AttributeError, "lower"),
    (("app", [5]), {}, AttributeError, "lower"),
    (("app", []), {"desktop_exec": 7}, AttributeError, "lower"),
    (("app", 5), {}, TypeError, "not iterable"),
])
def test_is_virtual_app_errors(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        ht.is_virtual_app(*args, **kwargs)


def test_is_virtual_app_docstring():
    lines = ht.is_virtual_app.__doc__.splitlines()
    assert lines[0] == "检测应用是否为虚拟化应用类型"
    doc = ht.is_virtual_app.__doc__
    for part in ("包名", "包内文件列表", "desktop文件的Exec命令（可选）",
                 "(是否虚拟化, 虚拟化类型) 如果不是虚拟化应用返回(None, None)"):
        assert part in doc


# --- get_desktop_in_sys on installed fixtures ---------------------------------------------------

def test_get_desktop_in_sys(host_apps, log, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    deb_list, deb_name = ht.get_desktop_in_sys(log)
    expected = {SHOWN: "Shown App", ZH: "中文应用", LATIN1: "Café Crème", RAWNAME: "Raw Name",
                **{pkg: title for pkg, (_, title) in ODD_NAMES.items()}}
    for pkg, title in expected.items():
        assert deb_list.count(pkg) == 1 and deb_name[pkg] == title
    assert HIDDEN not in deb_list and BADENC not in deb_list
    assert ("info", f"==========discard NoDisplay desktop:{HIDDEN}.desktop") in log.records
    assert f"Skipping file {host_apps[BADENC]} due to encoding issues" in log.errors()
    assert list(tmp_path.iterdir()) == []  # no file name ran as shell text
