"""PythonImportInfo and _find_python_file_cached of Waypost.content_scan."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import pytest

from fixtures.debs import Deb
from fixtures.processes import (commands_in_session, end_session, kill_all, recorded_pids,
                                running_in_session, still_running)

cs = pytest.importorskip("Waypost.content_scan")
from Waypost.package_inventory import BaseDebInfo  # noqa: E402

PKG = "waypost-fx-py-app"
INSERT = "INSERT INTO PYTHONIMPORTINFO (debname, file, pyimport, ast) VALUES (?,?,?,?)"


def write(root, rel, text, mode=None):
    path = os.path.join(str(root), rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    data = text if isinstance(text, bytes) else text.encode()
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)
    return path


def collector(database, log, deb_dict):
    return cs.PythonImportInfo(database=database, log=log, deb_dict=deb_dict,
                               deb_name={k: k for k in deb_dict})


def test_class_frame(database, log):
    cls = cs.PythonImportInfo
    assert cls.__bases__ == (BaseDebInfo,)
    assert cls.name == "PythonImportInfo"
    assert cls.description == "收集系统包内python文件依赖的包及模块"
    assert len(cls.KNOWN_STDLIB_MODULES) == 82 and "json" in cls.KNOWN_STDLIB_MODULES
    assert cls.table.startswith("\n        CREATE TABLE PYTHONIMPORTINFO(")
    assert cls.table.rstrip().endswith(");")
    assert cls.table_attr.rstrip().endswith(")") and not cls.table_attr.rstrip().endswith(");")
    names = [n for n in cls.__dict__ if callable(cls.__dict__[n])]
    assert names == ["__init__", "_build_path_prefix_index", "_is_module_in_deb",
                     "is_stdlib_module_predefined", "get_python_c_dir_res",
                     "get_python_c_is_module_res", "get_python_c_importfrom_get_file_res",
                     "get_python_c_import_get_file_res", "dpkg_S_file", "create_table",
                     "process_py_file_import", "process_deb_import", "process_py_attr",
                     "process_deb_attr", "collect_info", "find_python_file"]
    assert cls.process_deb_import.__doc__ == "使用线程池并发处理"
    c = collector(database, log, {})
    c.create_table()
    with pytest.raises(Exception):
        c.create_table()
    assert database.rows("SELECT * FROM PYTHONATTRINFO") == []


def test_stdlib_test(database, log):
    c = collector(database, log, {})
    assert c.is_stdlib_module_predefined("json") is True
    for name in ("json.decoder", "os.path", "__future__", None):
        assert c.is_stdlib_module_predefined(name) is False
    for bad in (5, b"os"):
        with pytest.raises(TypeError):
            c.is_stdlib_module_predefined(bad)


def test_index_and_in_package(database, log):
    deb = {"a": ["/opt/app/lib/util.py", "/opt/app/lib/x.py"],
           "b": ["/opt/app/share/yaml-docs/index.html", "/top"]}
    c = collector(database, log, deb)
    assert c._path_prefix_index == {"/opt/app/lib": {"/opt/app/lib/util.py", "/opt/app/lib/x.py"},
                                    "/opt/app/share/yaml-docs":
                                        {"/opt/app/share/yaml-docs/index.html"},
                                    "/": {"/top"}}
    # The substring test over every package, whatever `deb` says.
    assert c._is_module_in_deb("zzz", "yaml") is True
    assert c._is_module_in_deb("a", "app.lib") is True
    assert c._is_module_in_deb("a", "requests") is False


def test_in_package_answers_as_a_test_per_path(database, log):
    deb = {"a": ["/opt/app/lib/util.py", "/opt/app/lib/x.py", "/opt/\udcffodd/mod.py"],
           "b": ["/opt/app/share/yaml-docs/index.html", "/top"]}
    c = collector(database, log, deb)

    def per_path(name):
        needle = name.replace(".", "/")
        return any(needle in p for paths in c._path_prefix_index.values() for p in paths)

    # A name never matches across two paths; an empty name matches any path.
    names = ["yaml", "app.lib", "requests", "util.py", "x.py/opt", "index.html/top", "top/opt", "",
             "\udcffodd.mod", "opt"]
    for name in names:
        assert c._is_module_in_deb("a", name) is per_path(name), name
    # A new index is searched, not the one searched before.
    c._path_prefix_index = {"/srv": {"/srv/requests/api.py"}}
    assert c._is_module_in_deb("a", "requests") is True
    assert c._is_module_in_deb("a", "yaml") is False
    c._path_prefix_index = {}
    assert c._is_module_in_deb("a", "") is False


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("pyimports")
    files = {
        "plain.py": "import os.path\nimport requests\nimport requests\nfrom os import path\n"
                    "from os.path import join\n",
        "from.py": "from requests import get, post\nfrom requests import get, post\n"
                   "from zqstar import *\nfrom zqstar import *\nfrom . import tools\n"
                   "from .tools import load\nfrom __future__ import annotations\n",
        "stdonly.py": "import json\nimport sys\n",
        "bfs.py": "def f():\n    import inner\nimport outer\n",
        "py2.py": "print 'x'\n",
        "latin.py": b"# \xe9\nimport requests\n",
        "nul.py": b"import a\x00\n",
        "data.txt": "not python\n",
        "script": "#!/usr/bin/python3\nimport shebang_mod\n",
        "inpkg.py": "from mylib.sub import thing\n",
        "mylib/sub/__init__.py": "",
        "odd $(touch PWNED) `touch PWNED2` \"q\" back\\slash.py": "import oddmod\n",
    }
    paths = {k: write(root, k, v, 0o755 if k == "script" else None) for k, v in files.items()}
    yield root, paths


def test_process_py_file_import(tree, database, log):
    root, p = tree
    c = collector(database, log, {PKG: list(p.values())})
    f = c.process_py_file_import
    assert f(PKG, p["plain.py"]) == ["os.path", "requests", "requests", "os.path.join"]
    names = f(PKG, p["from.py"])
    # tools is no package path here: .tools counts as tools
    assert names == ["requests.get", "requests.post", "zqstar", "zqstar", "tools.load",
                     "__future__.annotations"]
    assert f(PKG, p["stdonly.py"]) == []
    assert f(PKG, p["bfs.py"]) == ["outer", "inner"]
    assert f(PKG, p["py2.py"]) == ("SYNTAX_ERROR", PKG, p["py2.py"])
    assert f(PKG, p["latin.py"]) is None
    assert f(PKG, p["nul.py"]) is None
    assert f(PKG, p["data.txt"]) is None
    assert f(PKG, p["script"]) == ["shebang_mod"]
    assert f(PKG, p["inpkg.py"]) == []  # mylib/sub occurs in a package path
    assert not os.path.exists(os.path.join(str(root), "PWNED"))
    assert not os.path.exists("PWNED") and not os.path.exists("PWNED2")
    assert f(PKG, p["odd $(touch PWNED) `touch PWNED2` \"q\" back\\slash.py"]) == ["oddmod"]
    assert not os.path.exists(os.path.join(str(root), "PWNED"))


def test_from_tools_in_package(tmp_path, database, log):
    a = write(tmp_path, "a.py", "from .tools import load\n")
    c = collector(database, log, {PKG: [a, "/opt/x/tools/y.txt"]})
    assert c.process_py_file_import(PKG, a) == []


def gio_answer(path):
    """The content-type rule on what `gio info` prints: its last line, after the last "/"."""
    r = subprocess.run(["gio", "info", "-a", "standard::content-type", path],
                       capture_output=True, timeout=60)
    if r.returncode != 0:
        return False
    # Bytes: the "local path:" line carries a name that is not UTF-8 as it is.
    return r.stdout.splitlines()[-1].strip().split(b"/")[-1] in (b"x-python3", b"x-python")


ODD_NAME = 'o "q" $(touch X) `touch Y` back\\slash  two  blanks.py'


def make_kinds(root):
    """One path per kind of file, in `root` (searchable by every user): kind -> path."""
    root = str(root)
    os.chmod(root, 0o755)
    paths = {
        "py": write(root, "a.py", "import os\n"),
        "shebang": write(root, "tool", "#!/usr/bin/python3\nprint(1)\n", 0o755),
        "env shebang": write(root, "tool3", "#!/usr/bin/env python3\nprint(1)\n", 0o755),
        "text named .py": write(root, "notes.py", "just words here\n"),
        "elf": os.path.join(root, "prog"),
        "empty": write(root, "empty.py", ""),
        "unreadable .py": write(root, "secret.py", "import os\n", 0o000),
        "unreadable shebang": write(root, "secret", "#!/usr/bin/python3\n", 0o000),
        "dir": os.path.join(root, "pkg.py"),
        "below closed dir": os.path.join(root, "closed", "in.py"),
        "dangling": os.path.join(root, "dangling.py"),
        "link to shebang": os.path.join(root, "link"),
        "fifo": os.path.join(root, "fifo.py"),
        "missing": os.path.join(root, "missing.py"),
        "odd name": write(root, ODD_NAME, "import os\n"),
        "name not UTF-8": os.fsdecode(os.path.join(os.fsencode(root), b"lat\xe9.py")),
    }
    subprocess.run(["cp", "/bin/true", paths["elf"]], check=True)
    os.mkdir(paths["dir"])
    write(root, "closed/in.py", "import os\n")
    os.chmod(os.path.join(root, "closed"), 0o700)
    os.symlink(os.path.join(root, "nowhere"), paths["dangling"])
    os.symlink(paths["shebang"], paths["link to shebang"])
    os.mkfifo(paths["fifo"])
    with open(paths["name not UTF-8"], "w") as f:
        f.write("import os\n")
    return paths


# kind -> the answer as root (who reads every file), and as nobody.
KINDS = [
    ("py", True, True),
    ("shebang", True, True),
    ("env shebang", True, True),
    ("text named .py", True, True),  # the name decides when the text says nothing more
    ("elf", False, False),
    ("empty", False, False),  # GIO calls an empty file text/plain whatever its name
    ("unreadable .py", True, True),  # typed by its name alone when it cannot be read
    ("unreadable shebang", True, False),
    ("dir", False, False),
    ("below closed dir", True, True),  # not even found by nobody: typed by its name
    ("dangling", False, False),
    ("link to shebang", True, True),
    ("fifo", False, False),
    ("missing", False, False),
    ("odd name", True, True),
    ("name not UTF-8", True, True),
]


@pytest.fixture(scope="module")
def kinds():
    root = tempfile.mkdtemp(prefix="waypost-fx-scripts-kinds-", dir="/tmp")
    try:
        yield make_kinds(root)
    finally:
        os.chmod(os.path.join(root, "closed"), 0o755)
        shutil.rmtree(root)


def answer_in_time(path):
    """_find_python_file_cached in a thread: a FIFO must not hold it."""
    box = []
    t = threading.Thread(target=lambda: box.append(cs._find_python_file_cached(path)),
                         daemon=True)
    t.start()
    t.join(60)
    assert box, f"no answer for {path!r} within a minute"
    return box[0]


@pytest.mark.parametrize("kind,as_root,as_nobody", KINDS, ids=[k[0] for k in KINDS])
def test_find_python_file_answers_as_gio_info(kinds, kind, as_root, as_nobody):
    """The in-process type gives the answer the rule gives on `gio info`'s real output."""
    path = kinds[kind]
    assert answer_in_time(path) is as_root
    assert gio_answer(path) is as_root
    assert not os.path.exists(os.path.join(os.path.dirname(path), "X"))
    assert not os.path.exists(os.path.join(os.path.dirname(path), "Y"))


