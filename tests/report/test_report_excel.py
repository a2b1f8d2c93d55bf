"""BaseInfo.create_excel_report: the cumulative report.xlsx, read back with openpyxl."""
import contextlib
import errno
import fcntl
import io
import json
import os
import pathlib
import re
import resource
import stat
import struct
import subprocess
import time
import zipfile
import zlib
from xml.etree import ElementTree

import pytest
from openpyxl import Workbook, load_workbook
from openpyxl.chart import BarChart, Reference

import Waypost.report
from Waypost.report import BaseInfo

from report_fixtures import COUNT, HEADER

PYTHON = "/usr/bin/python3"
MAIN_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"


def sheet_rows(folder):
    """Every row of the active sheet; openpyxl reads an empty text cell back as None."""
    book = load_workbook(folder / "report.xlsx")
    return [tuple("" if v is None else v for v in row) for row in book.active.iter_rows(values_only=True)]


def append(result, folder):
    BaseInfo(result, str(folder)).create_excel_report()
    return sheet_rows(folder)


def test_new_file_then_cumulative_rows(tmp_path):
    first = {"ldd": [("A", "r1", "x"), ("B", "r", "y")], "sym": [("A", "r1", "z"), ("A", "r2", "w")]}
    rows = append(first, tmp_path)
    expected_first = [("A", "r1", "x\nz", "", ""), ("A", "r2", "w", "", ""), ("B", "r", "y", "", "")]
    assert rows == [HEADER] + expected_first
    rows = append({"s": [("C", "r", "v")]}, tmp_path)
    assert rows == [HEADER] + expected_first + [("C", "r", "v", "", "")]
    rows = append(first, tmp_path)  # the same findings again are appended again
    assert rows[5:] == expected_first


def test_count_rows_come_first_as_text(tmp_path):
    result = {
        "ldd": [("A", "r", "x"), ("host", COUNT, "12 34")],
        "counts": [("host", COUNT, " 5\t6  7 "), ("host", "前" + COUNT + "后", "\u30008\u30009")],
    }
    assert append(result, tmp_path)[1:] == [
        ("host", COUNT, "", "12", "34"),
        ("host", COUNT, "", "5", "6"),
        ("host", "前" + COUNT + "后", "", "8", "9"),
        ("A", "r", "x", "", ""),
    ]
    book = load_workbook(tmp_path / "report.xlsx")
    assert [c.data_type for c in book.active[2]][3:] == ["s", "s"]


def test_count_risk_types_get_no_empty_details_row(tmp_path):
    """A count item's risk type enters the grouping with no details: it gets no details row, while
    the application's other risk types keep theirs; two count items give two count rows."""
    result = {"s": [("host", COUNT, "1 2"), ("h2", COUNT, "3 4"), ("h2", COUNT, "3 4")],
              "t": [("h2", "plain", "p"), ("host", "plain", "q")]}
    assert append(result, tmp_path)[1:] == [
        ("host", COUNT, "", "1", "2"), ("h2", COUNT, "", "3", "4"), ("h2", COUNT, "", "3", "4"),
        ("host", "plain", "q", "", ""), ("h2", "plain", "p", "", ""),
    ]


def test_header_rules(tmp_path):
    """An empty sheet gets the header; a sheet whose only row is the header (an earlier run without
    findings) gets no second one; nor does a sheet whose one row is something else."""
    assert append({}, tmp_path) == [HEADER]
    assert append({"s": []}, tmp_path) == [HEADER]
    assert append({"s": [("A", "r", "d")]}, tmp_path) == [HEADER, ("A", "r", "d", "", "")]
    other = tmp_path / "other"
    book = Workbook()
    book.active.append(["kept", "row"])
    other.mkdir()
    book.save(other / "report.xlsx")
    assert append({"s": [("A", "r", "d")]}, other) == [("kept", "row", ""), ("A", "r", "d")]
    empty = tmp_path / "empty"
    empty.mkdir()
    Workbook().save(empty / "report.xlsx")
    assert append({"s": [("A", "r", "d")]}, empty) == [HEADER, ("A", "r", "d", "", "")]


@pytest.mark.parametrize("text", ["=HYPERLINK(\"http://x\",\"y\")", "=1+1", "#N/A", "#DIV/0!", "12", "1e5", "TRUE"])
def test_every_value_stays_a_string(tmp_path, text):
    append({"s": [(text, text, text), ("h", COUNT, f"{text} {text}")]}, tmp_path)
    book = load_workbook(tmp_path / "report.xlsx")
    cells = list(book.active.iter_rows(min_row=2))
    assert [c.value for c in cells[0]] == ["h", COUNT, None, text, text]
    assert [c.value for c in cells[1]][:3] == [text, text, text]
    assert {c.data_type for c in cells[1][:3]} | {c.data_type for c in cells[0][3:]} == {"s"}


def test_characters_a_workbook_cannot_hold_are_replaced_in_that_cell(tmp_path):
    odd = "bad\x01name\x1f\x0b"
    rows = append({"s": [("A", "r", odd), ("A", "r", "fine\tline"), ("B", "r\x00", "ok")]}, tmp_path)
    assert rows[1:] == [("A", "r", "bad\ufffdname\ufffd\ufffd\nfine\tline", "", ""),
                        ("B", "r\ufffd", "ok", "", "")]


def test_count_item_with_one_field_saves_nothing(tmp_path):
    append({"s": [("A", "r", "d")]}, tmp_path)
    before = (tmp_path / "report.xlsx").read_bytes()
    with pytest.raises(IndexError, match="fewer than two counts"):
        append({"s": [("B", "r", "e"), ("host", COUNT, "12")]}, tmp_path)
    assert (tmp_path / "report.xlsx").read_bytes() == before


def a_zip_without_a_workbook():
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w") as z:
        z.writestr("notes.txt", "no workbook here")
    return data.getvalue()


def a_truncated_workbook():
    data = io.BytesIO()
    book = Workbook()
    book.active.append(["earlier", "row"])
    book.save(data)
    return data.getvalue()[: len(data.getvalue()) // 2]


def a_book_with_charts(worksheets, holding=None, charts=1):
    """A workbook as an office program saves it after a chart was moved to a sheet of its own: the
    worksheets named, `holding` (else the first) with HEADER and an earlier run's row, the others
    one row each, then `charts` chart sheets put in front, the first of them active. Without
    worksheets the chart sheets are all there is."""
    book = Workbook()
    book.remove(book.active)
    holding = holding or (worksheets[0] if worksheets else "data")
    for title in worksheets or [holding]:
        sheet = book.create_sheet(title)
        if title == holding:
            sheet.append(list(HEADER))
            sheet.append(["earlier", "r", "d", "", ""])
        else:
            sheet.append(["other", title])
    data = book[holding]
    for n in range(charts):
        chart = BarChart()
        chart.add_data(Reference(data, min_col=1, min_row=1, max_row=2))
        book.create_chartsheet(f"Chart{n + 1}", n).add_chart(chart)
    book.active = 0
    if not worksheets:
        book.remove(data)
    out = io.BytesIO()
    book.save(out)
    return out.getvalue()


def a_book_of_chart_sheets_only():
    return a_book_with_charts([], charts=2)


def with_part(content, name, edit):
    """The workbook `content` with its part `name` passed through `edit`."""
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(content)) as zin, zipfile.ZipFile(out, "w") as zout:
        assert name in zin.namelist()
        for item in zin.infolist():
            data = zin.read(item)
            zout.writestr(item, edit(data) if item.filename == name else data)
    return out.getvalue()


