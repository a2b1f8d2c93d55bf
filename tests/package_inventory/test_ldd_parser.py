"""The collectors' ldd parser: the list it makes of ldd's output, the process-wide memo, and the
odd paths (blanks, shell characters, vanished folders) that must neither run anything nor end a
pass."""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from Waypost import package_inventory, probe_base
from fixtures.elves import build_link_tree, gcc


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("ldd") / "x"
    app = build_link_tree(root)
    return root, app


@pytest.fixture(autouse=True)
def fresh_memo():
    probe_base._ldd_res_cache.clear()
    yield
    probe_base._ldd_res_cache.clear()


def collector(log, deb_dict=None):
    return package_inventory.BaseDebInfo(None, log, deb_dict or {})


def test_direct_missing_and_indirect_libraries(tree, log):
    root, app = tree
    res = collector(log).parse_ldd_res(str(app))
    assert res == [f"{root}/lib/liba.so", "libmissing.so => not found",
                   "/lib/x86_64-linux-gnu/libc.so.6"]  # libb (indirect) and the loader left out


def test_missing_library_becomes_the_package_own_copy(tree, log):
    root, app = tree
    files = ["/elsewhere/libmissing.so.2", f"{root}/other/libmissing.so", f"{root}/third/libmissing.so"]
    res = collector(log, {"p": files, "q": []}).parse_ldd_res(str(app), "p")
    assert res[1] == f"{root}/other/libmissing.so"
    assert collector(log, {"p": files, "q": []}).parse_ldd_res(str(app), "q")[1] == \
        "libmissing.so => not found"
    with pytest.raises(KeyError):
        collector(log, {}).parse_ldd_res(str(app), "unknown")


@pytest.mark.parametrize("path,expected", [
    ("/sbin/ldconfig", []),            # "statically linked", status 0
    ("/etc/hostname", None),          # "not a dynamic executable", status 1
])
def test_static_and_non_elf(log, path, expected):
    if not os.path.exists(path):
        pytest.skip(f"{path} missing")
    assert collector(log).parse_ldd_res(path) == expected


def test_ls_has_no_vdso_or_loader(log):
    c = collector(log)
    needed = c.get_objdump_res("/bin/ls")
    res = c.parse_ldd_res("/bin/ls")
    assert [os.path.basename(p) for p in res] == needed
    assert all(p.startswith("/lib/x86_64-linux-gnu/") for p in res)


class Counting(package_inventory.BaseDebInfo):
    """Counts the DT_NEEDED queries: the parser asks one for every call that misses the memo."""
    asked = 0

    def get_objdump_res(self, path):
        Counting.asked += 1
        return super().get_objdump_res(path)


def test_memo_answers_once_per_file_and_package(tree, log):
    _, app = tree
    Counting.asked = 0
    c = Counting(None, log, {"p": [], "q": []})
    first = c.parse_ldd_res(str(app), "p")
    assert c.parse_ldd_res(str(app), "p") is first
    assert Counting(None, log, {}).parse_ldd_res(str(app), "p") is first
    assert Counting.asked == 1
    c.parse_ldd_res(str(app), "q")
    c.parse_ldd_res(str(app))
    assert Counting.asked == 3
    assert c.parse_ldd_res("/etc/hostname") is None
    assert c.parse_ldd_res("/etc/hostname") is None
    assert Counting.asked == 4
    assert probe_base._ldd_res_cache[("/etc/hostname", None)] is None
    assert package_inventory._ldd_res_cache is probe_base._ldd_res_cache


def test_comparer_parser_is_not_memoised(tree, log):
    """The comparers see the system as it is now, never the collectors' memo."""
    _, app = tree
    k = probe_base.BaseCompare(None, log, {"p": []})
    assert k.parse_ldd_res(str(app), "p") == collector(log, {"p": []}).parse_ldd_res(str(app), "p")
    probe_base._ldd_res_cache[(str(app), "p")] = ["stale"]
    assert k.parse_ldd_res(str(app), "p") != ["stale"]


def test_library_path_with_blanks_is_kept_whole(tmp_path, log):
    """A library under a folder with blanks is recorded with its whole path, not a fragment."""
    lib = tmp_path / "My App" / "lib"
    lib.mkdir(parents=True)
    (tmp_path / "l.c").write_text("int l(void){return 0;}\n")
    (tmp_path / "m.c").write_text("int l(void); int main(void){return l();}\n")
    gcc("-shared", "-fPIC", "-o", str(lib / "libsp.so"), str(tmp_path / "l.c"))
    app = tmp_path / "My App" / "app"
    gcc("-o", str(app), str(tmp_path / "m.c"), f"-L{lib}", "-lsp", f"-Wl,-rpath,{lib}")
    res = collector(log).parse_ldd_res(str(app))
    assert res[0] == f"{lib}/libsp.so"


