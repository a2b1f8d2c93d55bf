"""ZarnConf against real configuration files and a real result database."""
import os
import sqlite3

import pytest

import Waypost.run_settings as run_settings
from Waypost.result_store import TavroUpGradeDataBase
from Waypost.run_settings import ZarnConf
from fixtures.logs import RecordingLog

DEFAULT_TEXT = (
    "# zarn配置文件\n"
    "# 软件包依赖检查\n"
    "deb_list:\n"
    "  - qaxbrowser-safe-stable\n"
    "\n"
    "# 是否输出软件包依赖检查结果\n"
    "output_result: no\n"
    "\n"
    "# 系统内第三方软件包信息收集\uff08在/usr/share/applications内存放desktop文件的软件包\uff09\n"
    "third_app: no\n"
    "\n"
    "# 输出文件存放路径 默认放在/home/user/.zarn下\n"
    "save_path: null\n"
    "\n"
    "# 是否使用在线源进行升级检测\n"
    "# no('使用本地源')|tavro-e1|tavro-e2|tavro-e2-u1|custom|自行指定.list\n"
    "source: no\n"
)
SETTINGS = ["deb_list", "collect_list", "compare_list", "output_result", "third_app", "save_path",
            "deb_file_path", "report_format", "source"]



@pytest.fixture
def dirs(tmp_path, monkeypatch):
    """Result and installation directories of the test (neither exists yet)."""
    result = tmp_path / "home" / ".zarn" / "Waypost"
    opt = tmp_path / "opt" / "zarn" / "Waypost"
    monkeypatch.setattr(run_settings, "result_path", str(result))
    monkeypatch.setattr(run_settings, "opt_path", str(opt))
    return result, opt


def settings_of(conf):
    return {k: getattr(conf, k) for k in SETTINGS}


def test_default_is_written_byte_for_byte_and_read(dirs):
    result, _ = dirs
    log = RecordingLog()
    conf = ZarnConf(log)
    written = result / "config.yaml"
    assert written.read_bytes() == DEFAULT_TEXT.encode("utf-8")
    assert ZarnConf.default_conf_content == DEFAULT_TEXT
    assert log.texts("info") == ["配置文件不存在，正在重新生成\u00b7\u00b7\u00b7", f"config.yaml 文件位置{written}"]
    assert conf.conf_path == str(written)
    assert settings_of(conf) == {
        "deb_list": ["qaxbrowser-safe-stable"], "collect_list": [], "compare_list": [],
        "output_result": False, "third_app": False, "save_path": str(result),
        "deb_file_path": None, "report_format": None, "source": False}
    assert list(vars(conf)) == SETTINGS + ["log", "conf_path"]
    assert [p.name for p in result.iterdir()] == ["config.yaml"]


@pytest.mark.parametrize("in_result, in_opt, found", [
    (True, True, "result"), (False, True, "opt"), (True, False, "result"),
])
def test_search_order(dirs, in_result, in_opt, found):
    result, opt = dirs
    for present, folder, name in ((in_result, result, "result"), (in_opt, opt, "opt")):
        if present:
            folder.mkdir(parents=True)
            (folder / "config.yaml").write_text(f"deb_list: [{name}]\n")
    log = RecordingLog()
    conf = ZarnConf(log)
    expected = (result if found == "result" else opt) / "config.yaml"
    assert conf.conf_path == str(expected) and conf.deb_list == [found]
    assert log.texts("info") == [f"config.yaml 文件位置{expected}"]
    if not in_result:
        assert not result.exists()


@pytest.mark.parametrize("text, key, value", [
    ("save_path: null\n", "save_path", "RESULT"),
    ("save_path: ''\n", "save_path", "RESULT"),
    ("save_path: no\n", "save_path", "RESULT"),
    ("save_path: ~/out\n", "save_path", "~/out"),
    ("save_path: '~/out'\n", "save_path", "~/out"),
    ("save_path: rel/out\n", "save_path", "rel/out"),
    ("source: no\n", "source", False),
    ("source: custom\n", "source", "custom"),
    ("source: /etc/apt/x.list\n", "source", "/etc/apt/x.list"),
    ("output_result: Yes\n", "output_result", True),
    ("report_format: 3\n", "report_format", 3),
    ("collect_list: [a, b]\n", "collect_list", ["a", "b"]),
])
def test_values_are_what_the_yaml_reader_gives(dirs, text, key, value):
    result, _ = dirs
    result.mkdir(parents=True)
    (result / "config.yaml").write_text(text)
    conf = ZarnConf(RecordingLog())
    if value == "RESULT":
        value = str(result)
    assert getattr(conf, key) == value


def test_missing_keys_keep_their_values(dirs):
    result, _ = dirs
    result.mkdir(parents=True)
    (result / "config.yaml").write_text("third_app: yes\n")
    conf = ZarnConf(RecordingLog())
    assert conf.third_app is True and conf.deb_list == [] and conf.source is None


