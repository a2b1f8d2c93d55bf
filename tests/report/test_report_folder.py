"""BaseInfo's report folder beside a real second account: the folder its constructor checked is the
one every file goes to, whatever happens to its path afterwards, and a path that account could
redirect (its link on the way, a folder above that it owns or can write) is refused before anything
is made. Root's own ways there (a default-like path, a sticky /tmp) are taken."""
import os
import shutil
import stat
import tempfile
from pathlib import Path

import pytest
from openpyxl import load_workbook

from fixtures.accounts import second_account
from Waypost.report import BaseInfo

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="acts as root beside another account")

RESULT = {"s": [("A", "r", "d")]}
FILES = [".report.lock", "report", "report.html", "report.xlsx"]


@pytest.fixture(scope="module")
def user1():
    with second_account() as account:
        yield account


@pytest.fixture
def shared():
    """A folder under /tmp that the second account can reach (a test's own tmp_path is private),
    with a `secret` folder of root's that nothing may be written into."""
    folder = Path(tempfile.mkdtemp(prefix="waypost-fx-report-folder-"))
    os.chmod(folder, 0o755)
    (folder / "secret").mkdir(mode=0o700)
    yield folder
    shutil.rmtree(folder)


def names(path):
    return sorted(os.listdir(path))


@pytest.mark.parametrize("first, second", [("create_report", "create_excel_report"),
                                           ("create_excel_report", "create_report")])
def test_files_go_to_the_folder_that_was_checked(first, second, shared, user1):
    """After the constructor's check the folder above changes hands, and user1 moves the report
    folder away and puts a link to root's secret folder in its place: the next file still goes
    into the folder that was checked, nothing into the secret folder."""
    out = shared / "out"
    out.mkdir(mode=0o755)
    writer = BaseInfo(RESULT, str(out / "waypost"))
    getattr(writer, first)()
    os.chown(out, user1.uid, user1.gid)
    user1.run("mv", str(out / "waypost"), str(out / "moved"))
    user1.run("ln", "-s", str(shared / "secret"), str(out / "waypost"))
    getattr(writer, second)()
    assert names(shared / "secret") == []
    assert names(out / "moved") == FILES
    rows = list(load_workbook(out / "moved" / "report.xlsx").active.iter_rows(values_only=True))
    assert rows[1][:3] == ("A", "r", "d")
    # A writer made now meets the way as it is: refused.
    with pytest.raises(PermissionError, match=f"refused: {out}, on the way to"):
        BaseInfo(RESULT, str(out / "waypost"))


def link_of_user1s(shared, user1):
    user1.run("ln", "-s", str(shared / "secret"), str(shared / "sticky" / "reports"))
    return shared / "sticky" / "reports", "a link of another account's (uid {uid})"


def folder_of_user1s(shared, user1):
    user1.run("mkdir", str(shared / "sticky" / "reports"))
    return shared / "sticky" / "reports", "a folder of another account's (uid {uid})"


def folder_user1s_group_can_write(shared, user1):
    folder = shared / "reports"
    folder.mkdir()
    os.chown(folder, 0, user1.gid)
    os.chmod(folder, 0o775)
    return folder, "a folder others can write (mode 0775)"


def folder_all_can_write(shared, user1):
    folder = shared / "reports"
    folder.mkdir()
    os.chmod(folder, 0o777)
    return folder, "a folder others can write (mode 0777)"


@pytest.mark.parametrize("make", [link_of_user1s, folder_of_user1s, folder_user1s_group_can_write,
                                  folder_all_can_write], ids=lambda f: f.__name__)
def test_a_way_another_account_can_change_is_refused(make, shared, user1):
    """One sentence names the entry and why; no folder or file is made, there or behind it."""
    (shared / "sticky").mkdir()
    os.chmod(shared / "sticky", 0o1777)
    entry, says = make(shared, user1)
    before = names(entry)
    target = entry / "waypost" / "report"
    with pytest.raises(PermissionError) as info:
        BaseInfo(RESULT, str(target))
    assert info.value.filename == str(entry)
    assert info.value.strerror == \
        f"refused: {entry}, on the way to {target}, is {says.format(uid=user1.uid)}"
    assert names(entry) == before
    assert names(shared / "secret") == []


@pytest.mark.parametrize("way, missing", [("new/../theirs", "new"),
                                          ("x/nothere/../rep2", "x/nothere"),
                                          ("x/nothere/sub/../../rep2", "x/nothere")])
def test_a_missing_folder_before_dotdot_is_no_such_folder(way, missing, shared, user1):
    """".." is taken as the kernel takes it: a missing folder before it is no such folder, named
    in the error, and no folder is made, neither off the path nor where it leads."""
    (shared / "x").mkdir()
    (shared / "theirs").mkdir()
    os.chown(shared / "theirs", user1.uid, user1.gid)
    with pytest.raises(FileNotFoundError) as info:
        BaseInfo(RESULT, str(shared / way))
    assert info.value.filename == str(shared / missing)
    assert names(shared) == ["secret", "theirs", "x"]
    assert names(shared / "x") == names(shared / "theirs") == []


@pytest.mark.parametrize("where", ["var/opt/zarn/Waypost", "sticky/waypost"])
def test_ways_only_root_can_change_are_taken(where, shared):
    """Root's own folders (made here, 0755) and a sticky folder of root's, such as /tmp."""
    (shared / "sticky").mkdir()
    os.chmod(shared / "sticky", 0o1777)
    # A link of root's on the way is followed.
    os.symlink(shared, shared.parent / (shared.name + "-link"))
    try:
        folder = shared.parent / (shared.name + "-link") / where
        writer = BaseInfo(RESULT, str(folder))
        writer.create_report()
        writer.create_excel_report()
    finally:
        os.unlink(shared.parent / (shared.name + "-link"))
    assert names(shared / where) == FILES
    for made in Path(where).parents:
        if str(made) != "." and made != Path("sticky"):
            assert stat.S_IMODE((shared / made).stat().st_mode) == 0o755, made
    assert stat.S_IMODE((shared / where).stat().st_mode) == 0o755
