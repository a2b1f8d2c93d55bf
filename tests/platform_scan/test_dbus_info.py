"""DBUSINFO: every ".conf" file of a D-Bus configuration tree, on trees the tests build and on this
machine's /etc/dbus-1, checked against the interpreter's own os.walk."""
import json
import os
import socket
import stat
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest

from Waypost.platform_scan import DbusInfo

ROWS = "SELECT dbusname, filepath, information FROM DBUSINFO ORDER BY rowid"


def reference(root):
    """What the collector records, as os.walk and open() find it, and the paths it passes over."""
    rows, skipped = [], []
    for folder, _, names in os.walk(root):
        for name in names:
            if not name.endswith(".conf"):
                continue
            path = os.path.join(folder, name)
            try:
                path.encode("utf-8")
                if os.path.exists(path) and not stat.S_ISREG(os.stat(path).st_mode):
                    raise OSError("not a regular file")
                with open(path, encoding="utf-8") as f:
                    rows.append((name, path, f.read()))
            except (OSError, UnicodeError):
                skipped.append(path)
    return rows, skipped


def skipped_paths(log):
    prefix = "Skipping file "
    out = []
    for text in log.errors():
        assert text.startswith(prefix), text
        out.append(text[len(prefix):].rsplit(": ", 1)[0])
    return out


def collect(database, log, *args, **kwargs):
    c = DbusInfo(database, log)
    c.create_table()
    assert c.collect_info(*args, **kwargs) is None
    return database.select_all(ROWS)


def test_class_attributes():
    assert DbusInfo.name == "dbusinfo"
    assert DbusInfo.description == "获取dbus列表"
    assert not hasattr(DbusInfo, "SQL")
    assert DbusInfo.table == ("\n    CREATE TABLE DBUSINFO(\n    dbusname    TEXT    NOT NULL,\n"
                              "    filepath    TEXT    NOT NULL,\n    information TEXT    NOT NULL);")


@pytest.fixture
def tree(tmp_path):
    """A tree with every kind of entry the walk meets."""
    root = tmp_path / "dbus-1"
    (root / "system.d").mkdir(parents=True)
    (root / "session.d").mkdir()
    (root / "x.conf").mkdir()                                  # a folder named like a file
    files = {
        "system.conf": "<busconfig/>\n",
        "a.b.conf": "ab",
        ".conf": "dot",
        "empty.conf": "",
        "SYSTEM.CONF": "no", "x.conf.bak": "no", "x.conf~": "no", "notes.txt": "no",
        "system.d/system.conf": "<busconfig>same name, other folder</busconfig>",
        "system.d/org.waypost.Fx.conf": "policy\n",
        "session.d/crlf.conf": b"a\r\nb\rc\n",
        "x.conf/inner.conf": "inside a folder named x.conf",
        "中文 名字.conf": "名字",
        "latin.conf": b"caf\xe9",                              # not UTF-8
    }
    for name, content in files.items():
        p = root / name
        if isinstance(content, bytes):
            p.write_bytes(content)
        else:
            p.write_text(content)
    (root / "link.conf").symlink_to("system.d/system.conf")   # a link to a file: its own name
    (root / "linkdir").symlink_to("system.d")                 # a link to a folder: not entered
    (root / "linkdir.conf").symlink_to("session.d")           # ... not recorded either
    (root / "dangling.conf").symlink_to("nowhere.conf")
    os.mkfifo(root / "fifo.conf")                             # would block a read
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(root / "sock.conf"))
    s.close()
    (root / os.fsdecode(b"odd\xff.conf")).write_text("a name that is not UTF-8")
    return root


def test_tree_matches_os_walk(tree, database, log):
    got = collect(database, log, str(tree))
    want, want_skipped = reference(str(tree))
    assert got == want
    assert sorted(skipped_paths(log)) == sorted(want_skipped)
    r = str(tree)
    assert sorted((n, p) for n, p, _ in got) == sorted([
        ("system.conf", f"{r}/system.conf"), ("a.b.conf", f"{r}/a.b.conf"), (".conf", f"{r}/.conf"),
        ("empty.conf", f"{r}/empty.conf"), ("link.conf", f"{r}/link.conf"),
        ("中文 名字.conf", f"{r}/中文 名字.conf"),
        ("system.conf", f"{r}/system.d/system.conf"),
        ("org.waypost.Fx.conf", f"{r}/system.d/org.waypost.Fx.conf"),
        ("crlf.conf", f"{r}/session.d/crlf.conf"), ("inner.conf", f"{r}/x.conf/inner.conf"),
    ])
    texts = {p: t for _, p, t in got}
    assert texts[f"{r}/link.conf"] == "<busconfig>same name, other folder</busconfig>"
    assert texts[f"{r}/session.d/crlf.conf"] == "a\nb\nc\n"
    assert texts[f"{r}/empty.conf"] == ""


