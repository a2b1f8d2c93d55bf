"""The target-release collector against a real local file: repository and real apt, dpkg and sudo:
the private APT environment, the dependency record, downloads and their files, and the password
hand-over to sudo."""
import hashlib
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from Waypost import package_inventory
from fixtures.debs import Deb, Elf, local_repository

NewOsDebDepend = package_inventory.NewOsDebDepend
DEP = "waypost-fx-inventory-dep"
APP = "waypost-fx-inventory-app"
ODD_DIR = "/opt/waypost-fx-inventory/$(touch pwned); x"

CXX_MAIN = '#include <string>\nint main(int c, char **v) { std::string s(v[0]); return (int)s.size() - c; }\n'
CXX_ZLIB = ('#include <string>\nextern "C" const char *zlibVersion(void);\n'
            'int main(int c, char **v) { std::string s(zlibVersion()); return (int)s.size() - c; }\n')


def host_apt_state():
    """Names and contents of the host's APT lists and caches."""
    state = {}
    for top in ("/var/lib/apt/lists", "/var/cache/apt"):
        for dirpath, dirnames, filenames in os.walk(top):
            for name in filenames:
                p = Path(dirpath) / name
                try:
                    state[str(p)] = hashlib.md5(p.read_bytes()).hexdigest()
                except OSError:
                    state[str(p)] = "unreadable"
            state[dirpath] = "dir"
    return state


@pytest.fixture(scope="module")
def repository():
    """A local repository holding two versions of the dependency fixture, and its source list.
    World-readable, so a throw-away user can use it too."""
    root = Path(tempfile.mkdtemp(prefix="waypost-inventory-repo-"))
    root.chmod(0o755)
    source_list = local_repository(root, *(
        Deb(DEP, version=version, architecture="all",
            files={f"/usr/share/{DEP}/v{version}": version})
        for version in ("1.0", "2.0")))
    os.system(f"chmod -R a+rX {root}")
    yield source_list
    shutil.rmtree(root)


@pytest.fixture
def target(repository, monkeypatch, tmp_path):
    """The collector class pointed at the local repository, with its caches under tmp_path."""
    monkeypatch.setattr(NewOsDebDepend, "target_source", str(repository))
    monkeypatch.setattr(NewOsDebDepend, "cache_path", str(tmp_path / "cache"))
    monkeypatch.setattr(NewOsDebDepend, "apt_cache", str(tmp_path / "cache" / "apt-cache"))
    monkeypatch.setattr(NewOsDebDepend, "deb_cache", str(tmp_path / "cache" / "deb-cache"))
    return repository


@pytest.mark.parametrize("source,expected_tail", [
    ("", "/conf/symdiff/apt_config/.list"),
    ("tavro-e2", "/conf/symdiff/apt_config/tavro-e2.list"),
    ("x.LIST", "/conf/symdiff/apt_config/x.LIST.list"),
    ("/srv/lists/next.list", None),
])
def test_source_list_and_option_text(monkeypatch, log, source, expected_tail):
    monkeypatch.setattr(NewOsDebDepend, "target_source", source)
    c = NewOsDebDepend(None, log, {})
    base = os.path.dirname(os.path.dirname(os.path.dirname(package_inventory.__file__)))
    expected = source if expected_tail is None else base + expected_tail
    assert c.source_list_path == expected
    assert c.apt_conf == (f" -o Dir::Etc::sourceparts=  -o Dir::Etc::sourcelist={expected}"
                          f"  -o Dir::Cache={NewOsDebDepend.apt_cache}")
    monkeypatch.setattr(NewOsDebDepend, "target_source", "later")
    assert c.source_list_path == expected  # read once, at construction


