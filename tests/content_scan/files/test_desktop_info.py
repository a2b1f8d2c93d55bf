"""The desktop collector of Waypost.content_scan: icon files, desktop rows, program resolution and
the icon search, over installed fixture packages; odd files and hostile text in desktop files."""
import hashlib
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

import pytest

from fixtures.debs import Deb, DebInstaller, Elf

cs = pytest.importorskip("Waypost.content_scan")
from Waypost.package_inventory import BaseDebInfo  # noqa: E402

APPS = "/usr/share/applications"
ICONS = "/usr/share/icons/hicolor/48x48/apps"
OPT = "/opt/waypost-fx-dt"
PWNED = f"{OPT}/PWNED"
PNG = b"\x89PNG\r\n\x1a\n" + bytes(24)

APP = "waypost-fx-dt-app"
THEME = "waypost-fx-dt-theme"
EVIL = "waypost-fx-dt-evil"
CMD = "waypost-fx-dt-cmd"
DOTTED = "waypost-fx-dt.cmd"
LOCKED = "waypost-fx-dt-locked"

MAIN = f"{APPS}/{APP}.desktop"
ENV = f"{APPS}/{APP}-env.desktop"
QUOTED = f"{APPS}/{APP} it's $(touch${{IFS}}PWNED);x.desktop"
SHELL = f"{APPS}/{APP}-sh.desktop"
NO_VALUE = f"{APPS}/{APP}-novalue.desktop"
UNKNOWN_8BIT = f"{APPS}/{APP}-8bit.desktop"
BINARY = f"{APPS}/{APP}-binary.desktop"
APP_ICON = f"{ICONS}/{APP}.png"
APP_ICON_BAR = f"{ICONS}/{APP}-bar.svg"
SHARED_ICON = f"/usr/share/icons/hicolor/32x32/apps/{THEME}-shared.png"
SECRET_DESKTOP = f"{APPS}/{LOCKED}-secret.desktop"
LOCK_DESKTOP = f"{APPS}/{LOCKED}.desktop"
SECRET_ICON = f"{ICONS}/{LOCKED}-icon.png"

DEBS = [
    Deb(APP, files={
        MAIN: f"[Desktop Entry]\nName=App\nExec={OPT}/bin/app %U\nIcon={APP}\n"
              f"Icon[zh_CN]={APP}\nTryExec=/nonexistent\n\n[Desktop Action New]\n"
              f"Exec={OPT}/bin/app-alt\n",
        ENV: f"[Desktop Entry]\nExec=env A=1 foo\nIcon={THEME}-shared\n",
        QUOTED: f"[Desktop Entry]\nExec=\"{OPT}/my app/run\" %U\nIcon=x;touch {PWNED}\n",
        SHELL: f"[Desktop Entry]\nExec=sh {OPT}/run.sh %U\nIcon={APP}-bar\n",
        NO_VALUE: f"[Desktop Entry]\nExec={OPT}/bin/app\nIcon\nExec\n",
        UNKNOWN_8BIT: b"[Desktop Entry]\nName=\x80\x81\xff\nExec=foo\n",
        BINARY: b"\x00\x01\x02[Desktop Entry]\nExec=foo\n",
        f"{APPS}/{APP}.desktop.bak": "[Desktop Entry]\nExec=ls\n",
        f"{OPT}/my app/run": "#!/bin/sh\n",
        f"{OPT}/run.sh": "#!/bin/sh\n",
        APP_ICON: PNG,
        APP_ICON_BAR: "<svg/>\n",
    }, elves={f"{OPT}/bin/app": Elf(), f"{OPT}/bin/app-alt": Elf()}),
    Deb(THEME, files={SHARED_ICON: PNG}),
    Deb(EVIL, files={
        f"{APPS}/{EVIL}.desktop": "[Desktop Entry]\nExec=$(touch${IFS}" + PWNED + ")\n"
                                  "Icon=$(touch${IFS}" + PWNED + ")\n"}),
    Deb(CMD, files={f"/opt/{CMD}/{CMD}": "#!/bin/sh\n", f"/usr/share/{CMD}/{CMD}": "x\n"},
        modes={f"/opt/{CMD}/{CMD}": 0o755}),
    # As an expression, the name's "." would take the first file for its program.
    Deb(DOTTED, files={f"/opt/{DOTTED}/a/waypost-fx-dtxcmd": "#!/bin/sh\n",
                       f"/opt/{DOTTED}/b/{DOTTED}": "#!/bin/sh\n"},
        modes={f"/opt/{DOTTED}/a/waypost-fx-dtxcmd": 0o755, f"/opt/{DOTTED}/b/{DOTTED}": 0o755}),
    Deb(LOCKED, files={
        SECRET_DESKTOP: "[Desktop Entry]\nExec=ls\n",
        LOCK_DESKTOP: f"[Desktop Entry]\nExec=ls\nIcon={LOCKED}-icon\n",
        SECRET_ICON: PNG,
    }, modes={SECRET_DESKTOP: 0o600, SECRET_ICON: 0o600}),
]