NOBODY_SCRIPT = """
import json, os, subprocess, sys
from Waypost.content_scan import _find_python_file_cached as f
def gio(path):
    r = subprocess.run(["gio", "info", "-a", "standard::content-type", path], capture_output=True)
    if r.returncode != 0:
        return False
    return r.stdout.splitlines()[-1].strip().split(b"/")[-1] in (b"x-python3", b"x-python")
paths = json.loads(sys.argv[1])
print(json.dumps({k: [f(os.fsdecode(p)), gio(os.fsdecode(p)), os.access(os.fsdecode(p), os.R_OK)]
                  for k, p in paths.items()}))
"""


def test_find_python_file_as_another_user(kinds, staged):
    """As nobody the unreadable files are really unreadable; the answers still match gio's."""
    arg = json.dumps({k: os.fsencode(p).decode("latin-1") for k, p in kinds.items()})
    # Names travel as latin-1 text of their bytes and are turned back into bytes in the child.
    script = NOBODY_SCRIPT.replace("os.fsdecode(p)", "os.fsdecode(p.encode('latin-1'))")
    r = subprocess.run(["runuser", "-u", "nobody", "--", "env",
                        f"PYTHONPATH={staged.python}", "/usr/bin/python3", "-c",
                        script, arg], capture_output=True, text=True, cwd="/", timeout=300)
    assert r.returncode == 0, r.stderr
    got = json.loads(r.stdout)
    for kind, _, as_nobody in KINDS:
        ours, gio, readable = got[kind]
        assert ours == gio, kind
        assert ours is as_nobody, kind
    for kind in ("unreadable .py", "unreadable shebang", "below closed dir"):
        assert got[kind][2] is False, kind