def with_workbook_part(content, edit):
    """The workbook `content` with its sheet list, xl/workbook.xml, passed through `edit`."""
    return with_part(content, "xl/workbook.xml", edit)


def given_states(states):
    """An edit of a sheet list openpyxl saved (it writes every sheet's state, "visible") that gives
    its sheets `states` in the order it lists them; None leaves the state out, which means visible,
    as office programs write it."""
    def edit(data):
        parts = data.split(b' state="visible"')
        assert len(parts) == len(states) + 1
        return parts[0] + b"".join((b"" if state is None else f' state="{state}"'.encode()) + part
                                   for state, part in zip(states, parts[1:]))
    return edit


def with_sheet_states(content, states):
    """A workbook openpyxl saved with its sheets given `states` (given_states). openpyxl saves no
    workbook without a visible sheet, so the states are written into its sheet list."""
    return with_workbook_part(content, given_states(states))


def with_workbook_part_at(content, name, edit=lambda data: data):
    """The workbook `content` with its sheet list moved to `name` and passed through `edit` there,
    its content types and package relationships naming that part (openpyxl finds the workbook
    part by its content type), its relationships moved beside it; the old xl/workbook.xml stays
    behind as it was, no longer the workbook's."""
    folder, base = name.rsplit("/", 1)
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(content)) as zin, zipfile.ZipFile(out, "w") as zout:
        for item in zin.infolist():
            data = zin.read(item)
            zout.writestr(item, data)
            if item.filename == "xl/workbook.xml":
                zout.writestr(name, edit(data), zipfile.ZIP_DEFLATED)
            elif item.filename == "xl/_rels/workbook.xml.rels":
                zout.writestr(f"{folder}/_rels/{base}.rels", data, zipfile.ZIP_DEFLATED)
    moved = out.getvalue()
    moved = with_part(moved, "[Content_Types].xml", lambda data: renamed(
        data, b'PartName="/xl/workbook.xml"', f'PartName="/{name}"'.encode()))
    return with_part(moved, "_rels/.rels", lambda data: renamed(
        data, b'Target="xl/workbook.xml"', f'Target="{name}"'.encode()))


def renamed(data, old, new):
    assert data.count(old) == 1
    return data.replace(old, new)


MiB = 1 << 20