def md5(path):
    return hashlib.md5(Path(path).read_bytes()).hexdigest()


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """The fixture packages installed for the module; package name -> regular files, in order."""
    if os.geteuid() != 0:
        pytest.skip("installs fixture packages with dpkg (needs root)")
    installer = DebInstaller(tmp_path_factory.mktemp("desktop-debs"))
    try:
        installer.install(*DEBS)
        deb_dict = {}
        for deb in DEBS:
            listed = subprocess.run(["dpkg-query", "-L", deb.name], capture_output=True,
                                    text=True, check=True).stdout.splitlines()
            deb_dict[deb.name] = [p for p in listed if os.path.isfile(p)]
        yield deb_dict
    finally:
        installer.purge_all()
        shutil.rmtree(OPT, ignore_errors=True)
        shutil.rmtree(f"/opt/{CMD}", ignore_errors=True)
        shutil.rmtree(f"/opt/{DOTTED}", ignore_errors=True)


@pytest.fixture
def exec_map(monkeypatch):
    """ElfInfo's Exec map as the module-level name ElfInfo reaches it, fresh for the test."""
    class Elf(cs.ElfInfo):
        _desktop_exec_map = {}
    monkeypatch.setattr(cs, "ElfInfo", Elf)
    return Elf._desktop_exec_map


def test_class_frame(database, log):
    assert cs.DesktopInfo.__bases__ == (BaseDebInfo,)
    assert cs.DesktopInfo.name == "desktop-icon"
    assert cs.DesktopInfo.description == "收集升级前应用桌面文件及图标文件信息"
    assert cs.DesktopInfo.table == (
        "\n    CREATE TABLE DESKTOPINFO(\n    debname TEXT NOT NULL,\n    desktop TEXT NOT NULL,"
        "\n    desktop_md5 TEXT NOT NULL,\n    exec TEXT NOT NULL,\n    exec_md5 TEXT NOT NULL,"
        "\n    icon TEXT NOT NULL);")
    methods = [k for k in vars(cs.DesktopInfo) if callable(vars(cs.DesktopInfo)[k])]
    assert methods == ["__init__", "parse_icon_in_desktop", "parse_exe_str", "get_deb_desktop",
                       "get_icon", "try_find_icon", "collect_info"]
    collector = cs.DesktopInfo(database=database, log=log, deb_dict={})
    assert collector.desktop_with_icon == {} and collector.icon_in_deb == {}
    collector.run()
    assert database.rows("SELECT * FROM DESKTOPINFO") == []


