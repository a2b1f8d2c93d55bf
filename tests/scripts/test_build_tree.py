"""scripts/build: a build tree made on another release, compiler, Python or CMake (the same checkout
after an operating-system upgrade) is configured anew, never reused; one made here is kept."""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "build"

# Stand-ins that say which version they are ($VERSION) and record their calls; the configure step
# makes a cache as CMake does.
CMAKE = """#!/bin/sh
if [ "$1" = --version ]; then echo "cmake version $CMAKE_STANDIN_VERSION"; echo; exit 0; fi
echo "$*" >>"$CALLS"
if [ "$1" = -S ]; then mkdir -p build && touch build/CMakeCache.txt; fi
"""
CXX = """#!/bin/sh
echo "c++ (Debian $CXX_STANDIN_VERSION) $CXX_STANDIN_VERSION"
"""


@pytest.fixture
def checkout(tmp_path):
    root = tmp_path / "checkout"
    (root / "scripts").mkdir(parents=True)
    shutil.copy(SCRIPT, root / "scripts" / "build")
    for name in ("python-env", "target-lists"):
        shutil.copy(SCRIPT.parent / name, root / "scripts" / name)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, text in [("cmake", CMAKE), ("c++-standin", CXX)]:
        (bin_dir / name).write_text(text)
        (bin_dir / name).chmod(0o755)
    calls = tmp_path / "calls"
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", CALLS=str(calls),
               CXX=str(bin_dir / "c++-standin"), CXX_STANDIN_VERSION="12.2.0", CMAKE_STANDIN_VERSION="3.25.1")

    def build(**versions):
        run_env = dict(env, **versions)
        calls.write_text("")
        done = subprocess.run([str(root / "scripts" / "build")], env=run_env, capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        return done.stderr, calls.read_text().splitlines()

    return root, build


def stamp(root):
    return (root / "build" / "waypost-platform").read_text()


def test_first_build_records_the_platform(checkout):
    root, build = checkout
    _, calls = build()
    assert calls[0].startswith("-S . -B build") and calls[1].startswith("--build build")
    text = stamp(root)
    assert "c++ (Debian 12.2.0) 12.2.0" in text and "cmake version 3.25.1" in text and "Python 3." in text
    release = subprocess.run(["sh", "-c", ". /etc/os-release && echo \"$ID $VERSION_ID\""],
                             capture_output=True, text=True, check=True).stdout.strip()
    assert text.startswith(release + ";")


def test_same_platform_keeps_the_tree(checkout):
    root, build = checkout
    build()
    (root / "build" / "object.o").write_text("built")
    err, _ = build()
    assert (root / "build" / "object.o").exists() and "anew" not in err


@pytest.mark.parametrize("change", [
    dict(CXX_STANDIN_VERSION="14.2.0"),
    dict(CMAKE_STANDIN_VERSION="3.31.6"),
    "no record",
])
def test_other_platform_rebuilds_from_scratch(checkout, change):
    root, build = checkout
    if change == "no record":
        # A tree configured before the platform was recorded: nothing says what made it.
        (root / "build").mkdir()
        (root / "build" / "CMakeCache.txt").write_text("CMAKE_CXX_COMPILER:FILEPATH=/usr/bin/c++\n")
        (root / "build" / "object.o").write_text("old")
        err, _ = build()
        assert "an unrecorded system" in err
    else:
        build()
        (root / "build" / "object.o").write_text("old")
        before = stamp(root).strip()
        err, _ = build(**change)
        assert before in err and "building anew" in err and stamp(root) != before
    assert not (root / "build" / "object.o").exists()
    assert (root / "build" / "CMakeCache.txt").exists()


def test_a_folder_without_a_cmake_cache_is_left_alone(checkout):
    """Only a CMake build tree is ever removed."""
    root, build = checkout
    (root / "build").mkdir()
    (root / "build" / "notes.txt").write_text("mine")
    build()
    assert (root / "build" / "notes.txt").read_text() == "mine"
