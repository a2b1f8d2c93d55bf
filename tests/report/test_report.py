"""Waypost.report: the page and rows file written from findings (exact markup, grouping, JSON
details, escaping), the failure model (nothing written on bad input, nothing half-written on a
failed write), and the module's load-time imports."""
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import Waypost.report as report
from Waypost.report import BaseInfo

from report_fixtures import COUNT, page_grouping, read_page

PYTHON = "/usr/bin/python3"
BUILD_PYTHON = Path(report.__file__).resolve().parent.parent


def row(i, app, options, details_value):
    """The row markup of one application, piece by piece."""
    nl = "\n"
    return "".join([
        nl + " " * 16 + "<tr>" + nl + " " * 20 + "<td>", app,
        "</td>" + nl + " " * 20 + "<td>" + nl + " " * 24 + "<select id='select-", str(i),
        "' data-app-index='", str(i), "' onchange=" + '"' + "updateDetails(", str(i),
        ")" + '"' + ">" + nl + " " * 28, options,
        nl + " " * 24 + "</select>" + nl + " " * 20 + "</td>" + nl + " " * 20
        + "<td class='details' id='details-", str(i), "' data-details='", details_value,
        "'></td>" + nl + " " * 16 + "</tr>" + nl + " " * 12,
    ])


def details_value(obj):
    return (json.dumps(obj, ensure_ascii=False)
            .replace("&", "&amp;").replace('"', "&quot;").replace("'", "&#39;"))


def write(result, folder):
    BaseInfo(result, str(folder)).create_report()
    return (folder / "report").read_text(encoding="utf-8"), (folder / "report.html").read_text(encoding="utf-8")


def test_module_namespace():
    from openpyxl import Workbook, load_workbook
    from Waypost.journal import Log
    from Waypost.result_store import TavroUpGradeDataBase
    from Waypost.run_settings import ZarnConf
    assert report.os is os
    assert (report.Workbook, report.load_workbook) == (Workbook, load_workbook)
    assert (report.ZarnConf, report.TavroUpGradeDataBase, report.Log) == (ZarnConf, TavroUpGradeDataBase, Log)
    assert BaseInfo.__bases__ == (object,)


@pytest.mark.parametrize("missing", ["run_settings", "result_store", "journal"])
def test_loading_fails_without_a_sibling(tmp_path, missing):
    """The three relative imports happen at load time, though the writer uses none of them."""
    package = tmp_path / "Waypost"
    package.mkdir()
    for so in (BUILD_PYTHON / "Waypost").iterdir():
        if not so.name.startswith(missing + "."):
            (package / so.name).symlink_to(so)
    proc = subprocess.run([PYTHON, "-c", "import Waypost.report"], capture_output=True, text=True,
                          env={**os.environ, "PYTHONPATH": str(tmp_path), "HOME": str(tmp_path)})
    assert proc.returncode != 0
    assert f"No module named 'Waypost.{missing}'" in proc.stderr


def test_constructor_makes_the_directory_and_keeps_its_arguments(tmp_path):
    result = {"s": [("A", "R", "d")]}
    writer = BaseInfo(path=str(tmp_path / "a" / "b"), result=result)
    assert writer.result is result and writer.report_path == str(tmp_path / "a" / "b")
    assert (tmp_path / "a" / "b").is_dir()
    (tmp_path / "plain").write_text("x")
    BaseInfo({}, str(tmp_path / "plain"))  # an existing entry is left alone
    assert (tmp_path / "plain").read_text() == "x"


def test_constructor_error_propagates(tmp_path):
    (tmp_path / "file").write_text("x")
    with pytest.raises(NotADirectoryError):
        BaseInfo({}, str(tmp_path / "file" / "sub"))