def test_odd_entries_are_logged_with_their_reason_and_the_rest_recorded(tree, database, log):
    rows = collect(database, log, str(tree))
    assert len(rows) == 10
    r = str(tree)
    assert sorted(log.errors()) == sorted([
        f"Skipping file {r}/dangling.conf: No such file or directory",
        f"Skipping file {r}/fifo.conf: not a regular file (a FIFO)",
        f"Skipping file {r}/sock.conf: not a regular file (a socket)",
        f"Skipping file {r}/latin.conf: the content is not valid UTF-8",
        f"Skipping file {r}/{os.fsdecode(b'odd' + bytes([255]) + b'.conf')}: the path is not valid UTF-8",
    ])


def test_root_as_given_stays_in_the_paths(tree, database, log, monkeypatch):
    monkeypatch.chdir(tree.parent)
    rel = "./dbus-1/../dbus-1/"
    got = collect(database, log, root_dir=rel)
    assert got == reference(rel)[0]
    assert ("a.b.conf", "./dbus-1/../dbus-1/a.b.conf", "ab") in got
    assert ("inner.conf", "./dbus-1/../dbus-1/x.conf/inner.conf", "inside a folder named x.conf") in got


def test_a_link_to_the_root_is_walked(tree, database, log, tmp_path):
    (tmp_path / "via-link").symlink_to(tree)
    assert collect(database, log, Path(tmp_path / "via-link")) == reference(str(tmp_path / "via-link"))[0]


@pytest.mark.parametrize("root", ["absent", "file.conf", "empty"])
def test_no_tree_no_row_no_message(tmp_path, database, log, root):
    (tmp_path / "file.conf").write_text("x")
    (tmp_path / "empty").mkdir()
    assert collect(database, log, str(tmp_path / root)) == []
    assert log.records == []


def test_bytes_root_is_refused(tmp_path, database, log):
    with pytest.raises(TypeError):
        collect(database, log, os.fsencode(tmp_path))


@pytest.mark.skipif(not os.path.isdir("/etc/dbus-1"), reason="needs Debian's dbus package")
def test_this_machines_tree_through_run(database, log):
    DbusInfo(database=database, log=log).run()
    want, skipped = reference("/etc/dbus-1")
    assert database.select_all(ROWS) == want
    assert skipped_paths(log) == skipped


USER_SCRIPT = textwrap.dedent("""
    import json, sys
    from Waypost.platform_scan import DbusInfo
    class Db:
        rows = []
        def insert(self, sql, row): self.rows.append(list(row))
    class Log:
        errors = []
        def error(self, t): self.errors.append(t)
        info = error
    DbusInfo(Db(), Log()).collect_info(sys.argv[1])
    print(json.dumps([Db.rows, Log.errors]))
""")


@pytest.fixture
def open_tmp():
    """A folder every user may enter (pytest's own are the owner's only)."""
    with tempfile.TemporaryDirectory(prefix="waypost-sysfacts-") as d:
        os.chmod(d, 0o755)
        yield Path(d)


def test_without_rights_a_file_is_logged_and_a_folder_passed_over(open_tmp, staged):
    """As an ordinary user: a file it may not read is logged, a folder it may not list is skipped
    silently; everything else is recorded."""
    if os.geteuid() != 0:
        pytest.skip("changes to another user (needs root)")
    root = open_tmp / "dbus-1"
    (root / "closed.d").mkdir(parents=True)
    (root / "closed.d" / "hidden.conf").write_text("x")
    (root / "closed.d").chmod(0o700)
    (root / "secret.conf").write_text("x")
    (root / "secret.conf").chmod(0o600)
    (root / "open.conf").write_text("open\n")
    root.chmod(0o755)
    out = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                          sys.executable, "-c", USER_SCRIPT, str(root)], capture_output=True,
                         text=True, cwd="/", env=staged.environ(HOME=str(open_tmp)))
    assert out.returncode == 0, out.stderr
    rows, errors = json.loads(out.stdout.splitlines()[-1])
    assert rows == [["open.conf", f"{root}/open.conf", "open\n"]]
    assert errors == [f"Skipping file {root}/secret.conf: Permission denied"]