def test_version_listing_complaints_reach_standard_error(monkeypatch, log, tmp_path, capfd):
    """APT's own complaint about the target source list is shown, not swallowed."""
    bad = tmp_path / "broken.list"
    bad.write_text("this is no source line\n")
    monkeypatch.setattr(NewOsDebDepend, "target_source", str(bad))
    monkeypatch.setattr(NewOsDebDepend, "apt_cache", str(tmp_path / "apt-cache"))
    c = NewOsDebDepend(None, log, {})
    assert c.target_os_deb_version("bash") == ""
    captured = capfd.readouterr()
    assert "E: The list of sources could not be read." in captured.err
    assert captured.out == ""


def test_class_paths_come_from_the_result_directory():
    from Waypost.host_tools import result_path
    assert NewOsDebDepend.cache_path == f"{result_path}/cache"
    assert NewOsDebDepend.apt_cache == f"{result_path}/cache/apt-cache"
    assert NewOsDebDepend.deb_cache == f"{result_path}/cache/deb-cache"


def test_no_target_creates_nothing(database, log, monkeypatch):
    monkeypatch.setattr(NewOsDebDepend, "target_source", "")
    NewOsDebDepend(database, log, {"bash": ["/bin/bash"]}).run()
    assert database.select_all("SELECT name FROM sqlite_master") == []


@pytest.mark.parametrize("lines", [
    ["deb [trusted=yes] file:/nonexistent/repo ./"],
    ["deb http://unreachable.invalid/debian trixie main"],
    ["{good}", "deb http://127.0.0.1:9/debian trixie main"],
], ids=["missing-repository", "unresolvable-host", "one-of-two-refused"])
def test_failed_update_leaves_four_empty_committed_tables(lines, repository, database, log,
                                                          monkeypatch, tmp_path):
    """Any index the update could not fetch fails it, also where apt itself only warns (a host it
    cannot resolve or reach) and where another entry was fetched: the target release is not
    judged from what little was fetched."""
    source_list = tmp_path / "missing.list"
    source_list.write_text("\n".join(lines).format(good=repository.read_text().strip()) + "\n")
    monkeypatch.setattr(NewOsDebDepend, "target_source", str(source_list))
    monkeypatch.setattr(NewOsDebDepend, "apt_cache", str(tmp_path / "apt-cache"))
    NewOsDebDepend(database, log, {"bash": ["/bin/bash"]}).run()
    names = [r[0] for r in database.select_all("SELECT name FROM sqlite_master ORDER BY name")]
    assert names == ["NEWOSDEPENDINFO", "NEWOSINFO", "NEWOSREQUIREINFO", "NEWOSSYMINFO"]
    for t in names:
        assert database.select_all(f"SELECT * FROM {t}") == []
    assert "更新软件源失败，请检查源地址是否正确, 跳过该项检查" in log.texts("error")
    assert log.texts("info")[0] == "原先没有缓存目录，创建apt缓存目录成功"


@pytest.mark.skipif(not os.path.exists("/etc/apt/apt.conf.d/50apt-file.conf"),
                    reason="needs apt-file's configuration, which asks for Contents indexes")
def test_private_update_leaves_the_contents_indexes_alone(database, log, monkeypatch, tmp_path):
    """A mirror in the middle of a sync: its Contents index does not match its Release file. The
    private update does not fetch Contents, so it still succeeds."""
    root = Path(tempfile.mkdtemp(prefix="waypost-inventory-sync-"))
    try:
        repo = root / "repo"
        repo.mkdir(parents=True)
        Deb(DEP, version="3.0", architecture="all", files={f"/usr/share/{DEP}/v3": "3"}).build(repo)
        for tree in repo.glob("*.tree"):
            shutil.rmtree(tree)
        (repo / "Packages").write_text(subprocess.run(
            ["dpkg-scanpackages", "-m", ".", "/dev/null"], cwd=repo, capture_output=True,
            text=True, check=True).stdout)
        (repo / "Contents-amd64").write_text(f"usr/share/{DEP}/v3 misc/{DEP}\n")
        (repo / "Release").write_text(subprocess.run(
            ["apt-ftparchive", "release", "."], cwd=repo, capture_output=True, text=True,
            check=True).stdout)
        (repo / "Contents-amd64").write_text("a newer half-synced index\n" * 10)
        source_list = root / "next.list"
        source_list.write_text(f"deb [trusted=yes] file:{repo} ./\n")
        os.system(f"chmod -R a+rX {root}")
        monkeypatch.setattr(NewOsDebDepend, "target_source", str(source_list))
        monkeypatch.setattr(NewOsDebDepend, "apt_cache", str(tmp_path / "apt-cache"))
        c = NewOsDebDepend(database, log, {})
        assert c.apt_init() is True, log.texts("error")
        assert c.target_os_deb_version(DEP) == "3.0"
        assert not [n for n in os.listdir(tmp_path / "apt-cache" / "lists") if "Contents" in n]
    finally:
        shutil.rmtree(root)