def test_find_python_file_memo(kinds):
    f = cs._find_python_file_cached
    assert f.cache_info().maxsize == 8192
    path = kinds["py"]
    f(path)
    hits = f.cache_info().hits
    assert f(path) is True and f.cache_info().hits == hits + 1
    c = cs.PythonImportInfo(database=None, log=None, deb_dict={}, deb_name={})
    assert c.find_python_file(path) is True


def test_collect_info_rows(tree, database, log):
    root, p = tree
    deb = {PKG: list(p.values()), "waypost-fx-py-other": [p["plain.py"]]}
    c = collector(database, log, deb)
    c.run()
    got = set(database.rows("SELECT debname, file, pyimport, ast FROM PYTHONIMPORTINFO"))
    assert (PKG, p["plain.py"], "os.path\nrequests\nrequests\nos.path.join", "") in got
    assert ("waypost-fx-py-other", p["plain.py"], "os.path\nrequests\nrequests\nos.path.join",
            "") in got
    assert (PKG, p["stdonly.py"], "", "") in got
    assert (PKG, p["py2.py"], "", "-1") in got
    files = [r[1] for r in got]
    for absent in ("latin.py", "nul.py", "data.txt", "mylib/sub/__init__.py"):
        assert p[absent] not in files or absent == "mylib/sub/__init__.py"
    assert len(got) == len(database.rows("SELECT * FROM PYTHONIMPORTINFO"))


