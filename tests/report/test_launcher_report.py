"""The main job ends in the report: the launcher's report input from the comparers' findings, a
real check of installed fixture applications (one of them hostile), and the pages it writes as
headless Chromium shows them."""
import importlib.machinery
import os
import socket
import subprocess
import types
from pathlib import Path

import pytest

from fixtures.debs import Deb, DebInstaller, Elf, desktop_entry
from report_fixtures import COUNT, HEADER, page_grouping
import browser

ROOT = Path(__file__).resolve().parents[2]
LAUNCHER = ROOT / "launcher" / "waypost-check"
PYTHON = "/usr/bin/python3"

EVIL = "waypost-fx-rep-evil"
PLAIN = "waypost-fx-rep-plain"
# The roster keeps what follows the last "=" of a Name line, so the name's markup does without one.
EVIL_NAME = "<script>history.replaceState(null, '', '#pwned')</script><b>'&amp;\"</b>"
EVIL_FILE = f"/usr/share/{EVIL}/it's \"odd\" & <img src=x onerror=window.__pwned=1> &quot;.txt"

no_browser = browser.available()
needs_browser = pytest.mark.skipif(no_browser is not None, reason=no_browser or "")


def load_launcher():
    module = types.ModuleType("waypost_check")
    module.__file__ = str(LAUNCHER)
    importlib.machinery.SourceFileLoader("waypost_check", str(LAUNCHER)).exec_module(module)
    return module


def comparer(name, findings, bases=(), **attrs):
    """A comparer class as the launcher sees one: its findings in the class-level `status`."""
    return type(name, bases, {"status": list(findings), **attrs})


def test_report_input_from_the_comparers_that_ran():
    launcher = load_launcher()
    SelfInclude = comparer("SelfIncludeCompare", [("A ( a )", "r1", "d1"), ("B ( b )", "r2", "d2")])
    Preupgrade = comparer("DiffPreupgradeCompare", [("A ( a )", "r3", "d3")], requirenum=12, lddnum=34)
    Sub = comparer("MyPreupgrade", [], bases=(Preupgrade,))
    Empty = comparer("DlopenCompare", [])
    ran = [SelfInclude(), Preupgrade(), Empty(), SelfInclude()]
    assert launcher.report_input(ran) == {
        "SelfIncludeCompare": [("A ( a )", "r1", "d1"), ("B ( b )", "r2", "d2")],
        "DiffPreupgradeCompare": [("A ( a )", "r3", "d3")],
        "DiffPreupgradeCompare counts": [(socket.gethostname(), COUNT, "12 34")],
        "DlopenCompare": [],
    }
    assert launcher.report_input([]) == {}
    sub = Sub()
    sub.requirenum, sub.lddnum = 7, 8  # the instance's counters
    assert launcher.report_input([sub])["MyPreupgrade counts"] == [(socket.gethostname(), COUNT, "7 8")]


def test_write_report_prints_where_the_files_went(tmp_path, capsys):
    launcher = load_launcher()
    Preupgrade = comparer("DiffPreupgradeCompare", [("A ( a )", "r", "d")], requirenum=3, lddnum=4)
    launcher.write_report(str(tmp_path / "rep"), [Preupgrade()])
    launcher.print_report_paths(str(tmp_path / "rep"))
    assert capsys.readouterr().out.splitlines() == [
        f"report: {tmp_path}/rep/report.html", f"spreadsheet: {tmp_path}/rep/report.xlsx"]
    assert page_grouping((tmp_path / "rep" / "report.html").read_text()) == [
        ("A ( a )", {"r": "d"}), (socket.gethostname(), {COUNT: "3 4"})]
    from openpyxl import load_workbook
    rows = list(load_workbook(tmp_path / "rep" / "report.xlsx").active.iter_rows(values_only=True))
    assert rows == [HEADER, (socket.gethostname(), COUNT, None, "3", "4"), ("A ( a )", "r", "d", None, None)]


def fixture_apps():
    return [
        Deb(EVIL, files={f"/usr/share/applications/{EVIL}.desktop": desktop_entry(EVIL_NAME, EVIL),
                         EVIL_FILE: "x\n"},
            elves={f"/usr/bin/{EVIL}": Elf()}),
        Deb(PLAIN, files={f"/usr/share/applications/{PLAIN}.desktop": desktop_entry("Plain", PLAIN, zh_name="普通应用")},
            elves={f"/usr/bin/{PLAIN}": Elf()}),
    ]


@pytest.fixture(scope="module")
def rep_apps(tmp_path_factory):
    if os.geteuid() != 0:
        pytest.skip("installs fixture packages with dpkg (needs root)")
    installer = DebInstaller(tmp_path_factory.mktemp("rep-debs"))
    try:
        installer.install(*fixture_apps())
        yield
    finally:
        installer.purge_all()


def run_check(tmp_path, report_dir):
    env = {k: v for k, v in os.environ.items() if k != "DBUS_SESSION_BUS_ADDRESS"}
    env["HOME"] = str(tmp_path / "home")
    (tmp_path / "home").mkdir(exist_ok=True)
    proc = subprocess.run([PYTHON, str(LAUNCHER), "--no-third-party", "--package", EVIL, "--package", PLAIN,
                           "--report-dir", str(report_dir)],
                          capture_output=True, text=True, env=env, cwd=tmp_path, timeout=600)
    assert proc.returncode in (0, 1), proc.stdout + proc.stderr  # nothing found, or findings
    return proc.stdout


