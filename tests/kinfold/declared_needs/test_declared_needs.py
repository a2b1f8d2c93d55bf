"""Kinfold.declared_needs from Python: the check of an installed fixture package and of its .deb,
with the real dpkg, ldd, objdump and apt-file over a local repository."""
import ast
import io
import os
import re
import subprocess
import textwrap
from pathlib import Path

import pytest

from conftest import HOSTILE, REPO, app_deb

PYTHON = "/usr/bin/python3"


def run_py(code, env, cwd=None):
    """Runs `code` in a fresh interpreter (libapt reads APT_CONFIG once per process)."""
    return subprocess.run([PYTHON, "-c", textwrap.dedent(code)], env=env, cwd=cwd,
                          capture_output=True, text=True)


def check(env, selection, save_path, cwd=None):
    code = f"""
        import json
        from Kinfold.declared_needs import main_for_collect
        class Log:
            def info(self, t): print("INFO", t)
            def error(self, t): print("ERROR", t)
        r = main_for_collect({selection!r}, {save_path!r}, Log())
        print("RESULT", json.dumps(r, ensure_ascii=False))
        """
    return run_py(code, env, cwd)


def test_module_import_prints_nothing_and_names_are_the_tables():
    r = run_py("""
        import Kinfold.declared_needs as d, Kinfold.needs_tables as t
        assert d.dbus_list_set is t.dbus_list_set and d.path_mapping is t.path_mapping
        assert type(d.PathStandardChecker).__name__ == 'type' and d.PathStandardChecker.__bases__ == (object,)
        assert d.get_deb_elf_depend.__doc__ == '\\n    获取并下载需要检测的deb包的Depends依赖，及包内elf文件的一级依赖且该依赖不在软件包内。\\n    '
        """, os.environ)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")