def test_empty_collection_commits(database, log):
    c = collector(database, log, {})
    c.create_table()
    assert c.process_deb_import() == {}
    c.collect_info()
    assert database.rows("SELECT * FROM PYTHONIMPORTINFO") == []


def test_failed_task_printed(tree, database, log, capsys):
    root, p = tree

    class Failing(cs.PythonImportInfo):
        def process_py_file_import(self, deb, file):
            if file.endswith("plain.py"):
                raise RuntimeError("boom")
            return super().process_py_file_import(deb, file)

    c = Failing(database=database, log=log, deb_dict={PKG: [p["plain.py"], p["stdonly.py"]]})
    c.create_table()
    result = c.process_deb_import()
    assert result == {PKG: {p["stdonly.py"]: []}}
    assert capsys.readouterr().out == f"处理文件 {p['plain.py']} 时出错: boom\n"


def owner(path):
    out = subprocess.run(["dpkg", "-S", path], capture_output=True, text=True).stdout
    return out.split(":")[0]


def test_probes(database, log):
    c = collector(database, log, {})
    assert c.get_python_c_is_module_res("os.path") is True
    assert c.get_python_c_is_module_res("json.dumps") is False
    names = c.get_python_c_dir_res("json")
    assert "dumps" in names and not any(n.startswith("_") for n in names)
    import json
    assert names == [n for n in dir(json) if not n.startswith("_")]
    jf = c.get_python_c_import_get_file_res("json")
    assert jf == "/usr/lib/python3.11/json/__init__.py"
    assert c.get_python_c_importfrom_get_file_res("json", "dumps") == jf
    assert c.get_python_c_import_get_file_res("sys") == ""
    assert c.dpkg_S_file(jf) == owner(jf) and owner(jf)
    assert c.dpkg_S_file("/no/such/file") == ""
    # Only dotted identifiers reach a probe.
    assert c.get_python_c_import_get_file_res("os;import x") == ""
    assert c.get_python_c_is_module_res("os)'; touch /tmp/x #") is False
    with pytest.raises(ValueError):
        c.get_python_c_dir_res("a b")