def test_dependency_record_of_an_installed_package(install_debs, database, log, target, tmp_path,
                                                   monkeypatch):
    """Depends with alternatives, libraries owned by undeclared packages, odd file names; the
    host's APT lists and caches untouched."""
    monkeypatch.chdir(tmp_path)
    install_debs(Deb(APP, control={"Depends": "libc6 (>= 2.30), waypost-fx-inventory-nothere | libstdc++6 (<< 99)"},
                     elves={f"{ODD_DIR}/bin/app one": Elf(CXX_MAIN, ["-x", "c++"], ["-x", "none", "-lstdc++"]),
                            f"{ODD_DIR}/bin/app two": Elf(CXX_ZLIB, ["-x", "c++"], ["-x", "none", "-lstdc++", "-lz"])},
                     files={f"{ODD_DIR}/readme": "text"}))
    files = [f"{ODD_DIR}/bin/app one", f"{ODD_DIR}/bin/app two", f"{ODD_DIR}/readme"]
    before = host_apt_state()
    c = NewOsDebDepend(database, log, {APP: files, "waypost-fx-inventory-none": []})
    (tmp_path / "cache" / "deb-cache").mkdir(parents=True)
    (tmp_path / "cache" / "deb-cache" / "stale.deb").write_text("x")
    c.run()
    assert host_apt_state() == before
    assert not (tmp_path / "pwned").exists() and not Path("/pwned").exists()
    assert (tmp_path / "cache" / "apt-cache" / "lists").is_dir()
    assert os.listdir(tmp_path / "cache" / "deb-cache") == []
    assert log.texts("info")[:3] == ["原先没有缓存目录，创建apt缓存目录成功", "软件源配置成功",
                                     f"正在获取{APP}的依赖"]

    req = database.select_all("SELECT debname, file, require FROM NEWOSREQUIREINFO")
    assert [r[:2] for r in req] == [(APP, files[0]), (APP, files[1])]
    assert any(line.startswith("_ZN") for line in req[0][2].splitlines())

    info = database.select_all("SELECT debname, file, ldd, soname, provide FROM NEWOSINFO")
    libs = {r[2] for r in info}
    assert any(os.path.basename(l) == "libstdc++.so.6" for l in libs)
    assert any(os.path.basename(l) == "libz.so.1" for l in libs)
    assert all(r[4] == "" for r in info)
    stdcxx = [r for r in info if os.path.basename(r[2]) == "libstdc++.so.6"]
    assert [r[1] for r in stdcxx] == files[:2] and stdcxx[0][3] == "libstdc++.so.6"

    sym = database.select_all("SELECT path, elf, soname, provide FROM NEWOSSYMINFO")
    assert sorted(r[0] for r in sym) == sorted(libs) and len(sym) == len(libs)
    assert all(r[1] == os.path.basename(r[0]) and r[3] for r in sym)

    dep = database.select_all("SELECT deb_name, depend_name, version, relation FROM NEWOSDEPENDINFO")
    assert dep[:4] == [(APP, "libc6", "2.30", ">="), (APP, "waypost-fx-inventory-nothere", "", ""),
                       (APP, "libstdc++6", "99", "<"), (APP, "libstdc++6", "", "")]
    added = [r[1] for r in dep[4:]]
    assert "zlib1g" in added and "libc6" not in added
    assert all(r[0] == APP for r in dep)