def test_shell_characters_in_a_path_run_nothing(tmp_path, log, monkeypatch):
    """ldd gets the path as one argument: nothing in it reaches a shell."""
    odd = tmp_path / "$(touch pwned);x" / "a b'c"
    odd.mkdir(parents=True)
    exe = odd / "ls copy"
    shutil.copy("/bin/ls", exe)
    monkeypatch.chdir(tmp_path)
    res = collector(log).parse_ldd_res(str(exe))
    assert [os.path.basename(p) for p in res] == ["libselinux.so.1", "libc.so.6"]
    assert not (tmp_path / "pwned").exists()


def test_vanished_folder_is_logged_and_not_memoised(tmp_path, log):
    gone = str(tmp_path / "gone" / "app")
    c = collector(log)
    assert c.parse_ldd_res(gone) is None
    assert log.texts("error") and "gone" in log.texts("error")[0]
    assert (gone, None) not in probe_base._ldd_res_cache


def test_high_permission_map_is_one_shared_dictionary(log):
    class Other(package_inventory.BaseDebInfo):
        pass
    a, b = Other(None, log, {}), package_inventory.DebInfo(None, log, {})
    a.High_permission_file.setdefault("pkg", []).append("/x")
    try:
        assert b.High_permission_file["pkg"] == ["/x"]
        assert package_inventory.BaseDebInfo.High_permission_file is b.High_permission_file
    finally:
        package_inventory.BaseDebInfo.High_permission_file.clear()


def test_constructor_passes_everything_to_the_next_one(log):
    seen = {}

    class Mixin(probe_base.BaseCollect):
        def __init__(self, *args, **kwargs):
            seen["args"], seen["kwargs"] = args, kwargs
            super().__init__(*args, **kwargs)

    class C(package_inventory.BaseDebInfo, Mixin):
        pass

    c = C("db", log, deb_dict={"p": []}, deb_name={"p": "P"})
    assert seen == {"args": ("db", log), "kwargs": {"deb_dict": {"p": []}, "deb_name": {"p": "P"}}}
    assert c.deb_name == {"p": "P"}


def both_bases(log, deb_dict=None):
    """The collectors' memoised parser and the comparers' fresh one: one answer path."""
    return [collector(log, deb_dict), probe_base.BaseCompare(None, log, deb_dict or {})]


@pytest.mark.parametrize("damage", ["vanished file", "removed folder", "truncated ELF"])
def test_files_changed_after_collection_answer_none(tmp_path, log, damage):
    """After an upgrade the comparers ask about files that are gone or cut short: None, never an
    error, from both bases."""
    folder = tmp_path / "app"
    folder.mkdir()
    exe = folder / "ls"
    shutil.copy("/bin/ls", exe)
    if damage == "vanished file":
        exe.unlink()
    elif damage == "removed folder":
        shutil.rmtree(folder)
    else:
        exe.write_bytes(Path("/bin/ls").read_bytes()[:4000])
    for base in both_bases(log):
        assert base.parse_ldd_res(str(exe)) is None, (damage, type(base).__name__)


def zero_section_table(src, dst):
    """A copy of `src` without a section table: e_shoff, e_shnum and e_shstrndx zeroed. It still
    runs; only tools that read sections (objdump -p) lose its dynamic entries."""
    data = bytearray(Path(src).read_bytes())
    data[0x28:0x30] = bytes(8)  # e_shoff
    data[0x3c:0x40] = bytes(4)  # e_shnum, e_shstrndx
    dst.write_bytes(bytes(data))
    dst.chmod(0o755)
    return dst


def test_program_without_section_table_gets_the_loaders_answer(tmp_path, log):
    bare = zero_section_table("/bin/ls", tmp_path / "ls")
    assert subprocess.run([str(bare), "/"], capture_output=True).returncode == 0
    objdump = subprocess.run(["objdump", "-p", str(bare)], capture_output=True, text=True).stdout
    assert "NEEDED" not in objdump
    for base in both_bases(log):
        assert base.get_objdump_res(str(bare)) == []  # what objdump prints
        assert base.parse_ldd_res(str(bare)) == base.parse_ldd_res("/bin/ls") == [
            "/lib/x86_64-linux-gnu/libselinux.so.1", "/lib/x86_64-linux-gnu/libc.so.6"]
