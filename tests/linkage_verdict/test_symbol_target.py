"""DiffSymCompare before the upgrade: the dependencies fetched from a real local file: repository
through the target-release collector's private APT state, unpacked with dpkg, and the symbols the
packages' files require looked up in the target release's libraries."""
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

import Waypost.linkage_verdict as lv
from fixtures.debs import Deb
from fixtures.debs import local_repository
from sym_fixtures import LIBDIR, LIBPKG, SONAME, app_deb, lib_deb, library

APP = "waypost-fx-sym-app"
ABSENT = "waypost-fx-sym-absent"


@pytest.fixture(autouse=True)
def fresh_symbol_findings():
    lv.DiffSymCompare.status.clear()
    yield
    lv.DiffSymCompare.status.clear()
    lv.DiffSymCompare.target_source = ""
    lv.BaseCompare.compare_flag = False


@pytest.fixture
def deb_cache():
    """The package cache as the target-release collector leaves it: there and empty."""
    cache = Path(lv.DiffSymCompare.deb_cache)
    shutil.rmtree(cache, ignore_errors=True)
    cache.mkdir(parents=True)
    yield cache
    shutil.rmtree(cache, ignore_errors=True)


@pytest.fixture(scope="module")
def repository():
    """A local repository offering version 2.0 of the library package, which exports fewer
    symbols than 1.0."""
    root = Path(tempfile.mkdtemp(prefix="waypost-sym-repo-"))
    source_list = local_repository(root, lib_deb("2.0", ["wpfx_a"], root / "build"))
    # APT fetches as its own unprivileged user wherever it can reach the lists folder.
    subprocess.run(["chmod", "-R", "a+rX", str(root)], check=True)
    yield source_list
    shutil.rmtree(root)


@pytest.mark.root
def test_target_release_mode_end_to_end(install_debs, database, log, repository, deb_cache,
                                        tmp_path, monkeypatch):
    """The collector runs first; the comparer then fetches 2.0 of the library, finds wpfx_b
    gone, and reports the dependency the target sources lack. A user's own package file in the
    working folder stays there, and a shell-shaped dependency name runs nothing."""
    from Waypost.package_inventory import NewOsDebDepend
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    (work / "mine.deb").write_text("the user's own package file")
    v1 = lib_deb("1.0", ["wpfx_a", "wpfx_b", "wpfx_c"], tmp_path)
    install_debs(v1, app_deb(APP, tmp_path, f"{LIBPKG} (>= 1.0), {ABSENT}"))
    deb_dict = {APP: [f"/opt/{APP}/bin/app"]}
    deb_name = {APP: "App"}
    monkeypatch.setattr(NewOsDebDepend, "target_source", str(repository))
    monkeypatch.setattr(NewOsDebDepend, "password", "", raising=False)
    NewOsDebDepend(database, log, deb_dict, deb_name).run()
    database.commit()
    database.insert("INSERT INTO NEWOSDEPENDINFO (deb_name, depend_name, version, relation) "
                    "VALUES (?,?,?,?)", (APP, "x;touch PWNED", "", ""))
    database.commit()
    [(lib_path,)] = database.select_all("SELECT path FROM NEWOSSYMINFO WHERE elf='%s'" % SONAME)

    lv.DiffSymCompare.target_source = str(repository)
    lv.BaseCompare.compare_flag = True
    c = lv.DiffSymCompare(database, log, deb_dict, deb_name)
    assert c.apt_conf.endswith(f"Dir::Cache={lv.DiffSymCompare.apt_cache}")
    log.records.clear()
    assert c.compare_info() is None

    assert not (work / "PWNED").exists() and not Path("PWNED").exists()
    assert (work / "mine.deb").exists() and not (deb_cache / "mine.deb").exists()
    assert [p.name for p in deb_cache.glob("*.deb")] == [f"{LIBPKG}_2.0_amd64.deb"]
    [tree] = (deb_cache / "deb").iterdir()
    assert (tree / LIBDIR.lstrip("/") / SONAME).is_file()
    status = lv.DiffSymCompare.status
    # libc6 owns the other library the app links; the local repository does not offer it.
    missing = [f"在目标源中未找到包：{APP} 的 {dep} 依赖" for dep in (ABSENT, "libc6", "x;touch PWNED")]
    assert sorted(status[:3]) == sorted((f"App ( {APP} )", "依赖库缺失", m) for m in missing)
    assert sorted(log.errors()) == sorted(missing)
    # On a merged /usr, ldd names the library under /lib while the package ships it under /usr.
    assert lib_path.startswith("/lib/")
    assert status[3:] == [(f"App ( {APP} )", "符号缺失，存在兼容风险", f"{tree}/{lib_path}")]
    lacking = [t for t in log.texts("info") if "缺少" in t]
    second = f"{tree}/{lib_path.removeprefix('/usr').lstrip('/')}"
    assert lacking == [f"['/opt/{APP}/bin/app']: {second} 缺少wpfx_b"]