def test_rows_and_exec_map(installed, database, log, exec_map, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    deb_dict = {APP: installed[APP], EVIL: installed[EVIL]}
    collector = cs.DesktopInfo(database=database, log=log, deb_dict=deb_dict)
    collector.run()
    rows = {r[1]: r for r in database.rows(
        "SELECT debname, desktop, desktop_md5, exec, exec_md5, icon FROM DESKTOPINFO")}
    evil = f"{APPS}/{EVIL}.desktop"
    # Undecodable desktop files are skipped, the .bak file is no desktop file.
    assert set(rows) == {MAIN, ENV, QUOTED, SHELL, NO_VALUE, evil}
    # The action's Exec wins; both package icons the name matches, in icon_in_deb order.
    icons = "\n".join(f"{p} {md5(p)}" for p in installed[APP] if p in (APP_ICON, APP_ICON_BAR))
    assert rows[MAIN] == (APP, MAIN, md5(MAIN), f"{OPT}/bin/app-alt", md5(f"{OPT}/bin/app-alt"),
                          icons)
    # "env A=1 foo" is cut at its second "=": "env A", whose first word `which` resolves.
    env = shutil.which("env")
    assert rows[ENV][3:] == (env, md5(env), f"{SHARED_ICON} {md5(SHARED_ICON)}")
    assert rows[QUOTED][3:] == (f"{OPT}/my app/run", md5(f"{OPT}/my app/run"), "")
    assert rows[SHELL][3:] == (f"{OPT}/run.sh", md5(f"{OPT}/run.sh"),
                               f"{APP_ICON_BAR} {md5(APP_ICON_BAR)}")
    assert rows[NO_VALUE][3] == f"{OPT}/bin/app"
    # Nothing of a hostile value runs; a program not found is ("", "-1").
    assert rows[evil][3:] == ("", "-1", "")
    assert not os.path.exists(PWNED) and not (tmp_path / "PWNED").exists()
    # One item per package: its last desktop file's program, else that file's Exec value.
    assert exec_map == {APP: f"{OPT}/bin/app-alt", EVIL: "$(touch${IFS}" + PWNED + ")"}
    assert sorted(t for t in log.errors() if "encoding" in t) == sorted([
        f"Skipping file {BINARY} due to encoding issues",
        f"Skipping file {UNKNOWN_8BIT} due to encoding issues"])
    assert BaseDebInfo.High_permission_file == {}


@pytest.mark.parametrize("body, expected", [
    ("[Desktop Entry]\nExec=env A=1 foo\n", ("", "env A")),
    ("Icon=a\nIcon[zh_CN]=b\n", ("b", "")),
    ("Exec=a %U\nTryExec=t\n[Desktop Action X]\nExec=b\n", ("", "b")),
    ("Icon=a\nIcon\n  Exec = x  \n", ("a", "x")),
    ("Icon=a\r\nExec=b\r\n", ("a", "b")),
    ("Name=x\n", ("", "")),
    ("Icon=图标\n", ("图标", "")),
])
def test_parse_icon_in_desktop(body, expected, tmp_path, database, log):
    path = tmp_path / "my app's;x.desktop"
    path.write_text(body, encoding="utf-8")
    collector = cs.DesktopInfo(database=database, log=log, deb_dict={})
    assert collector.parse_icon_in_desktop(str(path)) == expected


@pytest.mark.parametrize("content, encoding, error", [
    (b"Exec=caf\xe9\n", "utf-8", UnicodeDecodeError),
    (b"Exec=x\n", "unknown-8bit", LookupError),
])
def test_parse_icon_in_desktop_raises_what_it_cannot_read(content, encoding, error, tmp_path,
                                                          database, log):
    """The encoding is asked through the instance's run_command; the pass skips what raises."""
    path = tmp_path / "x.desktop"
    path.write_bytes(content)

    class Fixed(cs.DesktopInfo):
        def run_command(self, command):
            assert command == f"file -b --mime-encoding {path}"
            return encoding

    collector = Fixed(database=database, log=log, deb_dict={})
    with pytest.raises(error):
        collector.parse_icon_in_desktop(str(path))
    with pytest.raises(FileNotFoundError):
        collector.parse_icon_in_desktop(str(tmp_path / "gone.desktop"))


def test_parse_exe_str(tmp_path, database, log, monkeypatch):
    monkeypatch.chdir(tmp_path)
    blank = tmp_path / "my app" / "run"
    script = tmp_path / "run.sh"
    odd = tmp_path / "it's;$(touch${IFS}PWNED)"
    for f in (blank, script, odd):
        f.parent.mkdir(exist_ok=True)
        f.write_text(f"#!/bin/sh\n# {f.name}\n")
    collector = cs.DesktopInfo(database=database, log=log, deb_dict={})
    sh, ls, env = shutil.which("sh"), shutil.which("ls"), shutil.which("env")
    multi = "\n".join(shutil.which(w) for w in ("ls", "sh", "env", "true"))
    cases = [
        (f'"{blank}" %U', (str(blank), md5(blank))),
        ('only " quote', ("", collector.init_md5sum(""))),
        (f"sh {script} %U", (str(script), md5(script))),
        (f"bash {script} %U", (str(script), md5(script))),
        (f"/usr/bin/sh {script} %U", (str(script), md5(script))),
        (f"/usr/bin/bash {script} %U", (str(script), md5(script))),
        ("/usr/bin/env foo %U", ("/usr/bin/env", md5("/usr/bin/env"))),
        (f"sh {script}", (sh, md5(sh))),
        ("ls", (ls, md5(ls))),
        (str(odd), (str(odd), md5(odd))),
        ("", ("", -1)),
        # Four words or more: `which` gets each word, and what it prints is taken whole.
        (f"{ls} --flag-one --flag-two %U", (ls, md5(ls))),
        ("env A=1 B=2 foo", (env, md5(env))),
        ("ls sh env true", (multi, collector.init_md5sum(multi))),
        ("waypost-fx-dt-none --a --b %U", ("", -1)),
        ("$(touch${IFS}PWNED)", ("", -1)),
        ("x;touch PWNED", ("", -1)),
        ("waypost-fx-dt-none", ("", -1)),
    ]
    for value, expected in cases:
        assert collector.parse_exe_str(value) == expected, value
    assert not (tmp_path / "PWNED").exists()


def test_parse_exe_str_finds_a_package_program(installed, database, log):
    """A command off PATH: the package's own file named like it, /usr/share paths left out."""
    collector = cs.DesktopInfo(database=database, log=log, deb_dict={})
    program = f"/opt/{CMD}/{CMD}"
    assert collector.parse_exe_str(CMD) == (program, md5(program))
    assert collector.parse_exe_str(f"{CMD} %U") == (program, md5(program))
    # The command is text: a path ends with it, not with what it would match as an expression.
    dotted = f"/opt/{DOTTED}/b/{DOTTED}"
    assert collector.parse_exe_str(f"{DOTTED} %U") == (dotted, md5(dotted))


def test_try_find_icon(installed, database, log):
    collector = cs.DesktopInfo(database=database, log=log, deb_dict={})
    assert collector.try_find_icon(f"{THEME}-shared") == [SHARED_ICON]
    # The name is text, not an expression: "." is a dot.
    assert collector.try_find_icon(f"{THEME}.shared") is None
    assert collector.try_find_icon(f"{THEME}-shared.png") == [SHARED_ICON]
    assert collector.try_find_icon("") is None
    assert collector.try_find_icon("waypost-fx-dt-nothing") is None
    assert collector.try_find_icon(f"-v {THEME}") is None
    assert collector.try_find_icon(f"$(touch {PWNED})") is None
    assert not os.path.exists(PWNED)


def test_icon_tree_is_listed_once_per_pass(installed, database, log, exec_map, tmp_path,
                                           monkeypatch):
    counter = tmp_path / "finds"
    wrapper = tmp_path / "bin" / "find"
    wrapper.parent.mkdir()
    wrapper.write_text(f'#!/bin/sh\necho run >> "{counter}"\nexec /usr/bin/find "$@"\n')
    wrapper.chmod(0o755)
    monkeypatch.setenv("PATH", f"{wrapper.parent}:{os.environ['PATH']}")
    deb_dict = {APP: installed[APP], EVIL: installed[EVIL]}
    cs.DesktopInfo(database=database, log=log, deb_dict=deb_dict).run()
    # Several desktop files searched the tree (quoted, evil, novalue): one listing.
    assert counter.read_text() == "run\n"


def test_get_icon(tmp_path, database, log):
    doc = tmp_path / "usr share doc"
    doc.mkdir()
    files = {name: doc / name for name in
             ("photo.png", "a.svg", "b.SVG", "c.ico", "d.ICO", "e.svgz", "conf.txt", "dir.svg",
              "fifo.png", "gone.png")}
    files["photo.png"].write_bytes(PNG)
    for name in ("a.svg", "b.SVG", "c.ico", "d.ICO", "e.svgz", "conf.txt"):
        files[name].write_text("text\n")
    files["dir.svg"].mkdir()
    os.mkfifo(files["fifo.png"])
    deb_dict = {"p": [str(files[n]) for n in
                      ("photo.png", "a.svg", "b.SVG", "c.ico", "d.ICO", "e.svgz", "conf.txt",
                       "dir.svg", "fifo.png", "gone.png", "photo.png")],
                "empty": []}
    collector = cs.DesktopInfo(database=database, log=log, deb_dict=deb_dict)
    collector.get_icon()
    p = lambda n: str(files[n])  # noqa: E731
    assert collector.icon_in_deb == {"p": [p("photo.png"), p("a.svg"), p("c.ico"), p("photo.png")],
                                     "empty": []}
    assert BaseDebInfo.High_permission_file == {"p": [p("gone.png")]}
    # The directory and the FIFO are passed over with a reason, the pass goes on.
    assert any(p("dir.svg") in t for t in log.errors())
    assert any(p("fifo.png") in t for t in log.errors())
    # A second call keeps the entries and appends again.
    collector.get_icon()
    assert len(collector.icon_in_deb["p"]) == 8
    assert BaseDebInfo.High_permission_file == {"p": [p("gone.png")] * 2}


HEADERS = [
    b"\xff\xd8\xff\xe0\x00\x10JFIF\x00", b"\xff\xd8\xff\xe1\x00\x10Exif\x00", b"\xff\xd8\xff\xdb",
    b"\xff\xd8\xff\xe0", PNG, b"\x89PNG\r\n", b"GIF87a", b"GIF89a", b"GIF8", b"MM\x00*", b"II*\x00",
    b"\x01\xda\x01", b"P1 ", b"P4\n", b"P2\t", b"P5\r", b"P3 ", b"P6\n", b"P7 ", b"P1", b"P1x",
    b"\x59\xa6\x6a\x95", b"#define x 1\n", b"#define", b"BM\x00", b"RIFF\x00\x00\x00\x00WEBPVP8",
    b"RIFF\x00\x00\x00\x00WAVE", b"\x76\x2f\x31\x01", b"", b"[Desktop Entry]\n", b"\x7fELF\x02",
]


def test_image_type_matches_the_interpreters(tmp_path, database, log):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        import imghdr
    paths = []
    for i, head in enumerate(HEADERS):
        path = tmp_path / f"f{i}"
        path.write_bytes(head)
        paths.append(str(path))
    collector = cs.DesktopInfo(database=database, log=log, deb_dict={"p": paths})
    collector.get_icon()
    expected = [p for p in paths if imghdr.what(p) is not None]
    assert collector.icon_in_deb["p"] == expected
    assert 10 < len(expected) < len(paths)


NOBODY_RUN = r"""
import sys
from Waypost.package_inventory import BaseDebInfo
import Waypost.content_scan as cs
from Waypost.result_store import TavroUpGradeDataBase

class Log:
    def info(self, text): pass
    def error(self, text): print("E", text)

db = TavroUpGradeDataBase.create(sys.argv[1])
collector = cs.DesktopInfo(database=db, log=Log(), deb_dict={"p": sys.argv[2:]})
collector.run()
db.commit()
print("M", repr(BaseDebInfo.High_permission_file))
print("R", repr(db.select_all("SELECT desktop, exec, icon FROM DESKTOPINFO")))
"""


def test_unreadable_files_as_nobody(installed, staged):
    """Root-owned 0600 files: the desktop file is skipped, the icon left out, both logged."""
    tmp = Path(tempfile.mkdtemp(prefix="waypost-fx-dt-"))
    tmp.chmod(0o777)
    try:
        out = subprocess.run(
            ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable, "-c",
             NOBODY_RUN, str(tmp / "r.db"), *installed[LOCKED]],
            capture_output=True, text=True, cwd="/", env=staged.environ(HOME=str(tmp)))
    finally:
        shutil.rmtree(tmp)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    ls = shutil.which("ls")
    assert f"R {[(LOCK_DESKTOP, ls, '')]!r}" in lines
    assert "M " + repr({"p": [p for p in installed[LOCKED]
                              if p in (SECRET_DESKTOP, SECRET_ICON)]}) in lines
    errors = [line for line in lines if line.startswith("E ")]
    assert any(SECRET_DESKTOP in e and "Permission denied" in e for e in errors)
    assert any(SECRET_ICON in e and "Leaving out icon" in e for e in errors)


