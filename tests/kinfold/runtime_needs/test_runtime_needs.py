"""The open-file recorder's dialogue on a real terminal: real pgrep and lsof against programs the
tests start, Ctrl-C typed on the terminal, the result file read back."""
import os
import shutil
import subprocess
import tempfile
import textwrap
import time
from pathlib import Path

import pytest

from conftest import COMMAND, CTRL_C, HEADINGS, PYTHON, build_python_dir, read_result, unique_number

PROMPT = "请输入运行中的程序的启动命令："
MACHINE = os.uname().machine


def running(marker):
    """Ids of the processes whose command line holds `marker`."""
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                if marker.encode() in (entry / "cmdline").read_bytes():
                    found.append(int(entry.name))
            except OSError:
                pass
    return found


def write_fake(folder, name, body):
    """A stand-in command `name` in `folder` that ignores the terminal's interrupt, so only the
    recorder's own ending of its child can stop it."""
    path = Path(folder) / name
    path.write_text(f"#!{PYTHON}\nimport os, signal, sys, time\n"
                    "signal.signal(signal.SIGINT, signal.SIG_IGN)\n" + textwrap.dedent(body))
    path.chmod(0o755)
    return path


def test_records_the_program_found_by_its_whole_start_command(dialogue, program, tmp_path):
    """A program started with arguments is found (the entry is one pattern); samples merge whole
    lines; names with blanks stay whole; every message is the recorder's own text."""
    n = unique_number()
    watched = tmp_path / "watched dir"
    watched.mkdir()
    proc = program(["sleep", str(n)], cwd=watched)
    run = dialogue(tmp_path)
    run.answer("")
    run.answer(f"sleep {n}")
    run.expect("=== 按 ctrl c 停止收集\n")
    run.pause(2.5)
    run.send(CTRL_C)
    assert run.finish() == 0
    assert run.transcript == (
        f"{PROMPT}\n"
        "===  未找到请重新输入程序启动命令\n"
        f"{PROMPT}sleep {n}\n"
        "=== 成功找到程序\n"
        f"***  {proc.pid} sleep {n}  ***\n"
        "=== 开始收集程序动态依赖。。。每秒收集一次\n"
        "=== 按 ctrl c 停止收集\n"
        "^C\n 收集停止。\n"
        "=== 创建结果存放目录\n"
        f"=== 创建完成:  {tmp_path}/open_file\n"
        "=== 保存收集结果:  sleep_open_file\n"
        "=== 保存完成\n")
    result = read_result(tmp_path / "open_file" / "sleep_open_file")
    assert list(result) == HEADINGS
    libc = f"/usr/lib/{MACHINE}-linux-gnu/libc.so.6"
    assert result["系统内动态库"].count(libc) == 1  # the same line in every sample, held once
    assert {str(watched), "/usr/bin/sleep"} <= set(result["其他文件"])
    assert "NAME" not in sum(result.values(), [])  # lsof's heading line names no open file
    assert result["自包含系统库"] == result["软件包内文件"] == []


def test_entries_not_found_are_asked_again_and_ctrl_c_ends_the_asking(dialogue, tmp_path):
    """Shell text is a pattern, never run; a pattern pgrep refuses is "not found"; Ctrl-C at the
    prompt ends the dialogue with nothing created."""
    marker = tmp_path / "ran"
    entries = ["no-such-program-waypost-fx-kin", f"true; touch {marker}", f"$(touch {marker})",
               "(", "-x", ""]
    run = dialogue(tmp_path)
    for entry in entries:
        run.answer(entry)
        run.expect(f"=== {entry} 未找到请重新输入程序启动命令\n")
    run.expect(PROMPT)
    # The interpreter's input() prints the prompt before it starts reading; a signal inside that
    # instant is only seen with the next line. A person is never that fast.
    run.pause(0.5)
    run.send(CTRL_C)
    assert run.finish() == 0
    assert run.transcript.endswith(f"{PROMPT}^C\n=== 检测结束。。。\n")
    assert not marker.exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == []


def test_ctrl_c_during_the_search_ends_it_and_its_child(dialogue, tmp_path):
    fakes = tempfile.mkdtemp(prefix="waypost-fx-kin-")
    try:
        fake = write_fake(fakes, "pgrep", "open(sys.argv[0] + '.started', 'w').close()\n"
                                          "time.sleep(60)\n")
        run = dialogue(tmp_path, path_prefix=fakes)
        run.answer("anything")
        deadline = time.monotonic() + 10
        while not Path(f"{fake}.started").exists():
            assert time.monotonic() < deadline, "the search never started"
            time.sleep(0.05)
        run.send(CTRL_C)
        assert run.finish() == 0
        assert run.transcript.endswith("^C\n=== 检测结束。。。\n")
        assert running(str(fake)) == []
        assert not (tmp_path / "open_file").exists()
    finally:
        shutil.rmtree(fakes)


@pytest.mark.parametrize("hanging_run", [1, 3])
def test_ctrl_c_during_a_sample_keeps_what_was_gathered_before(dialogue, program, tmp_path,
                                                               hanging_run):
    """The sample that Ctrl-C cuts off adds nothing and its lsof is ended; the ones before stay.
    Cut off in the first sample, the file has its seven headings and no path."""
    n = unique_number()
    program(["sleep", str(n)])
    fakes = tempfile.mkdtemp(prefix="waypost-fx-kin-")
    try:
        runs = Path(fakes) / "runs"
        fake = write_fake(fakes, "lsof", f"""\
            runs = {str(runs)!r}
            k = len(open(runs).read()) + 1 if os.path.exists(runs) else 1
            open(runs, "a").write("x")
            print("COMMAND PID NAME")
            cut_off = k >= {hanging_run}
            print("sleep   1   /cut/off" if cut_off else f"sleep   1   /sample/{{k}}", flush=True)
            if cut_off:
                time.sleep(60)
            """)
        run = dialogue(tmp_path, path_prefix=fakes)
        run.answer(f"sleep {n}")
        deadline = time.monotonic() + 15
        while not (runs.exists() and len(runs.read_text()) >= hanging_run and running(str(fake))):
            assert time.monotonic() < deadline, "the sample to cut off never started"
            run.pause(0.05)
        run.pause(0.3)
        run.send(CTRL_C)
        assert run.finish() == 0
        assert "^C\n 收集停止。\n" in run.transcript
        assert running(str(fake)) == []
        result = read_result(tmp_path / "open_file" / "sleep_open_file")
        assert list(result) == HEADINGS
        gathered = [f"/sample/{k}" for k in range(1, hanging_run)]
        assert result["其他文件"] == gathered
        assert all(paths == [] for heading, paths in result.items() if heading != "其他文件")
    finally:
        shutil.rmtree(fakes)


def test_several_matches_sample_the_first_listed(dialogue, program, tmp_path):
    n = unique_number()
    first_dir, second_dir = tmp_path / "first", tmp_path / "second"
    first_dir.mkdir()
    second_dir.mkdir()
    procs = sorted([program(["sleep", str(n)], cwd=first_dir),
                    program(["sleep", str(n)], cwd=second_dir)], key=lambda p: p.pid)
    run = dialogue(tmp_path)
    run.answer(f"sleep {n}")
    run.expect("=== 按 ctrl c 停止收集\n")
    run.pause(1.5)
    run.send(CTRL_C)
    assert run.finish() == 0
    listing = "\n".join(f"{p.pid} sleep {n}" for p in procs)
    assert f"***  {listing}  ***\n" in run.transcript
    other = read_result(tmp_path / "open_file" / "sleep_open_file")["其他文件"]
    sampled_cwd = os.readlink(f"/proc/{procs[0].pid}/cwd")
    left_cwd = os.readlink(f"/proc/{procs[1].pid}/cwd")
    assert sampled_cwd in other and left_cwd not in other


RUN_WITH_SAVE_PATH = """\
import sys
import Kinfold.runtime_needs as recorder
recorder.save_path = sys.argv[1]
recorder.find_exe_open_file()
"""