@pytest.mark.root
def test_failed_download_is_a_finding(database, log, repository, deb_cache, tmp_path, monkeypatch):
    """The repository lists the package, but its file is gone: the dependency is not judged, and
    that is said as an error and a finding."""
    from Waypost.package_inventory import NewOsDebDepend
    broken = repository.parent / "broken"  # beside the repository: readable by APT's own user
    shutil.rmtree(broken, ignore_errors=True)
    shutil.copytree(repository.parent / "repo", broken / "repo")
    for deb in (broken / "repo").glob("*.deb"):
        deb.unlink()
    source_list = broken / "next.list"
    source_list.write_text(f"deb [trusted=yes] file:{broken / 'repo'} ./\n")
    monkeypatch.setattr(NewOsDebDepend, "target_source", str(source_list))
    monkeypatch.setattr(NewOsDebDepend, "password", "", raising=False)
    assert NewOsDebDepend(database, log, {}).apt_init()
    monkeypatch.chdir(tmp_path)
    lv.DiffSymCompare.target_source = str(source_list)
    c = lv.DiffSymCompare(database, log, {}, {"p": "P"})
    assert c.target_os_deb_version(LIBPKG) == "2.0"
    assert c.target_os_deb_version(deb="waypost-fx-sym-nothere") == ""
    log.records.clear()
    c.download_deb_depends({"p": [[(LIBPKG, "1.0", ">=")]]})
    [(label, problem, detail)] = lv.DiffSymCompare.status
    assert (label, problem) == ("P ( p )", "依赖库缺失")
    assert detail.startswith(f"下载 p 的依赖 {LIBPKG} 失败:") and len(detail) > len(f"下载 p 的依赖 {LIBPKG} 失败:")
    assert log.errors() == [detail]


def test_dependency_dictionary_and_uniqueness(database, log, monkeypatch):
    database.create_table("CREATE TABLE NEWOSDEPENDINFO (deb_name TEXT, depend_name TEXT, "
                          "version TEXT, relation TEXT)")
    rows = [("p", "d1", "1", ">="), ("p", "d2", "", ""), ("q", "d1", "1", ">="), ("q", "d1", "2", ">=")]
    database.insert_batch("INSERT INTO NEWOSDEPENDINFO VALUES (?,?,?,?)", rows)
    c = lv.DiffSymCompare(database, log, {}, {"p": "P", "q": "Q"})
    deps = c.get_deb_depends_dict()
    assert deps == {"p": [[("d1", "1", ">=")], [("d2", "", "")]], "q": [[("d1", "1", ">=")], [("d1", "2", ">=")]]}
    asked = []

    class Lookup(lv.DiffSymCompare):
        def target_os_deb_version(self, deb):
            asked.append(deb)
            return ""
    Lookup(database, log, {}, {"p": "P", "q": "Q"}).download_deb_depends(deps)
    # A shared entry is looked up and reported once, for the first package.
    assert asked == ["d1", "d2", "d1"]
    assert [(s[0], s[2]) for s in lv.DiffSymCompare.status] == [
        ("P ( p )", "在目标源中未找到包：p 的 d1 依赖"), ("P ( p )", "在目标源中未找到包：p 的 d2 依赖"),
        ("Q ( q )", "在目标源中未找到包：q 的 d1 依赖")]
    assert log.errors() == [s[2] for s in lv.DiffSymCompare.status]


