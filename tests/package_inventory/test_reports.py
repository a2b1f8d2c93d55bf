"""The migration analysis and the two report writers on hand-built inputs: whole results and whole
report files, byte for byte."""
import pytest

from Waypost.package_inventory import LibInDirInfo

A, B, C = "libA.so.1", "libB.so.1", "libC.so.1"
PATHS_OLD = {A: "/o/libA.so.1", B: "/o/libB.so.1"}
PATHS_NEW = {A: "/n/libA.so.1", B: "/n/libB.so.1", C: "/n/libC.so.1"}


@pytest.fixture
def c(log):
    return LibInDirInfo(None, log)


def mig(symbol, f, t, old=PATHS_OLD, new=PATHS_NEW):
    return {"symbol": symbol, "from_lib": f, "to_lib": t, "old_path": old.get(f, "未知"),
            "new_path": new.get(t, "未知")}


@pytest.mark.parametrize("old,new,expected", [
    ({}, {}, ([], [], [])),
    ({"s": [A]}, {"s": [A]}, ([], [], [])),
    ({"s": [A]}, {"s": [B]}, ([mig("s", A, B)], [], [])),
    ({"s": [A, B]}, {"s": [C]}, ([mig("s", A, C), mig("s", B, C)], [],
                                 [{"symbol": "s", "old_libs": [A, B], "type": "old_version"}])),
    ({"s": [A]}, {"s": [A, B]}, ([], [], [{"symbol": "s", "new_libs": [A, B], "type": "new_version"}])),
    ({"s": [A, A]}, {"s": [B]}, ([mig("s", A, B), mig("s", A, B)], [],
                                 [{"symbol": "s", "old_libs": [A, A], "type": "old_version"}])),
    ({"s": [A, B]}, {"s": [C, B]}, ([], [], [
        {"symbol": "s", "old_libs": [A, B], "type": "old_version"},
        {"symbol": "s", "new_libs": [C, B], "type": "new_version"}])),
    ({"s": [A, "libX.so"]}, {}, ([], [{"symbol": "s", "old_libs": [A, "libX.so"],
                                       "old_paths": ["/o/libA.so.1", "未知"]}], [])),
    ({"s": ["libX.so"]}, {"s": ["libY.so"]}, ([mig("s", "libX.so", "libY.so")], [], [])),
    ({}, {"only_new": [A]}, ([], [], [])),
])
def test_symbol_migration(c, old, new, expected):
    got = c.analyze_symbol_migration(old, new, PATHS_OLD, new_so_path_dict=PATHS_NEW)
    assert list(got.items()) == list(zip(
        ["migrated_symbols", "missing_symbols", "duplicated_symbols"], expected))
    assert all(list(e) == ["symbol", "from_lib", "to_lib", "old_path", "new_path"]
               for e in got["migrated_symbols"])


def test_symbol_migration_keeps_old_map_order(c):
    got = c.analyze_symbol_migration({"z": [A], "a": [A], "m": [A]}, {}, PATHS_OLD, {})
    assert [e["symbol"] for e in got["missing_symbols"]] == ["z", "a", "m"]


def test_symbol_migration_rejects_what_is_not_a_mapping(c):
    with pytest.raises(AttributeError):
        c.analyze_symbol_migration([("s", [A])], {}, {}, {})


EMPTY = {"migrated_symbols": [], "missing_symbols": [], "duplicated_symbols": []}
FULL = {
    "migrated_symbols": [mig("m1", A, C), mig("m2", A, C), mig("m3", B, "libX.so"), mig("m4", B, C)],
    "missing_symbols": [{"symbol": "x", "old_libs": [A], "old_paths": ["/o/libA.so.1"]},
                        {"symbol": "y", "old_libs": [A, B], "old_paths": []},
                        {"symbol": "z", "old_libs": [B], "old_paths": []}],
    "duplicated_symbols": [{"symbol": "d", "old_libs": [A, A], "type": "old_version"},
                           {"symbol": "e", "new_libs": [B, C], "type": "new_version"},
                           {"symbol": "f", "new_libs": [C], "type": "other"}],
}
FULL_REPORT = (
    "=== 库级别比较结果 ===\n"
    "libA.so.1\n   缺失符号：x,y\n"
    "libE.so.1\n   缺失符号：\n"
    "libB.so.1\n    无接口删减 ,新增 2 个接口 \n"
    "\n\n=== 符号分析 ===\n"
    "\n的符号:\n"
    "  符号: m1\n    从: libA.so.1 (/o/libA.so.1)\n    到: libC.so.1 (/n/libC.so.1)\n"
    "  符号: m2\n    从: libA.so.1 (/o/libA.so.1)\n    到: libC.so.1 (/n/libC.so.1)\n"
    "  符号: m3\n    从: libB.so.1 (/o/libB.so.1)\n    到: libX.so (未知)\n"
    "  符号: m4\n    从: libB.so.1 (/o/libB.so.1)\n    到: libC.so.1 (/n/libC.so.1)\n"
    "\n缺失的符号 (3 个):\n"
    "  符号: x\n    原属于: libA.so.1\n"
    "  符号: y\n    原属于: libA.so.1, libB.so.1\n"
    "  符号: z\n    原属于: libB.so.1\n"
    "\n重复定义的符号:\n"
    "  符号: d\n    在旧版本中重复定义于: libA.so.1, libA.so.1\n"
    "  符号: e\n    在新版本中重复定义于: libB.so.1, libC.so.1\n"
    "  符号: f\n    在新版本中重复定义于: libC.so.1\n")
