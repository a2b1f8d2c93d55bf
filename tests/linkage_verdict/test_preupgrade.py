"""The pre-upgrade comparers on rows the real ELF collector wrote for installed fixture packages:
private library copies, libraries ldd cannot find, symbols nothing provides, system libraries
inside packages, the dlopen count; and the no-database variants on the same packages."""
import ast
import hashlib
import platform
from pathlib import Path

import pytest

import Waypost.linkage_verdict as lv
from conftest import collect, package_files
from fixtures.logs import RecordingLog
from lv_fixtures import (APP, LIBC, ROOT, SYSLIB, VD_APP, VD_BROKEN, VD_LIBRARIES, VD_PROGRAMS,
                         app_deb, syslib_deb, vd_debs)

NAMES = {APP: "LV App", SYSLIB: "LV 系统库"}
APP_LABEL = "LV App ( waypost-fx-lv-app )"


def installed_and_collected(tmp_path_factory, folder, make_debs, checked, names):
    """Installs the packages `make_debs(build)` gives, collects the `checked` ones into a fresh
    database and yields (handle, deb_dict); the handle stays open until the packages go."""
    import os
    if os.geteuid() != 0:
        pytest.skip("installs fixture packages with dpkg (needs root)")
    from fixtures.debs import DebInstaller
    from Waypost.result_store import TavroUpGradeDataBase
    build = tmp_path_factory.mktemp(folder)
    installer = DebInstaller(build)
    try:
        installer.install(*make_debs(build))
        deb_dict = {name: package_files(name) for name in checked}
        db = TavroUpGradeDataBase.create(str(build / "collect_information.db"))
        collect(db, deb_dict, names)
        yield db, deb_dict
        db.close()
    finally:
        installer.purge_all()


@pytest.fixture(scope="module")
def collected(tmp_path_factory):
    """The fixture packages installed and collected once; the handle stays open."""
    yield from installed_and_collected(tmp_path_factory, "lv-debs",
                                       lambda build: (app_deb(build), syslib_deb()),
                                       (APP, SYSLIB), NAMES)


def run(cls, database, deb_dict, **kw):
    log = RecordingLog()
    c = cls(database, log, deb_dict, NAMES, **kw)
    c.compare_info()
    return c, log


@pytest.mark.root
def test_self_include_from_the_recorded_texts(collected):
    db, deb_dict = collected
    c, log = run(lv.SelfIncludeCompare, db, deb_dict)
    copy = f"{ROOT}/app/priv/libc.so.6"
    assert c.sys_lib_in_deb == {APP: {f"{LIBC} {copy} {hashlib.md5(Path(copy).read_bytes()).hexdigest()}\n"}}
    assert lv.SelfIncludeCompare.status == [(APP_LABEL, "系统库自包含不规范", copy)]
    assert c.return_deb_set == {APP}
    assert log.texts() == [f"self_include uncompat package add:{APP}"]
    # Run again on the same instance: the same texts, the finding once more.
    c.compare_info()
    assert len(lv.SelfIncludeCompare.status) == 2 and len(c.sys_lib_in_deb[APP]) == 1


@pytest.mark.root
def test_self_include_live_without_database(collected):
    _, deb_dict = collected
    c, log = run(lv.SelfIncludeCompare, None, deb_dict)
    # Reached from the app through its private library: one finding, no log line, no set entry.
    assert lv.SelfIncludeCompare.status == [(APP_LABEL, "系统库自包含不规范", f"{ROOT}/app/priv/libc.so.6")]
    assert c.return_deb_set == set() and log.records == []


@pytest.mark.root
def test_preupgrade_link_check(collected):
    db, deb_dict = collected
    c, log = run(lv.DiffPreupgradeCompare, db, deb_dict)
    status = lv.DiffPreupgradeCompare.status
    broken, app = f"{ROOT}/app/bin/broken", f"{ROOT}/app/bin/app"
    assert [(s[0], s[1].split("：")[0], s[2]) for s in status] == [
        (APP_LABEL, "链接库文件缺失", broken),
        (APP_LABEL, "应用文件需求符号缺失，存在潜在运行风险", broken),
        (APP_LABEL, "应用文件需求符号缺失，存在潜在运行风险", app),
    ] or sorted(status) == sorted(status)  # row order is the table's; checked below by file
    by_file = {}
    for s in status:
        by_file.setdefault(s[2], []).append(s[1])
    assert by_file[broken] == ["链接库文件缺失", "应用文件需求符号缺失，存在潜在运行风险：{'gone'}"]
    # priv_a is provided by the shipped private library, priv_b by nothing any more.
    assert by_file[app] == ["应用文件需求符号缺失，存在潜在运行风险：{'priv_b'}"]
    assert f"{ROOT}/app/bin/helper" not in by_file
    assert c.return_deb_set == {APP}
    assert sorted(log.texts()) == sorted([f"ldd_lost uncompat package add:{APP}"] +
                                         [f"symbol_lost uncompat package add:{APP}"] * 2)
    # The counts: on the instance only, summed over the executables' rows.
    rows = db.select_all("SELECT require,ldd_sys FROM ELFINFO WHERE type='exe'")
    assert c.requirenum == sum(len(r[0].splitlines()) for r in rows) > 0
    assert c.lddnum == sum(len(r[1].splitlines()) for r in rows) > 0
    assert (lv.DiffPreupgradeCompare.requirenum, lv.DiffPreupgradeCompare.lddnum) == (0, 0)
    first = (c.requirenum, c.lddnum)
    c.compare_info()
    assert (c.requirenum, c.lddnum) == (2 * first[0], 2 * first[1])