def test_cache_moves_only_fetched_files_and_unpacks(database, log, tmp_path, monkeypatch):
    """A missing package cache is created; only what the comparer fetched moves; a file that is
    no package fails the unpack with dpkg's text."""
    cache = Path(lv.DiffSymCompare.deb_cache)
    shutil.rmtree(cache, ignore_errors=True)
    monkeypatch.chdir(tmp_path)
    pkg = Deb("waypost-fx-sym-tiny", files={f"{LIBDIR}/tiny.txt": "tiny\n"}).build(tmp_path)
    (tmp_path / ".hidden.deb").write_text("mine")
    c = lv.DiffSymCompare(database, log, {}, {})
    c._downloaded_debs = [str(pkg)]
    c.clean_current_path()
    assert sorted(p.name for p in cache.iterdir()) == [pkg.name]
    assert (tmp_path / ".hidden.deb").exists()
    c.unzip_deb()
    c.unzip_deb()  # the tree of the first unpack is no package
    [tree] = (cache / "deb").iterdir()
    assert (tree / LIBDIR.lstrip("/") / "tiny.txt").read_text() == "tiny\n"
    (cache / "notes.txt").write_text("not a package")
    with pytest.raises(Exception, match=r"^ERROR: 解压安装包notes.txt失败:dpkg-deb"):
        c.unzip_deb()
    shutil.rmtree(cache)


def deb_without_folder_entries(folder, name, files):
    """A package whose data lists only its files, no entries for the folders above them (as a
    crafted package may)."""
    work = folder / f"{name}.raw"
    (work / "control").mkdir(parents=True)
    (work / "control" / "control").write_text(
        f"Package: {name}\nVersion: 1.0\nArchitecture: all\nMaintainer: t <t@example.org>\n"
        "Description: t\n")
    members = []
    for path, text in files.items():
        (work / "data" / path.lstrip("/")).parent.mkdir(parents=True, exist_ok=True)
        (work / "data" / path.lstrip("/")).write_text(text)
        members.append("./" + path.lstrip("/"))
    subprocess.run(["tar", "-czf", "control.tar.gz", "-C", "control", "./control"], cwd=work, check=True)
    subprocess.run(["tar", "-czf", "data.tar.gz", "-C", "data", "--no-recursion", "./", *members],
                   cwd=work, check=True)
    (work / "debian-binary").write_text("2.0\n")
    deb = folder / f"{name}_1.0_all.deb"
    subprocess.run(["ar", "rc", str(deb), "debian-binary", "control.tar.gz", "data.tar.gz"], cwd=work,
                   check=True)
    return deb


def test_each_package_unpacks_into_a_private_tree_of_its_own(database, log, deb_cache, tmp_path):
    """One target-release package ships a link to a folder outside the cache, a later one a file
    below that link without a folder entry: the file lands in the later package's own tree, the
    link stays a link, and nothing is written outside the cache."""
    outside = tmp_path / "outside"
    outside.mkdir()
    link_pkg = Deb("waypost-fx-sym-link", symlinks={"/opt/wpfx": str(outside)}).build(tmp_path)
    below_pkg = deb_without_folder_entries(tmp_path, "waypost-fx-sym-below",
                                           {"/opt/wpfx/pwned": "written\n"})
    c = lv.DiffSymCompare(database, log, {}, {})
    shutil.copy(link_pkg, deb_cache)
    c.unzip_deb()
    shutil.copy(below_pkg, deb_cache)  # unpacked after the link's package, whatever the listing
    c.unzip_deb()
    assert list(outside.iterdir()) == []
    root = deb_cache / "deb"
    trees = {p.name.split("-", 1)[1]: p for p in root.iterdir()}
    assert sorted(trees) == sorted([link_pkg.name, below_pkg.name])
    assert {oct(p.stat().st_mode & 0o777) for p in [root, *trees.values()]} == {"0o700"}
    assert (trees[link_pkg.name] / "opt" / "wpfx").is_symlink()
    assert (trees[below_pkg.name] / "opt" / "wpfx" / "pwned").read_text() == "written\n"
    assert not (trees[below_pkg.name] / "opt" / "wpfx").is_symlink()