DESKTOP_PASS_RUN = r"""
import sys
import Waypost.content_scan as cs
from Waypost.result_store import TavroUpGradeDataBase

class Log:
    def info(self, text): pass
    def error(self, text): pass

db = TavroUpGradeDataBase.create(sys.argv[1])
cs.DesktopInfo(database=db, log=Log(), deb_dict={"p": sys.argv[2:]}).run()
"""


def ended(pid):
    """Gone, or a zombie left for whoever adopted it."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


@pytest.mark.parametrize("program", ["file", "which", "dpkg", "find"])
def test_interrupt_ends_the_running_command(installed, tmp_path, program):
    """SIGINT to the interpreter during the desktop pass ends the command it is waiting for
    (the encoding query's through its shell, which, dpkg, find): nothing is left running, and the
    interpreter ends with KeyboardInterrupt."""
    fake = tmp_path / "bin" / program
    fake.parent.mkdir()
    started = tmp_path / "started"
    # Its id as the machine numbers it: a command on package files runs in a PID namespace of its
    # own, where $$ is another number.
    fake.write_text(f'#!/bin/sh\nread -r pid _ </proc/self/stat\necho $pid > "{started}"\n'
                    'exec sleep 100000\n')
    fake.chmod(0o755)
    env = {**os.environ, "PATH": f"{fake.parent}:{os.environ['PATH']}"}
    # The evil desktop file runs each of them in turn: its Exec value is no file and names no
    # program or package, its Icon value no icon of the package.
    proc = subprocess.Popen([sys.executable, "-c", DESKTOP_PASS_RUN, str(tmp_path / "r.db"),
                             *installed[EVIL]], env=env, cwd=tmp_path, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    pid = None
    try:
        for _ in range(600):
            if started.exists() and started.read_text().strip():
                pid = int(started.read_text())
                break
            assert proc.poll() is None, proc.communicate()
            time.sleep(0.05)
        assert pid, f"{program} was never started"
        proc.send_signal(signal.SIGINT)
        try:
            _, err = proc.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            pytest.fail(f"the interpreter went on waiting for {program}")
        assert proc.returncode == -signal.SIGINT, err
        assert err.rstrip().endswith("KeyboardInterrupt"), err
        for _ in range(100):
            if ended(pid):
                break
            time.sleep(0.02)
        assert ended(pid), f"{program} was left running"
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        if pid and not ended(pid):
            os.kill(pid, signal.SIGKILL)