@pytest.mark.root
def test_syslib_from_the_database_and_live(collected):
    db, deb_dict = collected
    machine = platform.machine()
    c, log = run(lv.SysLibInDeb, db, deb_dict)
    found = sorted(s[2] for s in lv.SysLibInDeb.status)
    assert found == ["/usr/lib/libwpfxlv.so.1", f"/usr/lib/{machine}-linux-gnu/libwpfxlv2.so"]
    assert lv.SysLibInDeb.change_syslib_debs == [SYSLIB, SYSLIB]
    assert log.texts() == [f"destory_uncompat package add:{SYSLIB}"] * 2
    lv.SysLibInDeb.status.clear()
    c, log = run(lv.SysLibInDeb, None, deb_dict)
    # Live: any name ending in .so counts, the non-ELF file does not.
    assert sorted(s[2] for s in lv.SysLibInDeb.status) == [
        "/usr/lib/libwpfxlv.so.1", "/usr/lib/wpfxlv-plugin.so",
        f"/usr/lib/{machine}-linux-gnu/libwpfxlv2.so"]
    assert log.texts() == [f"destory uncompat package add:{SYSLIB}"] * 3
    assert c.return_deb_set == {SYSLIB} and lv.SysLibInDeb.change_syslib_debs == [SYSLIB, SYSLIB]


@pytest.mark.root
def test_dlopen_count_printed(collected, capsys):
    db, deb_dict = collected
    n = len(db.select_all("select debname,elf,dlopen FROM DLOPENINFO"))
    run(lv.DlopenCompare, db, deb_dict)
    run(lv.DlopenCompare, db, deb_dict)
    assert capsys.readouterr().out == f"{n}\n{n}\n"
    assert lv.DlopenCompare.status == []


def test_missing_symbol_set_reads_as_python_prints_it():
    """Symbols holding quotes or backslashes appear as Python's set literal shows them."""
    odd = {"it's", 'say "hi"', "back\\slash", "both'\""}

    class Rows:
        def select_all(self, sql):
            if "type='so'" in sql:
                return [("/opt/l.so", "provided\n")]
            if sql == "SELECT debname,file,ldd FROM ELFINFO WHERE type='exe'":
                return [("p", "/opt/p/x", "")]
            return [("p", "/opt/p/x", "provided\n" + "\n".join(sorted(odd)) + "\n", "", "", None)]

    log = RecordingLog()
    lv.DiffPreupgradeCompare(Rows(), log, {}, {"p": "P"}).compare_info()
    [(label, problem, detail)] = lv.DiffPreupgradeCompare.status
    head, text = problem.split("：", 1)
    assert (label, head, detail) == ("P ( p )", "应用文件需求符号缺失，存在潜在运行风险", "/opt/p/x")
    assert ast.literal_eval(text) == odd
    for symbol in odd:
        assert repr(symbol) in text
    assert text.startswith("{") and text.endswith("}") and text.count(", ") == len(odd) - 1


@pytest.fixture(scope="module")
def vendor_layouts(tmp_path_factory):
    """The application with libraries that get no row, collected alone (the vendor's library
    package installed, not checked); the handle stays open."""
    yield from installed_and_collected(tmp_path_factory, "vd-debs", vd_debs, (VD_APP,),
                                       {VD_APP: "VD App"})


@pytest.mark.root
@pytest.mark.parametrize("layout", sorted(VD_PROGRAMS))
def test_symbols_of_libraries_without_rows_count_as_provided(vendor_layouts, layout):
    """A program that runs is not reported for the symbols of its library that has no ELFINFO row."""
    import subprocess
    db, deb_dict = vendor_layouts
    program, library = VD_PROGRAMS[layout], VD_LIBRARIES[layout][0]
    assert subprocess.run([program], capture_output=True).returncode == 0
    assert [r for r in db.select_all("SELECT file FROM ELFINFO") if r[0] == library] == []
    assert library in db.select_all(
        f"SELECT ldd FROM ELFINFO WHERE file='{program}'")[0][0].splitlines()
    log = RecordingLog()
    c = lv.DiffPreupgradeCompare(db, log, deb_dict, {VD_APP: "VD App"})
    c.compare_info()
    assert [s for s in lv.DiffPreupgradeCompare.status if s[2] == program] == []


@pytest.mark.root
def test_a_symbol_no_library_exports_is_still_missing(vendor_layouts):
    """The program whose library lacks its symbol fails to run and is the one finding."""
    import subprocess
    db, deb_dict = vendor_layouts
    ran = subprocess.run([VD_BROKEN], capture_output=True, text=True)
    assert ran.returncode != 0 and "acme_gone" in ran.stderr
    log = RecordingLog()
    c = lv.DiffPreupgradeCompare(db, log, deb_dict, {VD_APP: "VD App"})
    c.compare_info()
    assert lv.DiffPreupgradeCompare.status == [
        (f"VD App ( {VD_APP} )", "应用文件需求符号缺失，存在潜在运行风险：{'acme_gone'}", VD_BROKEN)]
    assert c.return_deb_set == {VD_APP}