@pytest.mark.parametrize("text, error, words", [
    ("", ValueError, "is empty"),
    ("# only a comment\n", ValueError, "is empty"),
    ("- a\n- b\n", ValueError, "does not hold a mapping"),
    ("just text\n", ValueError, "does not hold a mapping"),
    ("deb_list: [a\n", Exception, "line"),
    ("a: b: c\n", Exception, "line"),
])
def test_bad_configuration_names_the_file_and_changes_nothing(dirs, text, error, words):
    result, _ = dirs
    result.mkdir(parents=True)
    path = result / "config.yaml"
    path.write_text("deb_list: [kept]\n")
    conf = ZarnConf(RecordingLog())
    before = settings_of(conf)
    path.write_text(text)
    with pytest.raises(error) as err:
        conf.get_conf()
    assert str(path) in str(err.value) and words in str(err.value)
    assert settings_of(conf) == before
    with pytest.raises(error):
        ZarnConf(RecordingLog())


def test_undecodable_configuration_names_the_file(dirs):
    result, _ = dirs
    result.mkdir(parents=True)
    path = result / "config.yaml"
    path.write_bytes(b"deb_list: [\xff]\n")
    with pytest.raises(UnicodeDecodeError) as err:
        ZarnConf(RecordingLog())
    assert any(str(path) in note for note in err.value.__notes__)


def test_unusable_result_directory_is_a_clear_error_and_writes_nothing(dirs):
    result, opt = dirs
    result.parent.parent.mkdir(parents=True)
    (result.parent).write_text("a file where the directory should be")
    with pytest.raises(NotADirectoryError) as err:
        ZarnConf(RecordingLog())
    assert err.value.filename == str(result)
    assert not opt.exists()


def test_failed_default_write_leaves_no_file(run_python, tmp_path):
    """The default is written whole or not at all: a write cut short (file size limit) leaves no
    config.yaml that a later run would take for the configuration."""
    home = tmp_path / "home"
    proc = run_python("""
import logging, resource, signal
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (100, 100))
from Waypost.run_settings import ZarnConf
try:
    ZarnConf(logging.getLogger("t"))
except OSError as e:
    print(type(e).__name__, e.filename)
""", home)
    result = home / ".zarn" / "Waypost"
    assert proc.stdout.split() == ["OSError", str(result / "config.yaml")]
    assert list(result.iterdir()) == []


def test_store_file_text_and_settings(dirs, tmp_path):
    result, _ = dirs
    conf = ZarnConf(RecordingLog())
    conf.deb_list = ["中文包", "b"]
    conf.source = "custom"
    db_path = tmp_path / "a.db"
    db = TavroUpGradeDataBase.create(str(db_path))
    conf.save_conf_2_db(db)
    db.close()
    stored = sqlite3.connect(db_path).execute("select config from CONFIGINFO").fetchall()
    assert stored == [(DEFAULT_TEXT,)]

    db_path2 = tmp_path / "b.db"
    db = TavroUpGradeDataBase.create(str(db_path2))
    conf.save_conf_2_db_direct(db)
    with pytest.raises(sqlite3.OperationalError, match="table CONFIGINFO already exists"):
        conf.save_conf_2_db(db)
    db.close()
    con = sqlite3.connect(db_path2)
    stored = con.execute("select config from CONFIGINFO").fetchall()
    con.close()
    assert stored == [(
        "collect_list: []\n"
        "compare_list: []\n"
        "deb_file_path: null\n"
        "deb_list:\n"
        "- 中文包\n"
        "- b\n"
        "output_result: false\n"
        "report_format: null\n"
        f"save_path: {result}\n"
        "source: custom\n"
        "third_app: false\n",)]


def test_store_commits_rows_written_before(dirs, tmp_path):
    conf = ZarnConf(RecordingLog())
    db_path = tmp_path / "a.db"
    db = TavroUpGradeDataBase.create(str(db_path))
    db.create_table("CREATE TABLE EARLIER(x)")
    db.insert("insert into EARLIER values (?)", (1,))
    conf.save_conf_2_db(db)
    db.close()
    con = sqlite3.connect(db_path)
    assert con.execute("select x from EARLIER").fetchall() == [(1,)]
    con.close()


def test_result_directory_comes_from_host_tools(run_python, tmp_path):
    home = tmp_path / "h"
    proc = run_python("""
import logging
from Waypost import host_tools, run_settings
from Waypost.run_settings import ZarnConf
c = ZarnConf(logging.getLogger("t"))
print(run_settings.result_path == host_tools.result_path, run_settings.opt_path, c.conf_path)
""", home)
    assert proc.stdout.split() == ["True", "/opt/zarn/Waypost", f"{home}/.zarn/Waypost/config.yaml"]