def test_exact_markup_for_plain_texts(tmp_path):
    result = {"ldd": [("App ( app )", "R", "x\ny\"z\\"), ("App ( app )", "风险二", "细节")],
              "sym": [("应用 ( b )", "R", "one")]}
    rows, page = write(result, tmp_path)
    expected = (
        row(0, "App ( app )", "<option value='R'>R</option><option value='风险二'>风险二</option>",
            "{&quot;R&quot;: &quot;x\\ny\\&quot;z\\\\&quot;, &quot;风险二&quot;: &quot;细节&quot;}")
        + row(1, "应用 ( b )", "<option value='R'>R</option>", "{&quot;R&quot;: &quot;one&quot;}"))
    assert rows == expected
    assert page == BaseInfo.html.replace("{table_rows}", expected)
    assert (tmp_path / "report").read_bytes() == expected.encode("utf-8")


def test_template_shape():
    html = BaseInfo.html
    assert html.startswith("\n    <!DOCTYPE html>\n    <html lang=\"zh\">\n    <head>\n")
    assert html.endswith("\n    </html>\n    ")
    assert html.count("{table_rows}") == 1
    assert "\n                {table_rows}\n            </table>" in html
    for text in ('<meta charset="UTF-8">', "<title>应用兼容性风险报告</title>",
                 "<h1>本次升级后存在兼容风险的应用</h1>", "<th>应用名称</th>", "<th>兼容风险</th>",
                 "<th>风险详情</th>", 'content: "\\00a0";', "window.onload = showDefaultDetails;",
                 "white-space: pre-wrap;"):
        assert text in html
    lines = html.split("\n")[1:-1]
    assert all(line == "" or (len(line) - len(line.lstrip(" "))) % 4 == 0 for line in lines)
    assert all(line.strip() or line == "" for line in lines)


@pytest.mark.parametrize("result, expected", [
    pytest.param({"a": [("A", "r1", "x")], "b": [("B", "r", "y"), ("A", "r2", "z")]},
                 [("A", {"r1": "x", "r2": "z"}), ("B", {"r": "y"})], id="same-app-two-sections"),
    pytest.param({"a": [("A", "r", "same"), ("A", "r", "same")]},
                 [("A", {"r": "same\nsame"})], id="repeated-details-kept"),
    pytest.param({"a": [("A", "r3", "1"), ("A", "r1", "2"), ("A", "r2", "3"), ("A", "r1", "4")]},
                 [("A", {"r3": "1", "r1": "2\n4", "r2": "3"})], id="three-risk-types-first-seen"),
    pytest.param({"a": None, "b": [], "c": (t for t in [("A", "r", "g")]), "d": [["B", "r", "l"]]},
                 [("A", {"r": "g"}), ("B", {"r": "l"})], id="empty-none-and-any-iterable"),
    pytest.param({"a": [(1, 2.5, "n")]}, [("1", {"2.5": "n"})], id="non-text-names-as-text"),
    pytest.param({"a": [("A", COUNT, "12 34")]}, [("A", {COUNT: "12 34"})], id="count-item-like-any"),
])
def test_grouping(tmp_path, result, expected):
    _, page = write(result, tmp_path)
    assert page_grouping(page) == expected


def test_row_indexes_in_grouping_order(tmp_path):
    rows, _ = write({"s": [(name, "r", "d") for name in "CAB"]}, tmp_path)
    parsed, _ = read_page(rows)
    assert [r["app"] for r in parsed] == ["C", "A", "B"]
    for i, r in enumerate(parsed):
        assert r["select"] == {"id": f"select-{i}", "data-app-index": str(i), "onchange": f"updateDetails({i})"}
        assert r["details"]["id"] == f"details-{i}"


AWKWARD = [
    "plain", "", "双引号\"和反斜杠\\", "line\nbreaks\r\nand\ttabs", "\b\f\x00\x01\x1f\x7f",
    "it's &quot; &amp; &#39; &lt;", "<script>alert(1)</script>", "中文 Ünïcödé 🙂 \u2028\u2029",
    "\\u0041 \\n", "}{\": \", ", "'\"'",
]


