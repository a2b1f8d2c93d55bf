"""PythonImportCompare on rows written into a real result database the way the Python-import
collector and its attribute recorder write them, against the target's two maps."""
import pytest

import Waypost.content_verdict as cv
from Waypost.content_scan import PythonImportInfo

NAMES = {"app": "App", "tool": "Tool"}


@pytest.fixture
def tables(database, log):
    PythonImportInfo(database, log, {}, {}).create_table()
    return database


def fill(db, imports, attrs):
    db.insert_batch("INSERT INTO PYTHONIMPORTINFO (debname,file,pyimport,ast) VALUES (?,?,?,?)", imports)
    db.insert_batch("INSERT INTO PYTHONATTRINFO (file,attr) VALUES (?,?)", attrs)
    db.commit()


def compare(db, log, python_json, pyfile_json, names=NAMES):
    c = cv.PythonImportCompare(db, log, {}, names, python_json_dict=python_json,
                               pyfile_json_dict=pyfile_json)
    c.compare_info()
    return c


def test_the_three_kinds_of_finding(tables, log):
    fill(tables, [
        ("app", "/opt/app/old.py", "", "-1"),
        ("app", "/opt/app/main.py", "/usr/lib/m/gone.py|libm\n/usr/lib/m/kept.py|libm\n", ""),
        ("app", "/opt/app/more.py", "/usr/lib/m/kept.py|libm\n", ""),
        ("tool", "/opt/tool/t.py", "/usr/lib/m/full.py|libm\n/usr/lib/x/y.py|notthere\n", ""),
    ], [
        ("/usr/lib/m/gone.py", "a"),
        (" /usr/lib/m/kept.py ", "stale"),          # replaced by the later row (same path once stripped)
        ("/usr/lib/m/kept.py", " f\ng\nh "),
        ("/usr/lib/m/full.py", "f"),
    ])
    target = {"libm": ["/usr/lib/m/kept.py", "/usr/lib/m/full.py"]}
    names = {"/usr/lib/m/kept.py": ["f", "z"], "/usr/lib/m/full.py": ["f", "more"]}
    c = compare(tables, log, target, names)
    status = cv.PythonImportCompare.status
    assert status[0] == ("App ( app )", "python语法兼容风险", "/opt/app/old.py")
    assert status[1] == ("App ( app )", "python文件丢失", "/usr/lib/m/gone.py")
    label, problem, detail = status[2]
    assert (label, detail) == ("App ( app )", "/opt/app/main.py")
    assert problem in ("文件内属性缺失({'g', 'h'})", "文件内属性缺失({'h', 'g'})")
    assert status[3][2] == "/opt/app/more.py" and len(status) == 4  # tool's module is all there
    assert c.unfix_deb_set == {"App"}
    info = log.texts("info")
    assert info[:2] == ["python语法兼容风险(app)", "python文件丢失(/usr/lib/m/gone.py)"]
    assert info[2] == problem and len(info) == 4


def test_empty_target_map_reports_syntax_risks_only(tables, log):
    fill(tables, [("app", "/opt/app/old.py", "", "-1"),
                  ("app", "/opt/app/main.py", "/usr/lib/m/gone.py|libm\n", "")], [])
    c = compare(tables, log, {}, {})
    assert [s[1] for s in cv.PythonImportCompare.status] == ["python语法兼容风险"]
    assert c.unfix_deb_set == set()


def test_odd_lines_and_missing_records_do_not_end_the_comparison(tables, log):
    """Plain module names (the collector's own rows), a path holding "|", and a module file with no
    recorded names: the first are not owner lines, the second is judged by its last "|", the third
    is logged and passed over; the rows after them are still judged."""
    fill(tables, [
        ("app", "/opt/app/a.py", "json\nyaml\n", ""),
        ("app", "/opt/app/b.py", "/usr/lib/m/odd|name.py|libm\n/usr/lib/m/norecord.py|libm\n", ""),
        ("tool", "/opt/tool/t.py", "/usr/lib/m/gone.py|libm\n", ""),
    ], [("/usr/lib/m/odd|name.py", "x")])
    target = {"libm": ["/usr/lib/m/odd|name.py", "/usr/lib/m/norecord.py"]}
    c = compare(tables, log, target, {"/usr/lib/m/odd|name.py": []})
    status = cv.PythonImportCompare.status
    assert status[0] == ("App ( app )", "文件内属性缺失({'x'})", "/opt/app/b.py")
    assert status[1] == ("Tool ( tool )", "python文件丢失", "/usr/lib/m/gone.py")
    assert len(status) == 2 and c.unfix_deb_set == {"App", "Tool"}
    assert any("/usr/lib/m/norecord.py" in t for t in log.texts("error"))


def test_without_database_or_tables_the_error_reaches_the_caller(database, log):
    with pytest.raises(Exception):
        compare(None, log, {}, {})
    with pytest.raises(Exception):
        compare(database, log, {}, {})