def test_installed_package_and_its_deb(install_debs, apt_repo, tmp_path):
    """Declared names, undeclared owners, the apt-file package of libghost.so.9, the report lines,
    and no hostile file name ever run by a shell."""
    install_debs(app_deb(tmp_path / "build"))
    deb = next((tmp_path / "debs").glob("waypost-fx-dc-app_*.deb"))
    work = tmp_path / "work dir"
    r = check(apt_repo, (0, "waypost-fx-dc-app"), str(work), cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    result = eval(lines[-1][len("RESULT "):].replace("null", "None"))
    deb_depends, missing, apt_file = result
    assert deb_depends == ["libc6", "foo", "qux"]
    assert missing == {"zlib1g": ["/lib/x86_64-linux-gnu/libz.so.1"]}
    assert apt_file == {"waypost-fx-dc-ghost": ["libghost.so.9"]}
    info = [l[5:] for l in lines if l.startswith("INFO ")]
    assert info == [" 软件包: waypost-fx-dc-app", " control 文件内依赖", " libc6", " foo", " qux",
                    " 包内文件的一级依赖 ", "zlib1g: ['/lib/x86_64-linux-gnu/libz.so.1']",
                    " 包内文件的缺失依赖对应包 ", "waypost-fx-dc-ghost: ['libghost.so.9']"]
    assert "检查包内/usr/bin/dcapp依赖..." in lines
    assert "检查包内/usr/lib/x86_64-linux-gnu/libdcown.so依赖..." in lines

    # The .deb, from a relative working folder: ldd still sees every file.
    r = check(apt_repo, (1, str(deb)), "rel", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    unpack = re.fullmatch(rf"Run dpkg-deb -R {re.escape(str(deb))} (rel/tmp\.\w{{6}}/)", lines[0]).group(1)
    assert f"检查包内{unpack}usr/bin/dcapp依赖..." in lines
    assert not any("链接库名失败" in l for l in lines), lines
    result = eval(lines[-1][len("RESULT "):])
    assert result[0] == ["libc6", "foo", "qux"]
    assert result[2] == {"waypost-fx-dc-ghost": ["libghost.so.9"]}
    assert not list(tmp_path.rglob("PWNED"))


@pytest.mark.parametrize("selection", [(2, "."), (0, "waypost-fx-dc-not-installed")])
def test_nothing_examined_is_not_reported_as_all_fine(selection, tmp_path):
    r = check(os.environ, selection, str(tmp_path / "w"), cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    out = r.stdout.splitlines()
    assert [l for l in out if l.startswith("INFO ")] == [
        f"INFO  软件包: {os.path.basename(selection[1])}", "INFO  control 文件内依赖", "INFO  无依赖"]
    assert len([l for l in out if l.startswith("ERROR ")]) == 1
    assert out[-1] == "RESULT [[], {}, {}]"


def test_working_folder_is_guarded(tmp_path, log):
    """Each call unpacks into a fresh private folder of its own; nothing that was in the working
    folder before is emptied, removed or followed."""
    import Kinfold.declared_needs as dn
    from Kinfold.declared_needs import main_for_collect
    with pytest.raises(ValueError):
        main_for_collect(-1, "/", log)
    with pytest.raises(ValueError):
        main_for_collect(-1, "", log)
    target = tmp_path / "precious"
    target.mkdir()
    (target / "keep").write_text("x")
    work = tmp_path / "w"
    work.mkdir()
    (work / "tmp").symlink_to(target)
    assert main_for_collect(-1, str(work), log) is None
    assert dn.unpack_folder is None and os.listdir(work) == ["tmp"]
    (work / "tmp").unlink()
    (work / "tmp").mkdir()
    (work / "tmp" / "old").write_text("x")
    (work / "tmp" / "link").symlink_to(target)
    assert main_for_collect((2, str(tmp_path / "nothing")), str(work), log) == ([], {}, {})
    unpack = Path(dn.unpack_folder)
    assert unpack.parent == work and re.fullmatch(r"tmp\.\w{6}", unpack.name)
    assert unpack.stat().st_mode & 0o777 == 0o700 and list(unpack.iterdir()) == []
    assert sorted(p.name for p in (work / "tmp").iterdir()) == ["link", "old"]
    assert (target / "keep").exists()


def test_apt_file_search_reads_the_first_line(apt_repo, tmp_path):
    code = """
        from Kinfold.declared_needs import apt_file_search
        print(repr(apt_file_search("libghost.so.9", [])))
        print(repr(apt_file_search("libghost.so.9", ["waypost-fx-dc-ghost"])))
        print(repr(apt_file_search("libwaypost-none.so", [])))
        print(repr(apt_file_search("-x$(touch PWNED)", [])))
        """
    r = run_py(code, apt_repo, cwd=tmp_path)
    assert r.stdout.splitlines() == [
        "'waypost-fx-dc-ghost'", "None",
        " 查询libwaypost-none.so对应包名失败,请检查apt-file状态或者手动核对", "'libwaypost-none.so'",
        " 查询-x$(touch PWNED)对应包名失败,请检查apt-file状态或者手动核对", "'-x$(touch PWNED)'"]
    assert not (tmp_path / "PWNED").exists()


def test_install_or_deb_func(apt_repo, tmp_path):
    (tmp_path / "pkgs.deb").mkdir()
    (tmp_path / "app.deb").write_text("x")
    code = """
        from Kinfold.declared_needs import install_or_deb_func as f
        for v in ["", "pkgs.deb", "app.deb", "gone_1.0_amd64.deb", "waypost-fx-dc-ghost", "no-such-pkg"]:
            print(repr(f(None, None, v)))
        """
    r = run_py(code, {**apt_repo, "TERM": "dumb"}, cwd=tmp_path)
    assert r.stdout.splitlines() == [
        "None", "(2, 'pkgs.deb')", "(1, 'app.deb')",
        "gone_1.0_amd64.deb 软件包不存在，请检查路径是否正确！", "-1",
        "(0, 'waypost-fx-dc-ghost')",
        "** no-such-pkg ** 未在系统中找到", "请输入 .deb 结尾的软件包或已安装的软件包", "-1"]


def test_odd_files_are_skipped_with_a_line(tmp_path, capsys):
    from Kinfold.declared_needs import extract_imports, get_deb_elf_depend, systemd_service_depend_check
    good = tmp_path / "good.py"
    good.write_text("def f():\n    import json\nimport os\nfrom . import x\n")
    old = tmp_path / "old.py"
    old.write_text("print 'hi'\n")
    assert extract_imports([str(old), str(good), str(good)]) == {str(good): ["os", ".x", "json"]}
    assert "old.py" in capsys.readouterr().out
    # The parser gives up with RecursionError or MemoryError: that file alone is skipped.
    deep = tmp_path / "deep.py"
    deep.write_text("import a\nX = " + "1+" * 100000 + "1\n")
    long = tmp_path / "long.py"
    long.write_text("import b\nX = " + "-" * 100000 + "1\n")
    assert extract_imports([str(deep), str(long), str(good)]) == {str(good): ["os", ".x", "json"]}
    reasons = []
    for f in (deep, long):
        with pytest.raises((RecursionError, MemoryError)) as e:
            ast.parse(f.read_text())
        reasons.append(f"{e.type.__name__}: {e.value}" if str(e.value) else e.type.__name__)
    assert capsys.readouterr().out.splitlines() == [f"跳过{deep}: {reasons[0]}",
                                                    f"跳过{long}: {reasons[1]}"]
    gone = "/lib/systemd/system/../../../.." + str(tmp_path) + "/gone.service"
    unit = tmp_path / "u.service"
    unit.write_text("Requires=a\n")
    listed = "/lib/systemd/system/../../../.." + str(unit)
    assert systemd_service_depend_check([gone, listed]) == {listed: ["a"]}
    assert "gone.service" in capsys.readouterr().out
    with pytest.raises(TypeError):
        get_deb_elf_depend("x", [])


def test_control_file_choice_and_architecture_lists(tmp_path):
    """dpkg-deb refuses [arch] in a binary package, so the control reader gets it by hand."""
    from Kinfold.declared_needs import get_control_file_info
    control = tmp_path / "control"
    control.write_text("Package: a\nDepends: a (>= 1.0), b | c, a, d [armhf], e [!amd64] | f\n\n"
                       "Package: b\nDepends: g\n")
    assert get_control_file_info(str(control), "Depends") == ["a", "b", "a", "f", "g"]
    (tmp_path / "control.in").write_text("Depends: x\n")
    (tmp_path / "control-in").mkdir()
    assert get_control_file_info(str(control), "Depends") == ["x"]
    with pytest.raises(SystemError):
        get_control_file_info(str(tmp_path / "none"), "Depends")


def test_file_name_that_is_not_utf8_is_skipped(install_debs, tmp_path):
    """A package file whose name is not UTF-8 is skipped with a line; the package is still checked,
    installed and as a .deb."""
    from fixtures.debs import Deb, Elf

    odd = os.fsdecode(b"/opt/waypost-fx-dc-odd/caf\xe9.so")
    install_debs(Deb("waypost-fx-dc-odd", files={odd: "x"},
                     elves={"/opt/waypost-fx-dc-odd/app": Elf()}))
    deb = next((tmp_path / "debs").glob("waypost-fx-dc-odd_*.deb"))
    for selection in [(0, "waypost-fx-dc-odd"), (1, str(deb))]:
        r = check(os.environ, selection, str(tmp_path / "w"), cwd=tmp_path)
        assert r.returncode == 0, (selection, r.stderr)
        assert any(l.startswith("跳过") and l.endswith("caf\\xe9.so: 文件名不是UTF-8")
                   for l in r.stdout.splitlines()), (selection, r.stdout)
        assert '"libc6"' in r.stdout.splitlines()[-1], (selection, r.stdout)  # the app was still judged


SAVE_PATHS = {
    # name: (mode, owner is nobody, a system-like tmp folder inside, refused)
    "system-like folder with its own tmp": (0o755, False, True, False),
    "sticky folder all may write": (0o1777, False, False, False),
    "folder others may write": (0o777, False, False, True),
    "another account's folder": (0o755, True, False, True),
}


@pytest.mark.parametrize("case", SAVE_PATHS)
def test_launcher_works_in_a_private_folder_of_its_own(apt_repo, tmp_path, case):
    """--save-path /var must not take the system's /var/tmp: the command unpacks into a private
    folder it creates and removes, and refuses a folder another account could change."""
    from fixtures.nobody import as_nobody, nobodys_dir, reachable_dir
    mode, nobodys, system_tmp, refused = SAVE_PATHS[case]
    deb = app_deb(tmp_path / "build", "waypost-fx-dc-save").build(tmp_path / "debs")
    with reachable_dir() as shared:
        save = Path(shared) / "save"
        if nobodys:
            nobodys_dir(save)
        else:
            save.mkdir()
        save.chmod(mode)
        if system_tmp:
            (save / "tmp").mkdir()
            (save / "tmp").chmod(0o1777)
            as_nobody("sh", "-c", f"echo mine > {save}/tmp/someones-file")
        before = sorted(os.listdir(save))
        r = subprocess.run(["/usr/bin/python3", str(REPO / "launcher" / "waypost-depcheck"),
                            "--package", str(deb), "--save-path", str(save)],
                           env={**apt_repo, "HOME": str(tmp_path / "home")}, capture_output=True,
                           text=True, cwd=tmp_path)
        assert sorted(os.listdir(save)) == before
        if refused:
            assert r.returncode == 1 and f"工作目录可被其他用户修改，拒绝使用: {save}" in r.stderr
            assert "Run dpkg-deb" not in r.stdout
        else:
            assert r.returncode == 0, r.stderr
            assert "mv /usr/bin/dcapp /opt/system/bin/dcapp" in r.stdout
        if system_tmp:
            assert (save / "tmp" / "someones-file").read_text() == "mine\n"
            assert (save / "tmp").stat().st_mode & 0o7777 == 0o1777


def path_without(tmp_path, *missing):
    """A PATH whose one folder holds every program of the system's folders but `missing`."""
    folder = tmp_path / "bin"
    folder.mkdir(exist_ok=True)
    for system in ("/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"):
        for entry in os.scandir(system):
            if entry.name not in missing and not (folder / entry.name).exists():
                (folder / entry.name).symlink_to(entry.path)
    return str(folder)


NT_PKG = "waypost-fx-vdnt-app"
NT_PROGRAM = "/opt/waypost-fx-vdnt/bin/app"


@pytest.mark.parametrize("missing, unexamined", [((), False), (("objdump",), True)])
def test_no_all_clear_when_no_elf_file_could_be_examined(install_debs, tmp_path, missing,
                                                         unexamined):
    """Without objdump no ELF file is examined: the report says so instead of "all declared"."""
    from fixtures.debs import Deb, Elf
    install_debs(Deb(NT_PKG, elves={NT_PROGRAM: Elf()}, control={"Depends": "libc6"}))
    r = check({**os.environ, "PATH": path_without(tmp_path, *missing)}, (0, NT_PKG),
              str(tmp_path / "w"), cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert f"检查包内{NT_PROGRAM}依赖..." in lines
    assert lines[-1] == 'RESULT [["libc6"], {}, {}]'
    clear = ["INFO 已写入control依赖", "INFO 无缺失或已写入control依赖"]
    errors = [l for l in lines if l.startswith("ERROR ")]
    if unexamined:
        assert not set(clear) & set(lines)
        assert errors == ["ERROR  包内1个ELF文件均未能检查(objdump或ldd无法运行或失败)，依赖未知"] * 2
    else:
        assert set(clear) <= set(lines) and errors == []


def test_missing_tools_fail_like_failing_commands(tmp_path):
    """With no tool on PATH every lookup gives a failing command's answer, none raises."""
    empty = tmp_path / "nothing"
    empty.mkdir()
    r = run_py("""
        from Kinfold.declared_needs import (apt_file_search, dpkg_S_file, get_deb_depend,
                                            get_elf_depends, get_objdump_res)
        print(repr(get_objdump_res("/bin/true")))
        print(repr(get_elf_depends("/bin/true", [])))
        print(repr(dpkg_S_file("/lib/x86_64-linux-gnu/libc.so.6", [])))
        print(repr(get_deb_depend("libc6")))
        print(repr(apt_file_search("libz.so.1", [])))
        """, {**os.environ, "PATH": str(empty)}, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "[]", "([], [])", "None", "[]",
        " 查询libz.so.1对应包名失败,请检查apt-file状态或者手动核对", "'libz.so.1'"]