def test_depends_example_order(log, database):
    c = NewOsDebDepend(database, log, {})
    c.create_table()
    c.save_deb_depends_to_db({"p": [[("alpha1", "2.0", ">=")], [("beta", "", ""), ("gamma", "", "")],
                                    [("delta", "", "")]]})
    assert database.select_all("SELECT * FROM NEWOSDEPENDINFO") == [
        ("p", "alpha1", "2.0", ">="), ("p", "beta", "", ""), ("p", "gamma", "", ""), ("p", "delta", "", "")]
    with pytest.raises(ValueError):
        c.save_deb_depends_to_db({"p": [[("only", "two")]]})


def test_owner_lookup_tries_both_path_forms(log):
    c = NewOsDebDepend(None, log, {})
    libc = "/lib/x86_64-linux-gnu/libc.so.6"
    assert c.dpkg_S_file("/usr" + libc, []) == "libc6"
    assert c.dpkg_S_file(libc, []) == "libc6"
    assert c.dpkg_S_file(libc, ["libc6"]) is None
    assert c.dpkg_S_file("/nonexistent/$(touch /tmp/waypost-pwned)", []) is None
    assert not os.path.exists("/tmp/waypost-pwned")
    assert c.get_deb_depend("not-installed-zz") == []


def test_lookup_download_move_unpack_and_quit(database, log, target, tmp_path, monkeypatch):
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    (work / "mine.deb").write_text("a file of someone else")
    before = host_apt_state()
    c = NewOsDebDepend(database, log, {})
    assert c.apt_init() is True
    assert c.target_os_deb_version(DEP) == "2.0"
    assert c.new_os_deb_version(DEP) == "2.0"
    assert log.texts("debug")[-1].startswith("Run apt-cache madison ")
    assert c.target_os_deb_version("waypost-fx-inventory-unknown") == ""
    assert c.target_os_deb_version("bash") == ""  # the host's sources are not read

    group = [(DEP, "", "")]
    c.download_deb_depends({"a": [group], "b": [group, [(DEP, "1.0", ">=")]],
                            "c": [[("waypost-fx-inventory-nothere", "", "")]]})
    assert log.texts("info").count(f"apt download {DEP}=2.0") == 2  # two distinct groups
    assert "在目标源中未找到包：c 的 waypost-fx-inventory-nothere 依赖" in log.texts("error")
    assert c.download_records[-1] == {"debname": "c", "depend": "waypost-fx-inventory-nothere",
                                      "depend_state": 0, "download_state": 0}
    assert c.download_records[0] == {"debname": "a", "depend": DEP, "depend_state": 1, "download_state": 1}
    assert sorted(os.listdir(work)) == ["mine.deb", f"{DEP}_2.0_all.deb"]

    c.deb_cache_init()
    c.clean_current_path()
    assert os.listdir(work) == ["mine.deb"]  # not ours: neither moved nor deleted
    assert os.listdir(NewOsDebDepend.deb_cache) == [f"{DEP}_2.0_all.deb"]
    c.unzip_deb()
    [tree] = (Path(NewOsDebDepend.deb_cache) / "deb").iterdir()
    assert tree.name == f"000001-{DEP}_2.0_all.deb" and tree.stat().st_mode & 0o777 == 0o700
    assert (tree / "usr/share" / DEP / "v2.0").read_text() == "2.0"
    c.unzip_deb()  # the unpack folder of the first call is not taken for a package
    (Path(NewOsDebDepend.deb_cache) / "broken.deb").write_text("no package")
    with pytest.raises(Exception, match="^ERROR: 解压安装包broken.deb失败:"):
        c.unzip_deb()

    c.apt_quit()
    kept = [n for n in os.listdir(tmp_path / "cache") if n.startswith("apt-cache-next-")]
    assert len(kept) == 1 and not (tmp_path / "cache" / "apt-cache").exists()
    assert host_apt_state() == before