@pytest.mark.parametrize("text", AWKWARD)
def test_details_value_is_json_dumps(tmp_path, text):
    """The attribute holds json.dumps(..., ensure_ascii=False) with & " ' as entities, and the
    browser's entity decoding gives back text that JSON.parse reads as the original."""
    obj = {"风险 " + text: text + "\n" + text}
    rows, _ = write({"s": [("A", "风险 " + text, text), ("A", "风险 " + text, text)]}, tmp_path)
    assert f"data-details='{details_value(obj)}'" in rows
    parsed, _ = read_page(rows)
    assert json.loads(parsed[0]["details"]["data-details"]) == obj


HOSTILE = [
    "<img src=x onerror=alert(1)>", "a'onmouseover='alert(1)", 'b"><script>alert(2)</script>',
    "x&amp;y", "</td></tr></table><h1>forged</h1>",
]


@pytest.mark.parametrize("text", HOSTILE)
def test_names_and_risk_types_stay_text(tmp_path, text):
    """Application names and risk types come from package files: they are escaped, so none of
    their markup becomes an element and the page shows them as given."""
    rows, page = write({"s": [(text, text, text)]}, tmp_path)
    parsed, tags = read_page(page)
    assert [(r["app"], r["options"]) for r in parsed] == [(text, [[text, text]])]
    assert json.loads(parsed[0]["details"]["data-details"]) == {text: text}
    assert tags.count("script") == 1 and "img" not in tags and "h1" in tags and tags.count("h1") == 1


def test_empty_result_gives_heading_only(tmp_path):
    for result in ({}, {"a": None, "b": []}):
        rows, page = write(result, tmp_path)
        assert rows == "" and (tmp_path / "report").stat().st_size == 0
        assert page == BaseInfo.html.replace("{table_rows}", "")
        assert read_page(page)[0] == []


def test_trailing_slash_and_replacement(tmp_path):
    writer = BaseInfo({"s": [("A", "r", "first")]}, str(tmp_path) + "/")
    writer.create_report()
    writer.result = {"s": [("B", "r", "second")]}
    writer.create_report()
    assert [a for a, _ in page_grouping((tmp_path / "report.html").read_text())] == ["B"]
    assert sorted(p.name for p in tmp_path.iterdir()) == [".report.lock", "report", "report.html"]


def test_template_is_read_through_the_writer(tmp_path):
    writer = BaseInfo({"s": [("A", "r", "d")]}, str(tmp_path))
    writer.html = "<x>{table_rows}</x>{table_rows}"
    writer.create_report()
    rows = (tmp_path / "report").read_text()
    assert (tmp_path / "report.html").read_text() == f"<x>{rows}</x>{rows}"


BAD_INPUT = [
    pytest.param(None, AttributeError, "'NoneType' object has no attribute 'items'", id="none"),
    pytest.param([("A", "r", "d")], AttributeError, "has no attribute 'items'", id="not-a-dict"),
    pytest.param({"s": [("A", "r")]}, ValueError, r"not enough values to unpack \(expected 3, got 2\)", id="two"),
    pytest.param({"s": [("A", "r", "d", "e")]}, ValueError, r"too many values to unpack \(expected 3\)", id="four"),
    pytest.param({"s": [7]}, TypeError, "cannot unpack non-iterable int object", id="not-iterable"),
    pytest.param({"s": [("A", "r", 3)]}, TypeError, "details of A", id="details-not-text"),
    pytest.param({"s": 5}, TypeError, "not iterable", id="section-not-iterable"),
    pytest.param({"s": [("A", "r", "ok"), ("\udcff", "r", "d")]}, UnicodeEncodeError, "surrogate", id="lone-surrogate"),
]