@pytest.mark.parametrize("state", ["missing", "folder", "file"])
def test_save_path_is_read_at_call_time(dialogue, program, tmp_path, state):
    n = unique_number()
    program(["sleep", str(n)])
    target = tmp_path / "results" / "of today"
    if state == "folder":
        target.mkdir(parents=True)
        (target / "sleep_open_file").write_text("old\n")
    elif state == "file":
        target.parent.mkdir()
        target.write_text("not a folder\n")
    run = dialogue(tmp_path / "results" if state != "missing" else tmp_path,
                   argv=[PYTHON, "-c", RUN_WITH_SAVE_PATH, str(target)])
    run.answer(f"sleep {n}")
    run.expect("=== 按 ctrl c 停止收集\n")
    run.pause(1.2)
    run.send(CTRL_C)
    status = run.finish()
    if state == "file":
        # Something other than a folder there counts as the folder; writing into it then fails.
        assert status == 1
        assert f"=== 存放目录已存在:  {target}\n" in run.transcript
        assert "NotADirectoryError" in run.transcript
        assert target.read_text() == "not a folder\n"
        return
    assert status == 0
    said = "已存在" if state == "folder" else "创建完成"
    assert f"=== {'存放目录' if state == 'folder' else ''}{said}:  {target}\n" in run.transcript
    result = read_result(target / "sleep_open_file")
    assert list(result) == HEADINGS and "/usr/bin/sleep" in result["其他文件"]
    assert not (tmp_path / "open_file").exists()


def test_end_of_input_at_the_prompt_reaches_the_caller(tmp_path):
    proc = subprocess.run([PYTHON, str(COMMAND)], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, cwd=tmp_path, timeout=30,
                          env={**os.environ, "PYTHONPATH": build_python_dir()})
    assert proc.returncode == 1
    assert proc.stdout == PROMPT
    assert proc.stderr.rstrip().endswith("EOFError: EOF when reading a line")
    assert list(tmp_path.iterdir()) == []


HOLDER = """\
import sys, time
held = [open(p, "rb") for p in open(sys.argv[0] + ".paths").read().splitlines()]
print("ready", flush=True)
time.sleep(600)
"""


@pytest.mark.skipif(os.geteuid() != 0,
                    reason="creates folders under /opt, /var/cache and / (needs root)")
def test_open_files_fall_in_their_categories(dialogue, tmp_path):
    """A program holding real files open: libraries and other files under /opt (a folder with
    blanks too), a name that only starts with "/opt", cache files, a deleted file."""
    u = f"waypost-fx-kin-{os.getpid()}-{time.monotonic_ns()}"
    made = [Path(f"/opt/{u}"), Path(f"/optional-{u}"), Path(f"/var/cache/{u}")]
    files = {
        f"/opt/{u}/lib/libx.so": "自包含系统库",
        f"/opt/{u}/My App/lib/libx.so.1": "自包含系统库",
        f"/opt/{u}/data": "软件包内文件",
        f"/opt/{u}/My App/share/read me.txt": "软件包内文件",
        f"/optional-{u}/x": "软件包内文件",
        f"/var/cache/{u}/x": "缓存文件",
        f"/tmp/{u}.cache": "缓存文件",
    }
    gone = f"/tmp/{u}-gone"
    made += [Path(f"/tmp/{u}.cache"), Path(gone)]
    holder_dir = Path(tempfile.mkdtemp(prefix="waypost-fx-kin-"))
    holder = None
    try:
        for path in [*files, gone]:
            Path(path).parent.mkdir(parents=True, exist_ok=True)
            Path(path).write_text("x")
        script = holder_dir / "holder.py"
        script.write_text(HOLDER)
        Path(f"{script}.paths").write_text("\n".join([*files, gone]) + "\n")
        holder = subprocess.Popen([PYTHON, str(script)], stdout=subprocess.PIPE, text=True,
                                  stdin=subprocess.DEVNULL, start_new_session=True)
        assert holder.stdout.readline() == "ready\n"
        os.unlink(gone)
        run = dialogue(tmp_path)
        run.answer(f"{PYTHON} {script}")
        run.expect("=== 按 ctrl c 停止收集\n")
        run.pause(1.5)
        run.send(CTRL_C)
        assert run.finish() == 0
        assert "=== 保存收集结果:  python3_open_file\n" in run.transcript
        result = read_result(tmp_path / "open_file" / "python3_open_file")
        for path, heading in files.items():
            assert result[heading].count(path) == 1, (path, result)
        assert f"{gone} (deleted)" in result["其他文件"]
    finally:
        if holder:
            holder.kill()
            holder.wait()
            holder.stdout.close()
        for path in made:
            if path.is_dir():
                shutil.rmtree(path)
            elif path.exists():
                path.unlink()
        shutil.rmtree(holder_dir)
