"""Shared set-up of the repair tests: a private HOME, a fixture package whose configuration files
(under /etc, /opt and /lib) the real ConfInfo records, fresh result databases, the stand-in tools
under bin/ first on PATH, and the host's alternatives watched so that they stay byte-identical."""
import hashlib
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from fixtures.home import use_private_home  # noqa: E402

_HOME = use_private_home("waypost-repair-home-")

from fixtures.debs import Deb, DebInstaller, Elf  # noqa: E402
from fixtures.logs import RecordingLog  # noqa: E402

BIN = Path(__file__).resolve().parent / "bin"
PKG = "waypost-fx-fix-conf"
ETC = "/etc/waypost-fx-fix"
OPT = "/opt/waypost-fx-fix"
LIB = "/lib/waypost-fx-fix"

FILES = {
    f"{ETC}/app.conf": "name = app\n",
    f"{ETC}/modes.ini": "[m]\n",
    f"{ETC}/sub/deep.yaml": "deep: 1\n",
    f"{OPT}/settings.json": '{"a": 1}\n',
    f"{OPT}/my app;touch PWNED.conf": "odd = name\n",
    f"{OPT}/链接/中文.toml": "x = '中文'\n",
    f"{OPT}/latin1.conf": "caf\xe9 = 1\n".encode("latin-1"),
    f"{LIB}/lib.conf": "through = /lib\n",
}
MODES = {f"{ETC}/modes.ini": 0o640}
APP_PATH = f"{ETC}/app.conf"
EXE = f"{OPT}/bin/tool"
ODD_EXE = f"{OPT}/bin/odd tool;touch PWNED"


@pytest.fixture(scope="session")
def package(tmp_path_factory):
    """The fixture package installed for the session."""
    if os.geteuid() != 0:
        pytest.skip("installs fixture packages with dpkg (needs root)")
    installer = DebInstaller(tmp_path_factory.mktemp("repair-debs"))
    deb = Deb(PKG, files=FILES, modes=MODES, elves={EXE: Elf(), ODD_EXE: Elf()})
    try:
        installer.install(deb)
        yield deb
    finally:
        installer.purge_all()
        for root in ROOTS:
            shutil.rmtree(root, ignore_errors=True)


ROOTS = (ETC, OPT, "/usr" + LIB)  # the folders the package owns alone, as they really lie


def real(path):
    return "/usr" + path if path.startswith(LIB + "/") else path


def reset_files():
    """Puts the package's files back as dpkg installed them (tests change them). Touches nothing
    outside the package's own folders."""
    for root in ROOTS:
        if os.path.islink(root) or os.path.isfile(root):
            os.unlink(root)
        os.makedirs(root, exist_ok=True)
        os.chmod(root, 0o755)
    for path, content in FILES.items():
        p = Path(real(path))
        root = next(Path(r) for r in ROOTS if str(p).startswith(r + "/"))
        for parent in [q for q in reversed(p.parents) if root in q.parents]:
            if parent.is_symlink() or (parent.exists() and not parent.is_dir()):
                parent.unlink()
        p.parent.mkdir(parents=True, exist_ok=True)
        os.chmod(p.parent, 0o755)
        if p.is_symlink() or (p.exists() and not p.is_dir() and not p.is_file()):
            p.unlink()
        elif p.is_dir():
            shutil.rmtree(p)
        if isinstance(content, str):
            content = content.encode()
        p.write_bytes(content)
        os.chown(p, 0, 0)
        os.chmod(p, MODES.get(path, 0o644))


@pytest.fixture
def files(package):
    """The package's files in their installed state, for one test."""
    reset_files()
    yield FILES
    reset_files()




@pytest.fixture
def recorded(files, database, log):
    """CONFINFO as the real ConfInfo records the installed package's files."""
    from Waypost.content_scan import ConfInfo
    listed = subprocess.run(["dpkg-query", "-L", PKG], capture_output=True, text=True,
                            check=True).stdout.splitlines()
    ConfInfo(database=database, log=RecordingLog(),
             deb_dict={PKG: [p for p in listed if os.path.isfile(p)]}).run()
    database.commit()
    return database


def digest(path):
    return hashlib.md5(Path(path).read_bytes()).hexdigest()


def _tree_fingerprint(root):
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            if os.path.islink(p):
                out[p] = ("link", os.readlink(p))
            elif os.path.isfile(p):
                out[p] = ("file", st.st_mode, Path(p).read_bytes())
            else:
                out[p] = ("dir", st.st_mode)
    return out


@pytest.fixture(scope="session", autouse=True)
def host_alternatives_untouched():
    """The host's alternatives stay byte-identical through the whole suite."""
    before = [_tree_fingerprint(d) for d in ("/etc/alternatives", "/var/lib/dpkg/alternatives")]
    yield
    after = [_tree_fingerprint(d) for d in ("/etc/alternatives", "/var/lib/dpkg/alternatives")]
    assert after == before


@pytest.fixture
def stand_ins(monkeypatch, tmp_path):
    """The stand-in tools first on PATH, with a fresh alternatives sandbox and tool log."""
    alt = tmp_path / "alt"
    for sub in ("alternatives", "admin", "bin"):
        (alt / sub).mkdir(parents=True)
    monkeypatch.setenv("PATH", f"{BIN}:{os.environ['PATH']}")
    monkeypatch.setenv("WAYPOST_ALT_ROOT", str(alt))
    monkeypatch.setenv("GUARDO_LOG", str(tmp_path / "guardo.log"))
    return alt