def test_probe_runs_in_root_with_debian_python(tmp_path, database, log, monkeypatch):
    # A module of the caller's folder is never imported, and PATH's python3 plays no part.
    (tmp_path / "shadowmod.py").write_text("X = 1\n")
    fake = tmp_path / "bin"
    fake.mkdir()
    (fake / "python3").write_text("#!/bin/sh\necho /fake\n")
    os.chmod(fake / "python3", 0o755)
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("PATH", f"{fake}:/usr/bin:/bin")
    c = collector(database, log, {})
    assert c.get_python_c_import_get_file_res("shadowmod") == ""
    assert c.get_python_c_import_get_file_res("json") == "/usr/lib/python3.11/json/__init__.py"


def test_process_py_attr(database, log):
    c = collector(database, log, {})
    c.create_table()
    jf = "/usr/lib/python3.11/json/__init__.py"
    dec = "/usr/lib/python3.11/json/decoder.py"
    o = owner(jf)
    assert c.process_py_attr(PKG, "/x.py", []) == ""
    out = c.process_py_attr(PKG, "/x.py", ["json", "json.decoder", "json.dumps", "gi.repository",
                                           "zz_no_such_mod", "sys"])
    assert out == f"{jf}|{o}\n{dec}|{o}\n{jf}|{o}\n"
    rows = database.rows("SELECT file, attr FROM PYTHONATTRINFO")
    assert [r[0] for r in rows] == [jf, dec, jf]
    assert "dumps" in rows[0][1].split("\n")
    # Owned by the package itself: nothing.
    assert c.process_py_attr(o, "/x.py", ["json"]) == ""


def test_process_deb_attr_threads(database, log, capsys):
    """40+ files on the pool, workers inserting PYTHONATTRINFO through the shared handle."""
    class Stub(cs.PythonImportInfo):
        def get_python_c_import_get_file_res(self, module_str):
            return f"/mod/{module_str}.py\n"

        def get_python_c_is_module_res(self, module_str):
            return True

        def dpkg_S_file(self, path):
            return "waypost-fx-py-owner"

        def get_pyfile_attributes(self, path):
            if path == "/mod/bad.py":
                raise RuntimeError("attr failure")
            return ["a", "b"]

    all_result = {f"waypost-fx-py-{d}": {f"/f/{d}/{i}.py": [f"m{d}{i}", f"m{d}{i}.sub", "x"]
                                          for i in range(12)} for d in range(4)}
    all_result["waypost-fx-py-0"]["/f/bad.py"] = ["bad"]
    c = Stub(database=database, log=log, deb_dict={})
    c.create_table()
    c.process_deb_attr(all_result)
    assert capsys.readouterr().out == "处理文件 /f/bad.py 时出错: attr failure\n"
    imports = database.rows("SELECT debname, file, pyimport, ast FROM PYTHONIMPORTINFO")
    expect = set()
    attrs = []
    for deb, files in all_result.items():
        for f, names in files.items():
            if f == "/f/bad.py":
                continue
            lines = "".join(f"/mod/{n}.py|waypost-fx-py-owner\n" for n in names)
            expect.add((deb, f, lines, ""))
            attrs += [(f"/mod/{n}.py\n", "a\nb") for n in names]
    assert set(imports) == expect and len(imports) == len(expect)
    got_attrs = database.rows("SELECT file, attr FROM PYTHONATTRINFO")
    assert sorted(got_attrs) == sorted(attrs)