@pytest.fixture
def throwaway_user():
    """A user with a password and a sudoers rule for apt only; removed afterwards."""
    if os.geteuid() != 0 or shutil.which("sudo") is None:
        pytest.skip("needs root and sudo")
    name, password = "wpfxinventory", "S3cret pass;$(id)'\\n"
    home = Path(tempfile.mkdtemp(prefix="waypost-inventory-user-"))
    home.chmod(0o755)
    subprocess.run(["userdel", "-r", name], capture_output=True)
    subprocess.run(["useradd", "-M", "-d", str(home / "home"), name], check=True)
    rule = Path("/etc/sudoers.d/waypost-fx-inventory")
    try:
        (home / "home").mkdir()
        shutil.chown(home / "home", name)
        subprocess.run(["chpasswd"], input=f"{name}:{password}\n", text=True, check=True)
        rule.write_text(f"{name} ALL=(root) /usr/bin/apt\n")
        rule.chmod(0o440)
        yield name, password, home / "home"
    finally:
        rule.unlink(missing_ok=True)
        subprocess.run(["userdel", name], capture_output=True)
        shutil.rmtree(home, ignore_errors=True)


USER_SCRIPT = """
import sys
from Waypost.package_inventory import NewOsDebDepend
class Log:
    def info(self, t): print("info", t)
    def error(self, t): print("error", t)
    def debug(self, t): print("debug", t)
NewOsDebDepend.target_source = sys.argv[1]
NewOsDebDepend.password = sys.stdin.readline().rstrip("\\n")
c = NewOsDebDepend(None, Log(), {})
print("result", c.apt_init())
"""