def check_in_browser(page, expected):
    """The page in Chromium: one row per application with its name, every details cell showing its
    first risk's details, each further option showing its own, no console error, and no element
    that the findings could have made."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select

    with browser.chromium() as driver:
        driver.get(Path(page).as_uri())
        rows = driver.find_elements(By.CSS_SELECTOR, "tr")[1:]
        assert len(rows) == len(expected)
        for i, (row, (app, risks)) in enumerate(zip(rows, expected)):
            cells = row.find_elements(By.TAG_NAME, "td")
            assert driver.execute_script("return arguments[0].innerText", cells[0]) == app
            details = driver.find_element(By.ID, f"details-{i}")
            shown = lambda: driver.execute_script("return arguments[0].innerText", details)  # noqa: E731
            texts = list(risks.values())
            assert shown() == texts[0]
            select = Select(driver.find_element(By.ID, f"select-{i}"))
            assert [o.get_attribute("value") for o in select.options] == list(risks)
            for k in range(len(texts) - 1, -1, -1):
                select.select_by_index(k)
                assert shown() == texts[k]
        errors = [e for e in driver.get_log("browser") if e["level"] in ("SEVERE", "ERROR")]
        assert errors == []
        assert driver.execute_script("return [window.__pwned, location.hash]") == [None, ""]
        tags = set(driver.execute_script(
            "return Array.from(document.querySelectorAll('*'), e => e.tagName.toLowerCase())"))
        assert tags <= {"html", "head", "meta", "title", "style", "script", "body", "div", "h1", "table",
                        "tbody", "tr", "th", "td", "select", "option", "br"}
        assert driver.execute_script("return document.scripts.length") == 1


@needs_browser
def test_check_ends_in_the_report(rep_apps, tmp_path):
    """The launcher's real check on the fixture applications ends in the report files, and prints
    their paths last; the page reads in Chromium as its own markup says."""
    report_dir = tmp_path / "report dir"
    out = run_check(tmp_path, report_dir).splitlines()
    assert out[-2:] == [f"report: {report_dir}/report.html", f"spreadsheet: {report_dir}/report.xlsx"]
    page = (report_dir / "report.html").read_text(encoding="utf-8")
    assert (report_dir / "report").read_text(encoding="utf-8") in page
    from openpyxl import load_workbook
    rows = list(load_workbook(report_dir / "report.xlsx").active.iter_rows(values_only=True))
    assert rows[0] == HEADER
    expected = page_grouping(page)
    # The pre-upgrade ldd comparer's counts stand on the page under the host name but fill only the
    # count columns of the spreadsheet.
    counted = [a for a, d in expected if all("二进制检查数量" in t for t in d)]
    assert [r[0] for r in rows[1:] if r[2] is None] == counted
    assert [a for a, _ in expected if a not in counted] == \
        list(dict.fromkeys(r[0] for r in rows[1:] if r[2] is not None))
    check_in_browser(report_dir / "report.html", expected)


@needs_browser
def test_hostile_application_in_the_browser(rep_apps, tmp_path):
    """Findings named after a hostile application (its desktop Name and file names hold markup,
    quotes and entities) show as text: nothing of them runs or becomes an element."""
    from Waypost.package_roster import ZarnDeb
    from fixtures.logs import RecordingLog

    saved = list(ZarnDeb.custom_list)
    ZarnDeb.custom_list[:] = [EVIL, PLAIN]
    try:
        roster = ZarnDeb(RecordingLog(), False)
    finally:
        ZarnDeb.custom_list[:] = saved
    label = {p: "{} ( {} )".format(roster.deb_name[p], p) for p in (EVIL, PLAIN)}
    assert EVIL_NAME in label[EVIL] and EVIL_FILE in roster.deb_dict[EVIL]
    SelfInclude = comparer("SelfIncludeCompare", [
        (label[EVIL], "库文件自包含 <i>'x'</i>", "\n".join(roster.deb_dict[EVIL])),
        (label[PLAIN], "依赖库缺失", "libfoo.so.1 => not found\n第二行 \"引号\" \\ 反斜杠"),
    ])
    Preupgrade = comparer("DiffPreupgradeCompare", [
        (label[EVIL], "符号缺失 &quot;", "{'sym\"a', 'b'}"),
        (label[EVIL], "库文件自包含 <i>'x'</i>", EVIL_FILE),
    ], requirenum=5, lddnum=9)
    load_launcher().write_report(str(tmp_path), [SelfInclude(), Preupgrade()])
    expected = [
        (label[EVIL], {"库文件自包含 <i>'x'</i>": "\n".join(roster.deb_dict[EVIL] + [EVIL_FILE]),
                       "符号缺失 &quot;": "{'sym\"a', 'b'}"}),
        (label[PLAIN], {"依赖库缺失": "libfoo.so.1 => not found\n第二行 \"引号\" \\ 反斜杠"}),
        (socket.gethostname(), {COUNT: "5 9"}),
    ]
    assert page_grouping((tmp_path / "report.html").read_text(encoding="utf-8")) == expected
    check_in_browser(tmp_path / "report.html", expected)