FULL_STATS = (
    "=== 符号迁移统计报告 ===\n\n"
    "迁移的符号数量: 4\n缺失的符号数量: 3\n重复定义的符号数量: 3\n"
    "\n按目标库统计:\n  libC.so.1: 3 个符号迁入\n  libX.so: 1 个符号迁入\n")


@pytest.mark.parametrize("res_dict,analysis,report,stats", [
    ({}, EMPTY, "=== 库级别比较结果 ===\n\n\n=== 符号分析 ===\n",
     "=== 符号迁移统计报告 ===\n\n迁移的符号数量: 0\n缺失的符号数量: 0\n重复定义的符号数量: 0\n"),
    ({A: ["x", "y"], "libE.so.1": [], B: "无接口删减 ,新增 2 个接口 "}, FULL, FULL_REPORT, FULL_STATS),
])
def test_reports_byte_for_byte(c, log, result_dir, res_dict, analysis, report, stats):
    for name in ("so_in_dir_compare_res.txt", "symbol_migration_report.txt"):
        (result_dir / name).write_text("an earlier run's much longer report\n" * 100)
    c.save_results(res_dict=res_dict, migration_analysis=analysis)
    assert (result_dir / "so_in_dir_compare_res.txt").read_bytes() == report.encode()
    assert (result_dir / "symbol_migration_report.txt").read_bytes() == stats.encode()
    assert log.texts("info") == [f"结果保存至 {result_dir}/so_in_dir_compare_res.txt",
                                 f"统计报告保存至 {result_dir}/symbol_migration_report.txt"]
    assert [p.name for p in result_dir.iterdir() if p.name.startswith(".")] == []


@pytest.mark.parametrize("res_dict,analysis,error,first_written", [
    ({A: 5}, EMPTY, TypeError, False),
    ({A: [1]}, EMPTY, TypeError, False),
    ({5: "x"}, EMPTY, TypeError, False),
    ({}, {"migrated_symbols": []}, KeyError, False),
    ({}, {**EMPTY, "missing_symbols": [{"symbol": "s"}]}, KeyError, False),
    # Only the statistics fail: the comparison report is whole and stays.
    ({}, {**EMPTY, "migrated_symbols": [{**mig("s", A, B), "to_lib": []}]}, TypeError, True),
])
def test_bad_input_raises_and_keeps_the_previous_report(c, log, result_dir, res_dict, analysis, error,
                                                        first_written):
    """Nothing half-written: a report is either the whole new one or the previous one."""
    c.save_results({}, EMPTY)
    before = [(result_dir / n).read_bytes() for n in ("so_in_dir_compare_res.txt",
                                                       "symbol_migration_report.txt")]
    log.records.clear()
    with pytest.raises(error):
        c.save_results(res_dict, analysis)
    after = [(result_dir / n).read_bytes() for n in ("so_in_dir_compare_res.txt",
                                                      "symbol_migration_report.txt")]
    assert (after[0] != before[0]) is first_written and after[1] == before[1]
    assert log.texts("info") == ([f"结果保存至 {result_dir}/so_in_dir_compare_res.txt"]
                                 if first_written else [])


def test_missing_result_directory_raises_and_logs_nothing(c, log, monkeypatch, tmp_path):
    import Waypost.package_inventory as inv
    monkeypatch.setattr(inv, "result_path", str(tmp_path / "absent"))
    with pytest.raises(FileNotFoundError) as e:
        c.save_results({}, EMPTY)
    assert e.value.filename == f"{tmp_path}/absent/so_in_dir_compare_res.txt"
    assert log.records == []


def test_report_link_is_replaced_not_followed(c, result_dir, tmp_path):
    """A link planted where the report goes is replaced; its target is never written."""
    target = tmp_path / "elsewhere"
    target.write_text("keep me")
    link = result_dir / "symbol_migration_report.txt"
    link.unlink(missing_ok=True)
    link.symlink_to(target)
    c.generate_migration_report(EMPTY)
    assert target.read_text() == "keep me" and not link.is_symlink()