@pytest.mark.parametrize("method", ["create_report", "create_excel_report"])
@pytest.mark.parametrize("result, error, message", BAD_INPUT)
def test_bad_input_writes_nothing(tmp_path, method, result, error, message):
    earlier = BaseInfo({"s": [("Old", "r", "d")]}, str(tmp_path))
    earlier.create_report()
    earlier.create_excel_report()
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    with pytest.raises(error, match=message):
        getattr(BaseInfo(result, str(tmp_path)), method)()
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before


@pytest.mark.parametrize("method", ["create_report", "create_excel_report"])
def test_report_directory_gone_or_not_a_directory(tmp_path, method):
    """The writer writes into the folder its constructor made or checked: once that is removed,
    nothing is written, not even into what stands at its name since; a writer made where an entry
    that is no folder stands fails on it."""
    writer = BaseInfo({"s": [("A", "r", "d")]}, str(tmp_path / "rep"))
    (tmp_path / "rep").rmdir()
    with pytest.raises(FileNotFoundError, match="rep"):
        getattr(writer, method)()
    (tmp_path / "rep").write_text("plain file")
    with pytest.raises(FileNotFoundError, match="rep"):
        getattr(writer, method)()
    with pytest.raises(NotADirectoryError):
        getattr(BaseInfo({"s": [("A", "r", "d")]}, str(tmp_path / "rep")), method)()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["rep"]
    assert (tmp_path / "rep").read_text() == "plain file"


# Runs a writer in a child whose file-size limit lets the earlier (small) files be rewritten but
# not the new (large) ones, so the write fails as it would on a full disk. openpyxl first builds the
# workbook through temporary files of its own, so for the workbook the limit is set once it has.
FAILING_WRITE = textwrap.dedent("""
    import resource, signal, sys
    import openpyxl.workbook.workbook as workbook
    from Waypost.report import BaseInfo
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    limit = int(sys.argv[3])
    def limit_files():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    if sys.argv[4] == "create_report":
        limit_files()
    else:
        save = workbook.Workbook.save
        def save_then_limit(self, target):
            save(self, target)
            limit_files()
        workbook.Workbook.save = save_then_limit
    rows = [("App %d" % i, "r", "x" * 200 + str(i)) for i in range(int(sys.argv[2]))]
    writer = BaseInfo({"s": rows}, sys.argv[1])
    try:
        getattr(writer, sys.argv[4])()
    except OSError as e:
        print(type(e).__name__, e.errno)
""")


@pytest.mark.parametrize("method", ["create_report", "create_excel_report"])
def test_failed_write_leaves_earlier_files_whole(tmp_path, method):
    """A full disk while writing the new files keeps the earlier page, rows and workbook (with
    every earlier run's rows) whole, and leaves no temporary file."""
    limit = 12000
    BaseInfo({"s": [("Old", "r", "d")]}, str(tmp_path)).create_report()
    BaseInfo({"s": [("Old", "r", "d")]}, str(tmp_path)).create_excel_report()
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    assert max(len(b) for b in before.values()) < limit
    proc = subprocess.run([PYTHON, "-c", FAILING_WRITE, str(tmp_path), "3000", str(limit), method],
                          capture_output=True, text=True, env={**os.environ, "HOME": str(tmp_path)})
    assert proc.stdout.split() == ["OSError", "27"], proc.stderr  # EFBIG
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before


def test_rows_file_is_written_before_the_page(tmp_path):
    BaseInfo({"s": [("Old", "r", "d")]}, str(tmp_path)).create_report()
    old_page = (tmp_path / "report.html").read_bytes()
    (tmp_path / "report.html").unlink()
    (tmp_path / "report.html").mkdir()  # the page cannot be replaced
    with pytest.raises(IsADirectoryError):
        BaseInfo({"s": [("New", "r", "d")]}, str(tmp_path)).create_report()
    assert [a for a, _ in page_grouping((tmp_path / "report").read_text())] == ["New"]
    assert sorted(p.name for p in tmp_path.iterdir()) == [".report.lock", "report", "report.html"]
    assert old_page