@pytest.mark.parametrize("where", ["PYTHONPATH", "user site"])
def test_probe_imports_nothing_of_another_account(tmp_path, database, log, monkeypatch, where):
    """The probes run isolated: a module another account planted on PYTHONPATH or in the user
    site folder of the HOME the check inherited (sudo -E) is neither found nor run."""
    from fixtures.nobody import as_nobody, nobodys_dir, reachable_dir, write_as_nobody
    if os.geteuid() != 0:
        pytest.skip("plants modules as another account (needs root)")
    with reachable_dir() as shared:
        home = nobodys_dir(os.path.join(shared, "home"))
        marker = os.path.join(shared, "ran")
        env = {**os.environ, "HOME": home}
        site = subprocess.run(["/usr/bin/python3", "-c", "import site; print(site.getusersitepackages())"],
                              env=env, capture_output=True, text=True, check=True).stdout.strip()
        folder = site if where == "user site" else os.path.join(home, "modules")
        as_nobody("mkdir", "-p", folder)
        write_as_nobody(f"{folder}/wpsec_planted.py", f"open({marker!r}, 'w')\n")
        monkeypatch.setenv("HOME", home)
        if where == "PYTHONPATH":
            monkeypatch.setenv("PYTHONPATH", f"{folder}:{os.environ.get('PYTHONPATH', '')}")
        c = collector(database, log, {})
        assert c.get_python_c_is_module_res("wpsec_planted") is False
        assert c.get_python_c_import_get_file_res("wpsec_planted") == ""
        assert c.get_python_c_dir_res("json")
        assert not os.path.exists(marker)


HANG_APP = "waypost-fx-py-hang"
HANG_MODS = "waypost-fx-py-hangmods"
DIST = "/usr/lib/python3/dist-packages"
ATTR_RUN = r"""
import sys
import Waypost.content_scan as cs
from Waypost.result_store import TavroUpGradeDataBase

class Log:
    def info(self, text): pass
    def error(self, text): print("E", text, flush=True)

db = TavroUpGradeDataBase.create(sys.argv[1])
deb_dict = {sys.argv[2]: sys.argv[3:]}
c = cs.PythonImportInfo(database=db, log=Log(), deb_dict=deb_dict,
                        deb_name={k: k for k in deb_dict})
c.run()
all_result = {}
for deb, file, pyimport, ast in db.select_all(
        "SELECT debname, file, pyimport, ast FROM PYTHONIMPORTINFO ORDER BY rowid"):
    all_result.setdefault(deb, {})[file] = pyimport.splitlines()
c.process_deb_attr(all_result)
db.commit()
print("R", repr(db.select_all("SELECT debname, file, pyimport FROM PYTHONIMPORTINFO ORDER BY rowid")))
print("A", repr(db.select_all("SELECT file, attr FROM PYTHONATTRINFO ORDER BY rowid")))
"""


SLEEPS = "import time\ntime.sleep(100000)\n"
# The console's line after the pass, naming the modules whose probes ran out of time.
NOT_LOOKED_UP = "Python modules not looked up (their probes ran past 5 seconds): "


def start_attr_run(tmp_path, package, files, stdin):
    """ATTR_RUN over `files` of `package`, in a session of its own, its output in tmp_path/out."""
    with open(tmp_path / "out", "w") as sink:
        return subprocess.Popen([sys.executable, "-c", ATTR_RUN, str(tmp_path / "r.db"), package,
                                 *files], stdin=stdin, stdout=sink, stderr=subprocess.STDOUT,
                                cwd="/", start_new_session=True)


def test_a_module_that_hangs_on_import_is_probed_once(install_debs, tmp_path):
    """A module that sleeps on import or reads standard input stalls no run: the first probe is
    ended at its time limit and logged, and every later import of that module, of a module below
    it or of a name from it reuses that time-out (24 import lines cost one probe, not two
    minutes); the console names the module once; the probe that reads reads /dev/null, the other
    imports go on."""
    app = f"/opt/{HANG_APP}/app.py"
    install_debs(
        Deb(HANG_MODS, files={f"{DIST}/waypost_fx_hang.py": SLEEPS,
                              f"{DIST}/waypost_fx_stdin.py": "import sys\nDATA = sys.stdin.read()\n"}),
        Deb(HANG_APP, files={app: "import waypost_fx_hang\n" * 24 +
                                  "import waypost_fx_hang.sub\nfrom waypost_fx_hang import thing\n"
                                  "import waypost_fx_stdin\nimport json.decoder\n"}))
    # Our standard input stays open and empty: a probe that inherited it would wait on it.
    read_end, write_end = os.pipe()
    try:
        proc = start_attr_run(tmp_path, HANG_APP, [app], read_end)
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            pytest.fail("the attribute pass stalled on a module that hangs on import")
        left = running_in_session(proc.pid)
    finally:
        os.close(read_end)
        os.close(write_end)
        end_session(proc)
    lines = (tmp_path / "out").read_text().splitlines()
    assert proc.returncode == 0, lines
    assert left == []
    assert [l for l in lines if l.startswith("E ")] == [
        "E Python probe of module waypost_fx_hang ran past 5 seconds: ended, the module was not "
        "looked up"]
    assert [l for l in lines if l.startswith(NOT_LOOKED_UP)] == [NOT_LOOKED_UP + "waypost_fx_hang"]
    stdin_mod = f"{DIST}/waypost_fx_stdin.py"
    dec = "/usr/lib/python3.11/json/decoder.py"
    imports = "\n".join(["waypost_fx_hang"] * 24 + ["waypost_fx_hang.sub", "waypost_fx_hang.thing",
                                                    "waypost_fx_stdin", "json.decoder"])
    owners = f"{stdin_mod}|{HANG_MODS}\n{dec}|{owner(dec)}\n"
    assert f"R {[(HANG_APP, app, imports), (HANG_APP, app, owners)]!r}" in lines
    assert any(l.startswith(f"A [({stdin_mod!r}, 'sys\\nDATA'), ({dec!r}, ") for l in lines), lines