def a_flood(head, spaces, tail=b"", block=b" " * MiB):
    """A raw deflate stream of `head`, `spaces` copies of `block` (a MiB of spaces) and `tail`, and
    its CRC-32, made without compressing all of it: a full flush restarts the compressor, so a
    block after one compresses to the same bytes every time, and their copies make one stream
    (about a KiB a MiB of spaces)."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    raw = compressor.compress(head) + compressor.flush(zlib.Z_FULL_FLUSH)
    raw += (compressor.compress(block) + compressor.flush(zlib.Z_FULL_FLUSH)) * spaces
    raw += compressor.compress(tail) + compressor.flush()
    crc = zlib.crc32(head)
    for _ in range(spaces):
        crc = zlib.crc32(block, crc)
    return raw, zlib.crc32(tail, crc)


def with_raw_parts(content, parts):
    """The workbook `content` with `parts`, {name: (raw, crc, size)}, in place of its own of those
    names: each made of the raw deflate stream `raw`, which its headers state to inflate to `size`
    bytes of CRC-32 `crc`. zipfile compresses what it writes itself, so each is written stored and
    its headers then patched: method, time, date, CRC and sizes follow each other alike in its
    local header and its central directory entry."""
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(content)) as zin, zipfile.ZipFile(out, "w") as zout:
        for item in zin.infolist():
            if item.filename not in parts:
                zout.writestr(item, zin.read(item))
        for name, (raw, _, _) in parts.items():
            zout.writestr(zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0)), raw)
    data = out.getvalue()
    for raw, crc, size in parts.values():
        stored = struct.pack("<3H3L", zipfile.ZIP_STORED, 0, 0x21, zlib.crc32(raw), len(raw),
                             len(raw))
        assert data.count(stored) == 2
        data = data.replace(stored, struct.pack("<3H3L", zipfile.ZIP_DEFLATED, 0, 0x21, crc,
                                                len(raw), size))
    return data


def a_part_of(content, name):
    with zipfile.ZipFile(io.BytesIO(content)) as z:
        return z.read(name)


def with_content_types_flooded(content, spaces):
    """The workbook `content` whose content types hold `spaces` MiB of spaces, stated truly."""
    types = a_part_of(content, "[Content_Types].xml")
    head, tail = types.split(b"<Default", 1)
    raw, crc = a_flood(head, spaces, b"<Default" + tail)
    return with_raw_parts(content, {"[Content_Types].xml": (raw, crc, len(types) + spaces * MiB)})


def with_padding_parts(content, count, spaces):
    """The workbook `content` with `count` parts that nothing names, `spaces` MiB of spaces each
    after their number."""
    parts = {}
    for n in range(count):
        raw, crc = a_flood(str(n).encode(), spaces)
        parts[f"xl/padding{n}.bin"] = (raw, crc, len(str(n)) + spaces * MiB)
    return with_raw_parts(content, parts)


def with_content_types_stating(content, extra, spaces):
    """The workbook `content` whose content types state `extra` bytes more than they inflate to,
    or `spaces` MiB of spaces fewer, their CRC-32 that of what they stand for."""
    types = a_part_of(content, "[Content_Types].xml")
    raw, _ = a_flood(types, spaces)
    return with_raw_parts(content, {"[Content_Types].xml": (raw, zlib.crc32(types),
                                                            len(types) + extra)})


SHEET = "xl/worksheets/sheet1.xml"
SHEET_HEAD = b'<worksheet xmlns="%s"><sheetData>' % MAIN_NS.encode()
SHEET_TAIL = b"</sheetData></worksheet>"


def with_sheet_flooded(content, block, count):
    """The workbook `content` whose worksheet holds `count` copies of `block` in its sheet data,
    stated truly: a few KiB that inflate to a sheet of any size."""
    raw, crc = a_flood(SHEET_HEAD, count, SHEET_TAIL, block)
    size = len(SHEET_HEAD) + count * len(block) + len(SHEET_TAIL)
    return with_raw_parts(content, {SHEET: (raw, crc, size)})


# A MiB or so of rows, each of 1 024 empty cells (four bytes a cell).
ROWS_OF_CELLS = (b"<row>" + b"<c/>" * 1024 + b"</row>") * 255
# Rows of a set height, each of which openpyxl keeps.
ROWS_OF_HEIGHTS = b'<row ht="20" customHeight="1"/>' * (MiB // 31)


def with_sheet_spanning(content, markup):
    """The workbook `content` with `markup` (merged ranges, hyperlinks) after its sheet data."""
    return with_part(content, SHEET, lambda data: renamed(data, b"</sheetData>",
                                                          b"</sheetData>" + markup))


def with_sheet_listed(content, ids):
    """The workbook `content` whose sheet list has an entry for each relationship id of `ids`, in
    place of its one entry (rId1, its worksheet)."""
    entry = b'<sheet xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"' \
            b' name="Sheet" sheetId="1" state="visible" r:id="rId1"/>'
    entries = b"".join(entry.replace(b'"Sheet"', b'"S%d"' % n).replace(b'"1"', b'"%d"' % (n + 1))
                       .replace(b"rId1", id) for n, id in enumerate(ids))
    return with_workbook_part(content, lambda data: renamed(data, entry, entries))


def with_worksheet_related_again(content):
    """The workbook `content` whose relationships name its worksheet a second time (rId9), by a
    path of another spelling."""
    return with_part(content, "xl/_rels/workbook.xml.rels", lambda data: renamed(
        data, b"</Relationships>", b'<Relationship Type="http://schemas.openxmlformats.org/'
        b'officeDocument/2006/relationships/worksheet" Target="worksheets/./sheet1.xml"'
        b' Id="rId9"/></Relationships>'))


def an_archive_of(entries):
    """A zip archive of one empty stored part, its central directory listing it `entries` times
    (47 bytes an entry): what zipfile lists, without a local header for each."""
    local = struct.pack("<4s5H3L2H", b"PK\x03\x04", 20, 0, 0, 0, 0x21, 0, 0, 0, 1, 0) + b"a"
    central = struct.pack("<4s6H3L5H2L", b"PK\x01\x02", 20, 20, 0, 0, 0, 0x21, 0, 0, 0, 1, 0, 0,
                          0, 0, 0, 0) + b"a"
    directory = central * entries
    end = struct.pack("<4s4H2LH", b"PK\x05\x06", 0, 0, 0xffff, 0xffff, len(directory),
                      len(local), 0)
    return local + directory + end


def with_styles_in_bzip2(content):
    """The workbook `content` with its styles compressed by bzip2, which zipfile reads too."""
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(content)) as zin, zipfile.ZipFile(out, "w") as zout:
        for item in zin.infolist():
            bzip2 = item.filename == "xl/styles.xml"
            zout.writestr(item, zin.read(item), zipfile.ZIP_BZIP2 if bzip2 else item.compress_type)
    return out.getvalue()


def with_sheet_trailed(content, block, count, inside=b"</sheetData>", after=b"</worksheet>"):
    """The workbook `content` whose worksheet holds `count` copies of `block` between `inside`,
    which follows its sheet data's opening, and `after`, stated truly (with_sheet_flooded): by
    default after the sheet data, where no count of cells or rows sees them."""
    raw, crc = a_flood(SHEET_HEAD + inside, count, after, block)
    size = len(SHEET_HEAD + inside) + count * len(block) + len(after)
    return with_raw_parts(content, {SHEET: (raw, crc, size)})


def with_formula_shared(content, cells, length):
    """The workbook `content` whose worksheet has a formula of `length` characters in A3, shared
    by the `cells` cells below it (openpyxl translates it for each)."""
    formula = b"+".join(b"B%d" % n for n in range(1, length))[:length]
    rows = b'<row r="3"><c r="A3"><f t="shared" si="0" ref="A3:A%d">%s</f></c></row>' % (
        cells + 3, formula) + b"".join(b'<row r="%d"><c r="A%d"><f t="shared" si="0"/></c></row>'
                                       % (r, r) for r in range(4, cells + 4))
    return with_part(content, SHEET, lambda data: renamed(data, b"</sheetData>",
                                                          rows + b"</sheetData>"))


# An element of a thousand attributes (77 bytes each in openpyxl), repeated to some MiB.
ATTRIBUTES = b"<a" + b"".join(b' a%d=""' % n for n in range(1000)) + b"/>"
ATTRIBUTE_BLOCK = ATTRIBUTES * (MiB // len(ATTRIBUTES))


@contextlib.contextmanager
def memory_ceiling(headroom):
    """Meanwhile the process may take at most `headroom` bytes more: a part inflated whole fails
    with MemoryError rather than taking the machine's memory."""
    soft, hard = resource.getrlimit(resource.RLIMIT_DATA)
    with open("/proc/self/status") as status:
        used = next(int(line.split()[1]) << 10 for line in status if line.startswith("VmData:"))
    resource.setrlimit(resource.RLIMIT_DATA, (used + headroom, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_DATA, (soft, hard))


def a_book_of_worksheets(states):
    """A workbook whose worksheets (one per state, the first holding HEADER and an earlier run's
    row) carry those states."""
    book = Workbook()
    book.active.append(list(HEADER))
    book.active.append(["earlier", "r", "d", "", ""])
    for n in range(1, len(states)):
        book.create_sheet(f"Notes{n}").append(["other"])
    saved = io.BytesIO()
    book.save(saved)
    return with_sheet_states(saved.getvalue(), states)


def listed_states(path):
    """(name, state) of every sheet in the sheet list of the workbook at `path`: openpyxl reads no
    chart sheet's state."""
    with zipfile.ZipFile(path) as z:
        root = ElementTree.fromstring(z.read("xl/workbook.xml"))
    return [(s.get("name"), s.get("state", "visible")) for s in root.iter(f"{{{MAIN_NS}}}sheet")]


DAMAGED = [
    pytest.param(lambda: b"not a zip\n", "cannot be read as a workbook (BadZipFile: File is not a zip"
                 " file)", id="not-a-zip"),
    pytest.param(a_truncated_workbook, "cannot be read as a workbook (BadZipFile: ", id="truncated"),
    pytest.param(lambda: b"", "cannot be read as a workbook (BadZipFile: File is not a zip file)",
                 id="empty"),
    pytest.param(lambda: b"PK\x03\x04broken zip", "cannot be read as a workbook (BadZipFile: ",
                 id="broken-zip"),
    pytest.param(a_zip_without_a_workbook, "cannot be read as a workbook (KeyError: ",
                 id="zip-without-a-workbook"),
    pytest.param(a_book_of_chart_sheets_only, "holds no worksheet to take the rows",
                 id="chart-sheets-only"),
    # openpyxl loads these but will not save them.
    pytest.param(lambda: a_book_of_worksheets(["hidden", "hidden", "veryHidden"]),
                 "has all its sheets hidden", id="all-sheets-hidden"),
    pytest.param(lambda: a_book_of_worksheets(["veryHidden"]), "has all its sheets hidden",
                 id="only-sheet-very-hidden"),
    # openpyxl leaves every chart sheet it loads visible: the sheet list says they are not.
    pytest.param(lambda: with_sheet_states(a_book_with_charts(["Sheet"]), ["hidden", "hidden"]),
                 "has all its sheets hidden", id="hidden-worksheet-and-chart-sheet"),
    pytest.param(lambda: with_sheet_states(a_book_with_charts(["Sheet", "Notes"], charts=2),
                                           ["veryHidden", "hidden", "hidden", "veryHidden"]),
                 "has all its sheets hidden", id="hidden-worksheets-and-chart-sheets"),
    # The sheet list is outside input: read within bounds, and never with a document type.
    pytest.param(lambda: with_workbook_part(
        a_book_of_worksheets(["visible"]),
        lambda data: b'<!DOCTYPE workbook [<!ENTITY name "Sheet">]>' + data),
        "cannot be read as a workbook (ValueError: xl/workbook.xml declares a document type)",
        id="sheet-list-with-a-document-type"),
    pytest.param(lambda: with_workbook_part(
        a_book_of_worksheets(["visible"]),
        lambda data: data.replace(b"<sheets>", b"<sheets>" + b" " * (16 << 20))),
        "cannot be read as a workbook (ValueError: xl/workbook.xml is larger than 16 MiB)",
        id="sheet-list-inflating-too-far"),
    # So are the content types that name the workbook part, and the part they name.
    pytest.param(lambda: with_part(
        a_book_of_worksheets(["visible"]), "[Content_Types].xml",
        lambda data: b'<!DOCTYPE Types [<!ENTITY name "Sheet">]>' + data),
        "cannot be read as a workbook (ValueError: [Content_Types].xml declares a document type)",
        id="content-types-with-a-document-type"),
    pytest.param(lambda: with_part(
        a_book_of_worksheets(["visible"]), "[Content_Types].xml",
        lambda data: data.replace(b"<Default", b" " * (16 << 20) + b"<Default", 1)),
        "cannot be read as a workbook (ValueError: [Content_Types].xml is larger than 16 MiB)",
        id="content-types-inflating-too-far"),
    pytest.param(lambda: with_workbook_part_at(
        a_book_of_worksheets(["visible"]), "xl/wb2.xml",
        lambda data: b'<!DOCTYPE workbook [<!ENTITY name "Sheet">]>' + data),
        "cannot be read as a workbook (ValueError: xl/wb2.xml declares a document type)",
        id="renamed-sheet-list-with-a-document-type"),
    # What the archive states its parts inflate to is held to a bound before any is inflated, and
    # what they inflate to, to what it states; each part is 1 GiB of spaces in a few KiB.
    pytest.param(lambda: with_content_types_flooded(a_book_of_worksheets(["visible"]), 1024),
                 "cannot be read as a workbook (ValueError: its parts would inflate to more than"
                 " 256 MiB)", id="content-types-inflating-past-the-bound"),
    pytest.param(lambda: with_padding_parts(a_book_of_worksheets(["visible"]), 3, 100),
                 "cannot be read as a workbook (ValueError: its parts would inflate to more than"
                 " 256 MiB)", id="parts-together-inflating-past-the-bound"),
    pytest.param(lambda: with_content_types_stating(a_book_of_worksheets(["visible"]), 0, 1024),
                 "cannot be read as a workbook (ValueError: [Content_Types].xml inflates to more"
                 " than the ", id="part-inflating-past-its-stated-size"),
    pytest.param(lambda: with_content_types_stating(a_book_of_worksheets(["visible"]), 1000, 0),
                 "cannot be read as a workbook (ValueError: [Content_Types].xml inflates to fewer"
                 " than the ", id="part-inflating-short-of-its-stated-size"),
    pytest.param(lambda: with_styles_in_bzip2(a_book_of_worksheets(["visible"])),
                 "cannot be read as a workbook (ValueError: xl/styles.xml is compressed by a method"
                 " other than deflate (12))", id="part-compressed-by-another-method"),
    # A document type, whose entities expat would expand out of sight, is refused in any part.
    pytest.param(lambda: with_part(
        a_book_of_worksheets(["visible"]), SHEET,
        lambda data: b'<!DOCTYPE worksheet [<!ENTITY e "<c/><c/><c/><c/>">]>' + renamed(
            data, b"</sheetData>", b'<row r="3">&e;&e;&e;&e;</row></sheetData>')),
        "cannot be read as a workbook (ValueError: xl/worksheets/sheet1.xml declares a document"
        " type)", id="sheet-with-a-document-type"),
    # openpyxl reads every entry of the sheet list, the part each names once for each entry, and
    # zipfile lists every entry of the archive: one worksheet listed 20 000 times (115 KB, 5
    # minutes in openpyxl), or listed twice by one relationship or two; a million entries (47 MB).
    pytest.param(lambda: with_sheet_listed(a_book_of_worksheets(["visible"]), [b"rId1"] * 20000),
                 "cannot be read as a workbook (ValueError: xl/workbook.xml lists more than 256"
                 " sheets)", id="one-sheet-listed-20000-times"),
    pytest.param(lambda: with_sheet_listed(a_book_of_worksheets(["visible"]), [b"rId1"] * 3),
                 "cannot be read as a workbook (ValueError: xl/workbook.xml lists"
                 " xl/worksheets/sheet1.xml twice)", id="one-sheet-listed-thrice"),
    pytest.param(lambda: with_sheet_listed(
        with_worksheet_related_again(a_book_of_worksheets(["visible"])), [b"rId1", b"rId9"]),
        "cannot be read as a workbook (ValueError: xl/workbook.xml lists"
        " xl/worksheets/sheet1.xml twice)", id="one-sheet-listed-by-two-relationships"),
    pytest.param(lambda: an_archive_of(1_000_000),
                 "cannot be read as a workbook (ValueError: its archive holds more than 4096"
                 " entries)", id="a-million-entries"),
    # What openpyxl builds of the parts is bounded by a trial load in a child of its own, under a
    # limit of the memory it allocates: a workbook of 50 KB whose sheet inflates truly to 32 MiB of
    # empty cells (8 million: 3.6 GiB and a minute in openpyxl); rows of attributes; the cells that
    # one merged range or hyperlink spans (17 billion); 62 million elements outside the sheet data
    # (245 KB; 5.1 GiB and 71 s in openpyxl), a cell of 60 MiB of line breaks (66 KB; nine times
    # its size), elements of a thousand attributes each (12 million).
    pytest.param(lambda: with_sheet_flooded(a_book_of_worksheets(["visible"]), ROWS_OF_CELLS, 32),
                 "takes openpyxl more than 400 MiB to read", id="sheet-flooded-with-cells"),
    pytest.param(lambda: with_sheet_flooded(a_book_of_worksheets(["visible"]), ROWS_OF_HEIGHTS, 64),
                 "takes openpyxl more than 400 MiB to read", id="sheet-flooded-with-rows"),
    pytest.param(lambda: with_sheet_spanning(
        a_book_of_worksheets(["visible"]),
        b'<mergeCells count="1"><mergeCell ref="A2:XFD1048576"/></mergeCells>'),
        "takes openpyxl more than 400 MiB to read", id="merged-range-of-the-whole-sheet"),
    pytest.param(lambda: with_sheet_spanning(
        a_book_of_worksheets(["visible"]),
        b'<hyperlinks><hyperlink ref="A2:XFD1048576" location="Sheet!A1"/></hyperlinks>'),
        "takes openpyxl more than 400 MiB to read", id="hyperlink-over-the-whole-sheet"),
    pytest.param(lambda: with_sheet_trailed(a_book_of_worksheets(["visible"]), b"<a/>" * (MiB // 4),
                                            236),
                 "takes openpyxl more than 400 MiB to read", id="elements-outside-the-sheet-data"),
    pytest.param(lambda: with_sheet_trailed(
        a_book_of_worksheets(["visible"]), b"\n" * MiB, 60,
        b'<row r="3"><c r="A3" t="inlineStr"><is><t>', b"</t></is></c></row>" + SHEET_TAIL),
        "takes openpyxl more than 400 MiB to read", id="one-cell-of-line-breaks"),
    pytest.param(lambda: with_sheet_trailed(a_book_of_worksheets(["visible"]), ATTRIBUTE_BLOCK,
                                            128),
                 "takes openpyxl more than 400 MiB to read", id="attributes-outside-the-sheet-data"),
    # A reason is one short line, however long the error openpyxl raises: a date cell of 60 MiB
    # of text (66 KB) fails with all of it in its message.
    pytest.param(lambda: with_sheet_trailed(
        a_book_of_worksheets(["visible"]), b"x" * MiB, 60, b'<row r="3"><c r="A3" t="d"><v>',
        b"</v></c></row>" + SHEET_TAIL),
        "cannot be read as a workbook (ValueError: ", id="a-date-cell-of-60-MiB"),
    # Names alike but for case, which openpyxl would tell apart by renaming one: no chart sheet's
    # state can be told by its title then.
    pytest.param(lambda: with_workbook_part(
        a_book_with_charts(["Sheet"]), lambda data: data.replace(b'name="Chart1"', b'name="sheet"')),
        "cannot be read as a workbook (ValueError: xl/workbook.xml names two sheets alike: 'sheet'"
        " and 'Sheet')", id="sheet-names-alike"),
]


@pytest.mark.parametrize("content, why", DAMAGED)
def test_a_damaged_spreadsheet_is_kept_and_a_new_one_started(tmp_path, capfd, content, why):
    """A report.xlsx of ours that openpyxl cannot load (cut short, saved over by another program),
    whose parts would inflate too far or not to what it states, whose sheet list is not read or
    tells no chart sheet's state, that openpyxl cannot load within a bound of memory, one with no
    worksheet for the rows, or one it cannot save (every sheet hidden, chart sheets included): one
    line names it and where it is kept, it stays whole under a new name, and a new workbook takes
    this run's rows."""
    kept_as_damaged(tmp_path, capfd, content(), why)


def test_a_spreadsheet_openpyxl_reads_too_slowly_is_kept(tmp_path, capfd, monkeypatch):
    """The trial load is also bounded in time: 10 000 cells sharing a formula of 3 000 characters
    (58 KB), which openpyxl translates for each cell (10 s here), are kept aside once the limit,
    lowered to 2 s for the test, has passed."""
    monkeypatch.setattr(Waypost.report, "WORKBOOK_TRIAL_SECONDS", 2, raising=False)
    content = with_formula_shared(a_book_of_worksheets(["visible"]), 10_000, 3_000)
    kept_as_damaged(tmp_path, capfd, content, "takes openpyxl more than 2 seconds to read")


def kept_as_damaged(tmp_path, capfd, content, why):
    """Appends a row to `content` as report.xlsx and checks that it was kept aside, its line
    saying `why`."""
    (tmp_path / "report.xlsx").write_bytes(content)
    # Nothing of a part is inflated past what a sheet list may take (the trial load, in a child,
    # inherits the ceiling as a limit of its own).
    with memory_ceiling(128 << 20):
        rows = append({"s": [("A", "r", "d")]}, tmp_path)
    assert rows == [HEADER, ("A", "r", "d", "", "")]
    kept = tmp_path / "report.damaged.xlsx"
    assert kept.read_bytes() == content
    err = capfd.readouterr().err
    line = f"report: {tmp_path}/report.xlsx {why}"
    assert err.startswith(line), err
    assert err.endswith(f"; it is kept as {kept} and the spreadsheet is started anew\n"), err
    assert err.count("\n") == 1 and len(err) < 400 + len(line) + len(str(kept)), err[:1000]
    assert sorted(os.listdir(tmp_path)) == [".report.lock", "report.damaged.xlsx", "report.xlsx"]
    assert stat.S_IMODE((tmp_path / "report.xlsx").stat().st_mode) == 0o644


def a_report_of(rows):
    """A report.xlsx as the writer saves it after many runs: HEADER, then `rows` rows of five cells
    (a count row, the most cells a report row has), each an inline string as openpyxl writes it."""
    def cell(column, row, text):
        return f'<c r="{column}{row}" t="inlineStr"><is><t>{text}</t></is></c>'
    lines = ["".join(cell(column, 1, text) for column, text in zip("ABCDE", HEADER))]
    for row in range(2, rows + 2):
        texts = [f"com.vendor.application-{row:06d}", COUNT, "", str(row % 5000), str(row % 900)]
        lines.append("".join(cell(column, row, text) for column, text in zip("ABCDE", texts)))
    sheet = SHEET_HEAD + "".join(f'<row r="{n}">{line}</row>'
                                 for n, line in enumerate(lines, 1)).encode() + SHEET_TAIL
    return with_part(a_book_of_worksheets(["visible"]), SHEET, lambda data: sheet)


MEASURED = """
import resource, sys
from Waypost.report import BaseInfo
BaseInfo({"s": [("A", "r", "d")]}, sys.argv[1]).create_excel_report()
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def test_a_report_of_100000_rows_is_appended_to_within_the_bound(tmp_path):
    """What a report reaches after years of runs stays within every bound on what openpyxl makes
    of it: its 100 000 rows of five cells are appended to, nothing is kept aside, and the append
    takes less than the 512 MiB the bounds keep a workbook to."""
    (tmp_path / "report.xlsx").write_bytes(a_report_of(100_000))
    proc = subprocess.run([PYTHON, "-c", MEASURED, str(tmp_path)], capture_output=True, text=True,
                          timeout=600)
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr
    assert int(proc.stdout) < 512 << 10  # KiB
    assert sorted(os.listdir(tmp_path)) == [".report.lock", "report.xlsx"]
    sheet = a_part_of((tmp_path / "report.xlsx").read_bytes(), SHEET)
    assert b'<row r="100002">' in sheet and b"<t>A</t>" in sheet


def test_a_check_under_a_lower_memory_limit_still_appends(tmp_path):
    """Started under a hard limit on its data memory below the trial's own, the check gives the
    trial that limit (it could not raise it): a small report is appended to, not kept aside."""
    (tmp_path / "report.xlsx").write_bytes(a_report_of(10))
    limit = 380 << 20
    proc = subprocess.run([PYTHON, "-c", MEASURED, str(tmp_path)], capture_output=True, text=True,
                          timeout=120,
                          preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_DATA, (limit, limit)))
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr
    assert sorted(os.listdir(tmp_path)) == [".report.lock", "report.xlsx"]
    sheet = a_part_of((tmp_path / "report.xlsx").read_bytes(), SHEET)
    assert b'<row r="12">' in sheet


# Maps the file WAYPOST_TEST_MAPPED names, whole and read-only, into every process that loads it,
# as glibc maps the locale archive (211 MiB with every locale generated) into every process.
MAPPER = r"""
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
__attribute__((constructor)) static void map_file(void)
{
    const char *path = getenv("WAYPOST_TEST_MAPPED");
    struct stat st;
    int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd >= 0 && fstat(fd, &st) == 0)
        mmap(NULL, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (fd >= 0)
        close(fd);
}
"""


def test_a_report_is_appended_to_whatever_the_host_maps_into_its_processes(tmp_path):
    """The trial bounds what openpyxl allocates, not what every process of the host maps: with
    340 MiB of a file mapped read-only into the check and the trial, a report the project wrote is
    appended to."""
    (tmp_path / "mapper.c").write_text(MAPPER)
    mapper = tmp_path / "mapper.so"
    subprocess.run(["gcc", "-shared", "-fPIC", "-o", str(mapper), str(tmp_path / "mapper.c")],
                   check=True, capture_output=True)
    mapped = tmp_path / "archive"
    with open(mapped, "wb") as archive:
        archive.truncate(340 << 20)
    folder = tmp_path / "report"
    folder.mkdir()
    (folder / "report.xlsx").write_bytes(a_report_of(10_000))
    proc = subprocess.run([PYTHON, "-c", MEASURED, str(folder)], capture_output=True, text=True,
                          timeout=300, env={**os.environ, "LD_PRELOAD": str(mapper),
                                            "WAYPOST_TEST_MAPPED": str(mapped)})
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr
    assert sorted(os.listdir(folder)) == [".report.lock", "report.xlsx"]
    sheet = a_part_of((folder / "report.xlsx").read_bytes(), SHEET)
    assert b'<row r="10002">' in sheet and b"<t>A</t>" in sheet


def with_links_per_row(content, rows):
    """The workbook `content` with a link (to a place in the workbook) on the first cell of each
    of its rows 2 to `rows` + 1."""
    links = b"".join(b'<hyperlink ref="A%d" location="Sheet!A1"/>' % n for n in range(2, rows + 2))
    return with_sheet_spanning(content, b"<hyperlinks>" + links + b"</hyperlinks>")


# What a person may do to a report in an office program: a title merged across the sheet's whole
# width; a link on the package cell of each of 10 001 rows.
EDITED = [
    pytest.param(lambda: (with_sheet_spanning(
        a_report_of(10), b'<mergeCells count="1"><mergeCell ref="A1:XFD1"/></mergeCells>'), 10),
        id="title-merged-across-the-sheet"),
    pytest.param(lambda: (with_links_per_row(a_report_of(10_001), 10_001), 10_001),
                 id="a-link-on-every-package-cell"),
]


@pytest.mark.parametrize("edited", EDITED)
def test_an_edited_report_is_appended_to(tmp_path, capfd, edited):
    """A report a person edited is no damaged one: this run's row is appended after its rows."""
    content, rows = edited()
    (tmp_path / "report.xlsx").write_bytes(content)
    appended = append({"s": [("A", "r", "d")]}, tmp_path)
    # openpyxl reads every row as wide as the widest, here the merged title.
    assert len(appended) == rows + 2 and appended[-1][:5] == ("A", "r", "d", "", "")
    assert not any(appended[-1][5:])
    assert capfd.readouterr().err == ""
    assert sorted(os.listdir(tmp_path)) == [".report.lock", "report.xlsx"]


@pytest.mark.parametrize("worksheets, target", [
    (["Sheet"], "Sheet"),
    (["Notes", "Sheet"], "Sheet"),  # the report's own worksheet, found by its title
    (["Daten", "Notes"], "Daten"),  # renamed: the first worksheet
], ids=["one-worksheet", "report-sheet-second", "renamed"])
def test_rows_go_to_a_worksheet_when_a_chart_sheet_is_in_front(tmp_path, capfd, worksheets, target):
    """A chart sheet in front (the active one) holds no rows: this run's rows are appended below
    the earlier ones of the worksheet, the chart sheets and the other worksheets stay as they were,
    and nothing is kept aside or said."""
    (tmp_path / "report.xlsx").write_bytes(a_book_with_charts(worksheets, target, charts=2))
    for n in range(2):
        BaseInfo({"s": [("A", "r", str(n))]}, str(tmp_path)).create_excel_report()
    book = load_workbook(tmp_path / "report.xlsx")
    assert book.sheetnames == ["Chart1", "Chart2", *worksheets]
    assert [sheet.title for sheet in book.chartsheets] == ["Chart1", "Chart2"]
    assert book.active.title == "Chart1"
    rows = [tuple("" if v is None else v for v in row) for row in book[target].values]
    assert rows == [HEADER, ("earlier", "r", "d", "", ""), ("A", "r", "0", "", ""),
                    ("A", "r", "1", "", "")]
    for other in set(worksheets) - {target}:
        assert list(book[other].values) == [("other", other)]
    assert capfd.readouterr().err == ""
    assert sorted(os.listdir(tmp_path)) == [".report.lock", "report.xlsx"]


@pytest.mark.parametrize("states", [
    ["hidden", "visible"],  # the chart sheet in front, the active one, hidden
    ["veryHidden", None, "visible"],  # a state left out is visible
    [None, "hidden", None],
], ids=["hidden-in-front", "very-hidden-and-shown", "hidden-and-shown"])
@pytest.mark.parametrize("part", ["xl/workbook.xml", "xl/wb2.xml"], ids=["own-part", "moved-part"])
def test_chart_sheets_keep_their_states(tmp_path, capfd, states, part):
    """openpyxl leaves every chart sheet it loads visible: each keeps the state its workbook lists
    when this run's rows are appended to the worksheet shown, and nothing is kept aside. The states
    are those of the part the package names as its workbook, not those of a stale
    xl/workbook.xml beside it that lists every sheet visible."""
    charts = len(states) - 1
    book = a_book_with_charts(["Sheet"], charts=charts)
    (tmp_path / "report.xlsx").write_bytes(
        with_sheet_states(book, states) if part == "xl/workbook.xml"
        else with_workbook_part_at(book, part, given_states(states)))
    BaseInfo({"s": [("A", "r", "d")]}, str(tmp_path)).create_excel_report()
    names = [f"Chart{n + 1}" for n in range(charts)] + ["Sheet"]
    assert listed_states(tmp_path / "report.xlsx") == \
        [(name, state or "visible") for name, state in zip(names, states)]
    rows = [tuple("" if v is None else v for v in row)
            for row in load_workbook(tmp_path / "report.xlsx")["Sheet"].values]
    assert rows == [HEADER, ("earlier", "r", "d", "", ""), ("A", "r", "d", "", "")]
    assert capfd.readouterr().err == ""
    assert sorted(os.listdir(tmp_path)) == [".report.lock", "report.xlsx"]


def test_a_kept_copy_is_never_replaced(tmp_path, capfd):
    """A second damaged file is kept under a name of its own; the first kept copy stays as it was."""
    for n, content in enumerate([b"first damage", b"second damage", b"third damage"], 1):
        (tmp_path / "report.xlsx").write_bytes(content)
        append({"s": [("A", "r", str(n))]}, tmp_path)
        err = capfd.readouterr().err
        if n == 1:
            kept = tmp_path / "report.damaged.xlsx"
        else:
            kept = tmp_path / re.search(r"report\.damaged-\w{6}\.xlsx", err)[0]
        assert err.endswith(f" it is kept as {kept} and the spreadsheet is started anew\n"), err
        assert kept.read_bytes() == content
    assert sheet_rows(tmp_path) == [HEADER, ("A", "r", "3", "", "")]
    assert len(os.listdir(tmp_path)) == 5


WRITER = """
import sys
from Waypost.report import BaseInfo
BaseInfo({"s": [(sys.argv[2], "r", "d%d" % i) for i in range(50)]}, sys.argv[1]).create_excel_report()
"""


def test_concurrent_runs_keep_each_others_rows(tmp_path):
    """Writers wait for the report directory's lock from loading to saving, so no run's rows are
    lost to another run's save."""
    append({}, tmp_path)
    fd = os.open(tmp_path / ".report.lock", os.O_RDWR | os.O_NOFOLLOW)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        procs = [subprocess.Popen([PYTHON, "-c", WRITER, str(tmp_path), name],
                                  env={**os.environ, "HOME": str(tmp_path)}) for name in "ABCD"]
        time.sleep(1.0)
        assert all(p.poll() is None for p in procs)  # waiting for the lock
        assert sheet_rows(tmp_path) == [HEADER]
    finally:
        fcntl.flock(fd, fcntl.LOCK_UN)
        os.close(fd)
    assert [p.wait(timeout=60) for p in procs] == [0] * 4
    rows = sheet_rows(tmp_path)
    assert rows[0] == HEADER and len(rows) == 5
    assert sorted(r[0] for r in rows[1:]) == list("ABCD")
    assert sorted(os.listdir(tmp_path)) == [".report.lock", "report.xlsx"]


NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
BOTH = """
import sys
from Waypost.report import BaseInfo
writer = BaseInfo({"s": [("A", "r", "d")]}, sys.argv[1])
try:
    writer.create_report()
    writer.create_excel_report()
except OSError as e:
    print(type(e).__name__, e.filename)
"""


@pytest.fixture
def shared_folder():
    """A report folder under /tmp that another account can reach (the test's own is private)."""
    import shutil
    import tempfile
    folder = tempfile.mkdtemp(prefix="waypost-report-lock-")
    os.chmod(folder, 0o755)
    yield folder
    shutil.rmtree(folder)


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act as another account")
def test_another_account_cannot_stall_the_writers(shared_folder):
    """A lock another account holds on the report folder itself keeps no writer waiting: the lock
    is on a file in it that only the writing account can open."""
    holder = subprocess.Popen(NOBODY + ["flock", "-o", shared_folder, "sleep", "120"])
    try:
        time.sleep(0.5)
        assert holder.poll() is None
        proc = subprocess.run([PYTHON, "-c", BOTH, shared_folder], capture_output=True, text=True,
                              timeout=60)
        assert proc.returncode == 0 and proc.stdout == "", proc.stderr
    finally:
        holder.kill()
        holder.wait()
    lock = os.stat(os.path.join(shared_folder, ".report.lock"))
    assert (lock.st_uid, lock.st_mode & 0o7777) == (0, 0o600)
    opened = subprocess.run(NOBODY + ["cat", os.path.join(shared_folder, ".report.lock")],
                            capture_output=True, text=True)
    assert opened.returncode != 0 and "Permission denied" in opened.stderr


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act as another account")
@pytest.mark.parametrize("plant", [["touch"], ["ln", "-s", "/etc/waypost-report-lock-target"]],
                         ids=["file", "link"])
def test_a_lock_file_planted_by_another_account_is_refused(plant, shared_folder):
    os.chmod(shared_folder, 0o1777)
    lock = os.path.join(shared_folder, ".report.lock")
    subprocess.run(NOBODY + [*plant, lock], check=True)
    proc = subprocess.run([PYTHON, "-c", BOTH, shared_folder], capture_output=True, text=True,
                          timeout=60)
    assert proc.stdout.split()[1] == lock, proc.stderr
    assert sorted(os.listdir(shared_folder)) == [".report.lock"]
    assert not os.path.lexists("/etc/waypost-report-lock-target")


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act as another account")
def test_names_another_account_took_leave_the_damaged_report_a_name(shared_folder):
    """In a report folder everyone may write, another account cannot use up the names a damaged
    report is kept under: it is kept under one nobody could foresee, and the new report written."""
    os.chmod(shared_folder, 0o1777)
    taken = ["report.damaged.xlsx"] + [f"report.damaged-{n}.xlsx" for n in range(2, 1001)]
    subprocess.run(NOBODY + ["sh", "-c", 'cd "$1" && shift && for n; do ln -s /etc/passwd "$n"; done',
                             "-", shared_folder, *taken], check=True)
    with open(os.path.join(shared_folder, "report.xlsx"), "wb") as damaged:
        damaged.write(b"damaged")
    proc = subprocess.run([PYTHON, "-c", BOTH, shared_folder], capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0 and proc.stdout == "", proc.stdout + proc.stderr
    kept = re.findall(r"it is kept as (\S+) and", proc.stderr)
    assert len(kept) == 1 and os.path.basename(kept[0]) not in taken, proc.stderr
    with open(kept[0], "rb") as copy:
        assert copy.read() == b"damaged" and os.fstat(copy.fileno()).st_uid == 0
    assert sheet_rows(pathlib.Path(shared_folder)) == [HEADER, ("A", "r", "d", "", "")]
    assert all(os.readlink(os.path.join(shared_folder, n)) == "/etc/passwd" for n in taken)


def a_link(path):
    target = path.parent / "elsewhere.xlsx"
    Workbook().save(target)
    path.symlink_to(target)
    return "a link", target


def a_fifo(path):
    os.mkfifo(path)
    return "not a regular file", None


def another_accounts(path):
    Workbook().save(path)
    os.chown(path, 65534, 65534)
    return "another account's file (uid 65534)", None


def too_large(path):
    with open(path, "wb") as f:
        f.truncate((64 << 20) + 1)
    return "larger than 64 MiB", None


@pytest.mark.parametrize("plant", [a_link, a_fifo, another_accounts, too_large],
                         ids=lambda f: f.__name__)
def test_only_a_regular_spreadsheet_of_ours_is_appended_to(plant, tmp_path, capfd):
    """Anything else at the name (which a run before could have met) is not opened, never waited
    on: one line says so, and the spreadsheet is started anew in its place."""
    if plant is another_accounts and os.geteuid() != 0:
        pytest.skip("gives a file to another account (needs root)")
    path = tmp_path / "report.xlsx"
    says, target = plant(path)
    before = target.read_bytes() if target else None
    rows = append({"s": [("A", "r", "x")]}, tmp_path)
    assert rows == [HEADER, ("A", "r", "x", "", "")]
    assert capfd.readouterr().err == \
        f"report: {path} is {says}; the spreadsheet is started anew\n"
    assert path.is_file() and not path.is_symlink() and path.stat().st_uid == os.geteuid()
    if target:
        assert target.read_bytes() == before


# Run in a mount namespace of its own, on a small tmpfs mounted at argv[1]: a first run writes the
# report, `plant` (argv[2]) puts something else at report.xlsx, a filler file outside the report
# folder takes every byte left, then two runs append. Prints what was found and what each run
# raised, said and left, as JSON.
ON_A_FULL_DISK = r"""
import errno, io, json, os, subprocess, sys
from Waypost.report import BaseInfo
mount, plant = sys.argv[1:]
subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "waypost-report-test", mount], check=True)
folder = os.path.join(mount, "report")
os.mkdir(folder)
BaseInfo({"s": [("A", "r", "d")]}, folder).create_excel_report()
report = os.path.join(folder, "report.xlsx")
os.unlink(report)
if plant == "damaged":
    with open(report, "wb") as f:
        f.write(b"not a zip\n")
else:
    with open(os.path.join(mount, "elsewhere.xlsx"), "wb") as f:
        f.write(b"the link's target\n")
    os.symlink("../elsewhere.xlsx", report)
with open(os.path.join(mount, "filler"), "wb", buffering=0) as f:
    for block in (1 << 16, 1 << 12, 1):
        try:
            while True:
                f.write(bytes(block))
        except OSError as e:
            if e.errno != errno.ENOSPC:
                raise

def listing():
    found = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.islink(path):
            found[name] = ["link", os.readlink(path)]
        else:
            with open(path, "rb") as f:
                found[name] = [f.read().decode("latin-1"), os.fstat(f.fileno()).st_nlink]
    return found

runs = []
before = listing()
for _ in range(2):
    sys.stderr = said = io.StringIO()
    try:
        BaseInfo({"s": [("A", "r", "d")]}, folder).create_excel_report()
        raised = None
    except OSError as e:
        raised = [e.errno, e.filename]
    finally:
        sys.stderr = sys.__stderr__
    runs.append({"raised": raised, "said": said.getvalue(), "left": listing()})
print(json.dumps({"folder": folder, "before": before, "runs": runs}))
"""


@pytest.fixture(scope="module")
def tmpfs_mounts(tmp_path_factory):
    """Skips unless this account can mount a tmpfs in a mount namespace of its own."""
    if os.geteuid() != 0:
        pytest.skip("mounts a small tmpfs in a mount namespace of its own (needs root)")
    folder = tmp_path_factory.mktemp("tmpfs")
    made = subprocess.run(["unshare", "--mount", "--propagation", "private",
                           "mount", "-t", "tmpfs", "-o", "size=1m", "waypost-report-test",
                           str(folder)], capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip(f"no tmpfs can be mounted in a mount namespace here: {made.stderr.strip()}")


@pytest.mark.parametrize("plant, found", [
    pytest.param("damaged", ["not a zip\n", 1], id="damaged"),
    pytest.param("link", ["link", "../elsewhere.xlsx"], id="a-link"),
])
def test_a_report_that_cannot_be_written_leaves_the_folder_as_found(tmpfs_mounts, tmp_path,
                                                                     plant, found):
    """On a full file system, a run that would start the spreadsheet anew (a damaged one kept
    aside, a link replaced) fails naming report.xlsx, says nothing of a new start and leaves the
    folder as it was: the thing at the name as it was, no kept name, no temporary file; a second
    run the same."""
    proc = subprocess.run(["unshare", "--mount", "--propagation", "private",
                           PYTHON, "-c", ON_A_FULL_DISK, str(tmp_path), plant],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    seen = json.loads(proc.stdout)
    before = seen["before"]
    assert before == {".report.lock": ["", 1], "report.xlsx": found}
    for run in seen["runs"]:
        assert run["raised"] == [errno.ENOSPC, f"{seen['folder']}/report.xlsx"], run
        assert run["left"] == before, run["left"]
        assert run["said"] == "", run["said"]