def test_the_package_unpacked_last_wins(database, log, deb_cache):
    """Two packages ship the library at the same path: the copy of the later one is judged."""
    root = deb_cache / "deb"
    for n, symbols in ((1, ["a", "b"]), (2, ["a"])):
        library(root / f"00000{n}-lib{n}.deb" / LIBDIR.lstrip("/") / "libfoo.so.1", symbols)
    newos_tables(database, [(f"{LIBDIR}/libfoo.so.1", "libfoo.so.1", "", "a\nb")],
                 [("p", "/opt/p/one", "b")])
    lv.DiffSymCompare(database, log, {}, {"p": "P"}).compare_newosinfo_sys_sym()
    assert lv.DiffSymCompare.status == [
        ("P ( p )", "符号缺失，存在兼容风险", f"{root}/000002-lib2.deb/{LIBDIR}/libfoo.so.1")]


@pytest.fixture
def tree(deb_cache):
    """One package's tree, as unzip_deb leaves it."""
    root = deb_cache / "deb" / "000001-fixture.deb"
    root.mkdir(parents=True)
    return root


def newos_tables(database, sym_rows, require_rows):
    database.create_table("CREATE TABLE NEWOSSYMINFO (path TEXT, elf TEXT, soname TEXT, provide TEXT)")
    database.create_table("CREATE TABLE NEWOSREQUIREINFO (debname TEXT, file TEXT, require TEXT)")
    database.insert_batch("INSERT INTO NEWOSSYMINFO VALUES (?,?,?,?)", sym_rows)
    database.insert_batch("INSERT INTO NEWOSREQUIREINFO VALUES (?,?,?)", require_rows)


@pytest.mark.parametrize("recorded, shipped", [
    (f"{LIBDIR}/libfoo.so.1", f"{LIBDIR}/libfoo.so.1"),              # first candidate
    (f"{LIBDIR}/libfoo.so.1", "/lib/x86_64-linux-gnu/libfoo.so.1"),  # second candidate
    ("/lib/x86_64-linux-gnu/libfoo.so.1", f"{LIBDIR}/libfoo.so.1"),  # merged /usr
])
def test_target_comparison_candidates(database, log, tree, recorded, shipped):
    library(tree / shipped.lstrip("/"), ["a"])
    newos_tables(database, [(recorded, "libfoo.so.1", "libfoo.so.1", "a\nb\nc\nunused")], [
        ("p", "/opt/p/one", "b\nc\n"), ("p", "/opt/p/two", "b"), ("q", "/opt/q/one", "b")])
    c = lv.DiffSymCompare(database, log, {}, {"p": "P", "q": "Q"})
    c.compare_newosinfo_sys_sym()
    detail = f"{tree}/{recorded}"
    assert lv.DiffSymCompare.status == [("P ( p )", "符号缺失，存在兼容风险", detail),
                                        ("Q ( q )", "符号缺失，存在兼容风险", detail)]
    second = f"{tree}/{recorded.removeprefix('/usr').lstrip('/')}"
    assert sorted(log.texts("info")) == sorted([
        f"{['/opt/p/one', '/opt/p/two', '/opt/q/one']}: {second} 缺少b",
        f"{['/opt/p/one']}: {second} 缺少c"])


def test_absolute_link_in_tree_stays_in_tree(database, log, tree):
    """A link to an absolute path inside the unpacked package reaches the tree's file, not the
    host's."""
    host_lib = "/lib/x86_64-linux-gnu/libz.so.1"
    real = os.path.realpath(host_lib)
    library(tree / real.lstrip("/"), ["only_this"])
    link = tree / LIBDIR.lstrip("/") / "libz.so.1"
    link.parent.mkdir(parents=True, exist_ok=True)
    if not link.is_symlink():
        link.symlink_to(real)
    newos_tables(database, [(f"{LIBDIR}/libz.so.1", "libz.so.1", "",
                             lv.DiffSymCompare(database, log, {}, {}).get_nm_provide_res(host_lib))],
                 [("p", "/opt/p/z", "zlibVersion")])
    lv.DiffSymCompare(database, log, {}, {"p": "P"}).compare_newosinfo_sys_sym()
    assert [s[0] for s in lv.DiffSymCompare.status] == ["P ( p )"]


def test_library_nowhere_in_tree_is_passed_over(database, log, tree):
    newos_tables(database, [(f"{LIBDIR}/libnone.so", "libnone.so", "", "x")], [("p", "/opt/p/a", "x")])
    lv.DiffSymCompare(database, log, {}, {"p": "P"}).compare_newosinfo_sys_sym()
    assert lv.DiffSymCompare.status == [] and log.records == []