ONCE_APP = "waypost-fx-py-once"
ONCE_MODS = "waypost-fx-py-oncemods"
ONCE = "waypost_fx_once"


@pytest.mark.parametrize("source, imports", [
    (f"import {ONCE}\n" * 12, [ONCE] * 12),
    (f"from {ONCE} import a, b, c, d, e, f\n", [f"{ONCE}.{n}" for n in "abcdef"]),
    (f"from {ONCE}.sub import x\n", [f"{ONCE}.sub.x"]),
], ids=["import repeated", "names from it", "a name from a module below it"])
def test_a_module_that_stalls_costs_its_limit_once_in_every_import_form(install_debs, tmp_path,
                                                                        source, imports):
    """A package whose import stalls is probed once, before any name from it or module below it:
    one time limit, one log line, and the console names the package itself, however it is
    imported."""
    app = f"/opt/{ONCE_APP}/app.py"
    counter = tmp_path / "imported"
    install_debs(
        Deb(ONCE_MODS, files={
            f"{DIST}/{ONCE}/__init__.py": f"with open({str(counter)!r}, 'a') as f:\n"
                                          f"    f.write('x')\n" + SLEEPS,
            f"{DIST}/{ONCE}/sub.py": "x = 1\n"}),
        Deb(ONCE_APP, files={app: source}))
    started = time.monotonic()
    proc = start_attr_run(tmp_path, ONCE_APP, [app], subprocess.DEVNULL)
    try:
        proc.wait(timeout=120)
    finally:
        end_session(proc)
    took = time.monotonic() - started
    lines = (tmp_path / "out").read_text().splitlines()
    assert proc.returncode == 0, lines
    assert counter.read_text() == "x", "the package was imported by more than one probe"
    assert [l for l in lines if l.startswith("E ")] == [
        f"E Python probe of module {ONCE} ran past 5 seconds: ended, the module was not looked up"]
    assert [l for l in lines if l.startswith(NOT_LOOKED_UP)] == [NOT_LOOKED_UP + ONCE]
    assert f"R {[(ONCE_APP, app, chr(10).join(imports)), (ONCE_APP, app, '')]!r}" in lines, lines
    assert "A []" in lines, lines
    assert took < 15, f"the pass took {took:.1f} s"


STALL_APP = "waypost-fx-py-stall"
STALL_MODS = "waypost-fx-py-stallmods"