def run_as(user, home, source_list, password, python):
    """Runs apt_init as `user`, the password on standard input; meanwhile watches every process's
    command line for the password."""
    seen = []
    env = {"HOME": str(home), "PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
           "PYTHONPATH": str(python), "LC_ALL": "C.UTF-8"}
    proc = subprocess.Popen(["runuser", "-u", user, "--", "/usr/bin/python3", "-c", USER_SCRIPT,
                             str(source_list)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)
    secret = password.encode()

    def watch():
        while proc.poll() is None:
            for pid in os.listdir("/proc"):
                if pid.isdigit():
                    try:
                        if secret in Path(f"/proc/{pid}/cmdline").read_bytes():
                            seen.append(pid)
                    except OSError:
                        pass

    watcher = threading.Thread(target=watch)
    watcher.start()
    out, err = proc.communicate(password + "\n", timeout=120)
    watcher.join()
    return out, err, seen


def test_password_goes_to_sudo_on_standard_input_only(throwaway_user, repository, staged):
    user, password, home = throwaway_user
    out, err, seen = run_as(user, home, repository, password, staged.python)
    assert "result True" in out, out + err
    assert "info 软件源配置成功" in out
    assert seen == []
    assert password not in out and password not in err
    lists = home / ".zarn" / "Waypost" / "cache" / "apt-cache" / "lists"
    assert any(p.name.endswith("Packages") or "Packages" in p.name for p in lists.iterdir())
    for dirpath, _, filenames in os.walk(home):
        for name in filenames:
            p = Path(dirpath) / name
            assert password.encode() not in p.read_bytes(), p

    out, err, seen = run_as(user, home, repository, "wrong password", staged.python)
    assert "result False" in out, out + err
    assert "error 更新软件源失败，请检查源地址是否正确, 跳过该项检查" in out


def test_symbol_name_that_is_not_utf8_reaches_the_record(install_debs, database, log, target, tmp_path,
                                                         monkeypatch):
    """A program needing caf\\xe9 from another package's library: its require row and the library's
    provide row hold the same text, and the pass goes on to the next package."""
    from fixtures.odd_symbols import APP_PATH, LIB_PATH, ODD_APP, ODD_LIB, ODD_TEXT, odd_symbol_debs

    monkeypatch.chdir(tmp_path)
    install_debs(*odd_symbol_debs(tmp_path))
    c = NewOsDebDepend(database, log, {ODD_APP: [APP_PATH], "bash": ["/bin/bash"]})
    c.create_table()
    c.get_deb_elf_depend()
    req = dict(database.select_all("SELECT file, require FROM NEWOSREQUIREINFO"))
    assert set(req) == {APP_PATH, "/bin/bash"}
    assert ODD_TEXT in req[APP_PATH].splitlines()
    (provide,), = database.select_all("SELECT provide FROM NEWOSSYMINFO WHERE path = ?", (LIB_PATH,))
    assert ODD_TEXT in provide.splitlines()
    deps = database.select_all("SELECT depend_name FROM NEWOSDEPENDINFO WHERE deb_name = ?", (ODD_APP,))
    assert (ODD_LIB,) in deps


UPDATE_SCRIPT = """
import sys
from Waypost.package_inventory import NewOsDebDepend
class Log:
    def info(self, t): print("info", t, flush=True)
    def error(self, t): print("error", t, flush=True)
    def debug(self, t): print("debug", t, flush=True)
NewOsDebDepend.target_source = sys.argv[1]
NewOsDebDepend.apt_cache = sys.argv[2]
c = NewOsDebDepend(None, Log(), {})
print("result", c.apt_init(), flush=True)
"""


def apt_processes(marker):
    """Process ids of the live processes whose command line holds `marker`, and of every process
    below them (apt's methods)."""
    parents = {}
    found = set()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if marker.encode() in Path(f"/proc/{pid}/cmdline").read_bytes():
                found.add(int(pid))
            stat = Path(f"/proc/{pid}/stat").read_text()
            parents[int(pid)] = int(stat.rsplit(")", 1)[1].split()[1])
        except OSError:
            pass
    grew = True
    while grew:
        below = {pid for pid, parent in parents.items() if parent in found} - found
        found |= below
        grew = bool(below)
    return found


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["ctrl-c", "sigterm"])
def test_an_update_waiting_on_a_silent_mirror_ends_at_a_signal(signum, tmp_path):
    """A mirror that takes the connection and never answers holds apt for its own time-outs: an
    interrupt ends the wait at once, with sudo, apt and its methods (apt's in a session of its own
    under sudo's terminal)."""
    from fixtures.processes import still_running

    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(16)  # connections complete in the backlog; nothing is ever answered
    try:
        source_list = tmp_path / "silent.list"
        source_list.write_text(f"deb http://127.0.0.1:{server.getsockname()[1]}/debian trixie main\n")
        apt_cache = tmp_path / "apt-cache"
        # SIGTERM ends the interpreter unless a handler turns it into an interrupt, as the launcher's
        # does.
        script = (UPDATE_SCRIPT if signum == signal.SIGINT else
                  "import signal\ndef stop(*_): raise KeyboardInterrupt\n"
                  "signal.signal(signal.SIGTERM, stop)\n" + UPDATE_SCRIPT)
        proc = subprocess.Popen(["/usr/bin/python3", "-c", script, str(source_list), str(apt_cache)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                start_new_session=True)
        try:
            deadline = time.monotonic() + 30
            marker = f"Dir::Cache={apt_cache}"  # on sudo's and apt's command lines
            while time.monotonic() < deadline and proc.poll() is None and not apt_processes(marker):
                time.sleep(0.05)
            time.sleep(1.5)  # apt's methods are connected and wait on the mirror now
            started = apt_processes(marker)
            assert started and proc.poll() is None, proc.communicate()
            sent = time.monotonic()
            os.kill(proc.pid, signum)
            out, err = proc.communicate(timeout=20)
            took = time.monotonic() - sent
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        assert "KeyboardInterrupt" in err, out + err
        assert "result" not in out
        assert took < 3, took
        assert still_running(set(started)) == []
    finally:
        server.close()