def test_an_interrupt_ends_the_waiting_probes_at_once(install_debs, tmp_path):
    """SIGINT while the pass's workers wait on probes of modules that hang on import ends every
    probe and the pass at once (KeyboardInterrupt), not when the probes run out of time: nothing
    is left running."""
    apps = {f"/opt/{STALL_APP}/app{a}.py": [f"waypost_fx_stall{a}_{m}" for m in range(4)]
            for a in range(3)}
    install_debs(Deb(STALL_MODS, files={f"{DIST}/{m}.py": SLEEPS
                                        for mods in apps.values() for m in mods}),
                 Deb(STALL_APP, files={app: "".join(f"import {m}\n" for m in mods)
                                       for app, mods in apps.items()}))
    proc = start_attr_run(tmp_path, STALL_APP, list(apps), subprocess.DEVNULL)
    try:
        # Each worker is on one file, waiting on a probe of its first module.
        deadline = time.monotonic() + 60
        while len([argv for argv in commands_in_session(proc.pid).values()
                   if "waypost_fx_stall" in " ".join(argv)]) < len(apps):
            assert proc.poll() is None, (tmp_path / "out").read_text()
            assert time.monotonic() < deadline, "the probes never ran"
            time.sleep(0.05)
        proc.send_signal(signal.SIGINT)
        sent = time.monotonic()
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            pass
        took = time.monotonic() - sent
        left = commands_in_session(proc.pid)
    finally:
        end_session(proc)
    out = (tmp_path / "out").read_text()
    assert took < 3, f"the pass went on for {took:.1f} s after the interrupt"
    assert proc.returncode == -signal.SIGINT, out
    assert out.rstrip().endswith("KeyboardInterrupt"), out
    assert left == {}


LEFT_APP = "waypost-fx-py-leftover"
LEFT_MODS = "waypost-fx-py-leftovermods"
# Writes the id of the process the module just started to the file PIDS, as the machine numbers
# it: the probe runs in a PID namespace of its own, where Popen's pid is another number.
WRITE_CHILD_PID = (
    "import glob\n"
    "kids = [c for f in glob.glob('/proc/self/task/*/children')"
    " for c in open(f).read().split()]\n"
    "open(PIDS, 'a').write(kids[-1] + '\\n')\n")
# What a module of another package starts on import, each writing its process id to the file
# PIDS: a daemon in a session of its own (the import then blocks), or a helper that keeps the
# probe's standard output open (the import itself is done at once).
STARTS = {
    "daemon started on import": (
        "import subprocess, time\n"
        "p = subprocess.Popen(['setsid', 'sleep', '987611'], stdout=subprocess.DEVNULL,"
        " stderr=subprocess.DEVNULL)\n"
        + WRITE_CHILD_PID +
        "time.sleep(100000)\n"),
    "helper holding the output": (
        "import subprocess\n"
        "p = subprocess.Popen(['sleep', '987612'])\n"
        + WRITE_CHILD_PID +
        "VALUE = 1\n"),
}


@pytest.mark.parametrize("kind", STARTS)
def test_nothing_a_probe_starts_outlives_it(install_debs, tmp_path, kind):
    """What a module starts on import ends with its probe: a daemon in a session of its own (out
    of reach of a kill of the probe's group) is ended when the probe runs out of time; a helper
    holding the probe's output open does not hold the probe, whose answer is kept (no time-out, the
    module's owner row written). Nothing is left running after the pass, checked by process id."""
    pids = tmp_path / "pids"
    module = f"waypost_fx_leftover_{kind.split()[0]}"
    mod_file = f"{DIST}/{module}.py"
    app = f"/opt/{LEFT_APP}/app.py"
    install_debs(Deb(LEFT_MODS, files={mod_file: f"PIDS = {str(pids)!r}\n" + STARTS[kind]}),
                 Deb(LEFT_APP, files={app: f"import {module}\n"}))
    proc = start_attr_run(tmp_path, LEFT_APP, [app], subprocess.DEVNULL)
    started = []
    try:
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            pytest.fail("the attribute pass stalled")
        started = recorded_pids(pids)
        left = still_running(started)
    finally:
        end_session(proc)
        kill_all(started)
    lines = (tmp_path / "out").read_text().splitlines()
    assert proc.returncode == 0, lines
    assert started, "the module started nothing"
    assert left == [], f"still running after the pass: {left}"
    timed_out = [l for l in lines if l.startswith("E ")]
    owner_row = (LEFT_APP, app, f"{mod_file}|{LEFT_MODS}\n")
    if kind == "daemon started on import":
        assert timed_out == [f"E Python probe of module {module} ran past 5 seconds: ended, the "
                             "module was not looked up"]
    else:
        assert timed_out == []
        assert not [l for l in lines if l.startswith(NOT_LOOKED_UP)]
        rows = next(l for l in lines if l.startswith("R "))
        assert repr(owner_row) in rows, rows
