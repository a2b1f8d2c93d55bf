"""scripts/install-deps: which packages each use needs, on each supported Debian release; every
module a shipped command imports comes with the main job's packages."""
import ast
import functools
import json
import re
import subprocess
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "install-deps"
RELEASES = ["bookworm", "trixie"]
# What only the tests and benchmarks use: none of it goes onto a machine the main job checks.
TEST_ONLY = {"chromium", "chromium-driver", "python3-selenium", "fonts-wqy-zenhei", "googletest",
             "libgtest-dev", "python3-pytest", "default-jdk-headless", "default-jre-headless", "xvfb",
             "notification-daemon", "xdotool", "imagemagick", "apt-file", "lsof"}


def names(*args):
    out = subprocess.run([str(SCRIPT), "--print", *args], capture_output=True, text=True, check=True)
    lines = out.stdout.splitlines()
    assert len(lines) == len(set(lines)), "each name once"
    return lines


def this_release():
    for line in Path("/etc/os-release").read_text().splitlines():
        if line.startswith("VERSION_CODENAME="):
            return line.split("=", 1)[1].strip('"')
    return ""


@pytest.mark.parametrize("release", RELEASES)
def test_groups(release):
    main = names("--release", release)
    unit = names("--release", release, "unit")
    tests = names("--release", release, "tests")
    assert main == names("--release", release, "main")
    assert not TEST_ONLY & set(main)
    assert set(unit) - set(main) == {"googletest", "libgtest-dev", "libglib2.0-bin", "lsof"}
    assert TEST_ONLY <= set(tests) and set(unit) <= set(tests)


@pytest.mark.parametrize("release, present, absent", [
    ("bookworm", {"libqt5gui5", "libqt5core5a", "libpython3.11-stdlib", "libpython3.11-minimal"},
     {"libqt5gui5t64", "libpython3.13-stdlib"}),
    ("trixie", {"libqt5gui5t64", "libqt5core5t64", "libpython3.13-stdlib", "libpython3.13-minimal"},
     {"libqt5gui5", "libqt5core5a", "libpython3.11-stdlib", "libpython3.11-minimal"}),
])
def test_release_names(release, present, absent):
    tests = set(names("--release", release, "tests"))
    assert present <= tests and not absent & tests
    assert not any(n.startswith("openjdk-") for n in tests), "the release's default JDK, whatever its version"


def test_default_is_this_machine():
    release = this_release()
    if release not in RELEASES:
        pytest.skip(f"not a supported release: {release!r}")
    assert names("tests") == names("--release", release, "tests")


def test_every_name_is_in_this_machines_archive():
    release = this_release()
    if release not in RELEASES:
        pytest.skip(f"not a supported release: {release!r}")
    wanted = names("tests")
    # Another apt-get update on this machine replaces the lists under apt-cache: ask again then.
    for _ in range(10):
        done = subprocess.run(["apt-cache", "policy", *wanted], capture_output=True, text=True)
        if done.returncode == 0:
            break
        time.sleep(3)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    # apt-cache policy prints one block per known name; a name the archive lacks has no block, or no
    # candidate.
    blocks, current = {}, None
    for line in out.splitlines():
        if line and not line.startswith(" "):
            current = line.rstrip(":")
            blocks[current] = ""
        elif current:
            blocks[current] += line + "\n"
    if all("Candidate: (none)" in b and "Installed: (none)" in b for b in blocks.values()):
        pytest.skip("no package lists on this machine (apt-get update)")
    lacking = [n for n in wanted if n not in blocks or "Candidate: (none)" in blocks[n]]
    assert lacking == []


@pytest.mark.parametrize("args, status, message", [
    (["--release", "sid"], 1, "not supported"),
    (["--release"], 2, "usage"),
    (["everything"], 2, "usage"),
])
def test_refuses(args, status, message):
    out = subprocess.run([str(SCRIPT), "--print", *args], capture_output=True, text=True)
    assert out.returncode == status and message in out.stderr and out.stdout == ""



# What goes onto the machine being checked: the commands (Python) and the native modules they load,
# which import Python modules through pybind11.
# The launcher's own modules sit beside it (check_endings.py, ...), found from its location.
LAUNCHER_MODULES = sorted(p.stem for p in (ROOT / "launcher").glob("*.py"))
SHIPPED = ["launcher/waypost-check", "launcher/waypost-depcheck",
           *(f"launcher/{m}.py" for m in LAUNCHER_MODULES), "waypost", "kinfold"]
OURS = {"Waypost", "Kinfold", *LAUNCHER_MODULES}
NATIVE_IMPORT = re.compile(r'module_::import\("([A-Za-z0-9_.]+)"\)')


def imported(shipped):
    """The top-level names of the modules imported anywhere in a shipped command or module tree."""
    path = ROOT / shipped
    if path.is_file():
        names = set()
        for node in ast.walk(ast.parse(path.read_text())):
            if isinstance(node, ast.Import):
                names.update(a.name for a in node.names)
            elif isinstance(node, ast.ImportFrom) and node.level == 0:
                names.add(node.module)
    else:
        names = {m for f in sorted(path.rglob("*.[ch]pp"))
                 for m in NATIVE_IMPORT.findall(f.read_text(errors="replace"))}
    return {n.split(".")[0] for n in names}


@functools.lru_cache(maxsize=None)
def main_job_packages():
    """The packages of the main list with everything they depend on, as installed here."""
    seen, todo = set(), set(names())
    while todo:
        done = subprocess.run(["dpkg-query", "-W", "-f", "${Package}\t${Pre-Depends}, ${Depends}\n",
                               *sorted(todo)], capture_output=True, text=True)
        seen |= todo
        found = set()
        for line in done.stdout.splitlines():
            package, _, depends = line.partition("\t")
            found.add(package)
            for alternative in re.split(r"[,|]", depends):
                name = alternative.split("(")[0].strip().split(":")[0]
                if name:
                    found.add(name)
        todo = found - seen
    return seen


def owners(modules):
    """module -> the package that installs the file Debian's interpreter imports under that name
    ("" for a module built into the interpreter, None when it finds none)."""
    done = subprocess.run(["/usr/bin/python3", "-I", "-c",
                           "import importlib.util, json, sys\n"
                           "specs = {m: importlib.util.find_spec(m) for m in sys.argv[1:]}\n"
                           "print(json.dumps({m: s and (s.origin if s.has_location else '')\n"
                           "                  for m, s in specs.items()}))",
                           *modules], capture_output=True, text=True, check=True)
    origins = json.loads(done.stdout)
    files = sorted(o for o in origins.values() if o)
    # dpkg -S: "package[:arch][, package...]: path" for each path it knows.
    found = subprocess.run(["dpkg", "-S", *files], capture_output=True, text=True).stdout if files \
        else ""
    by_file = {}
    for line in found.splitlines():
        package, _, path = line.partition(": ")
        by_file[path] = package.split(",")[0].split(":")[0]
    return {m: o if not o else by_file.get(o) for m, o in origins.items()}


@pytest.mark.parametrize("shipped", SHIPPED)
def test_what_a_shipped_command_imports_comes_with_the_main_job(shipped):
    """A machine set up by scripts/check alone runs every shipped command: each module they import
    is Python's own or installed by a package of the main list (or one it depends on)."""
    modules = imported(shipped)
    assert modules, f"no import found in {shipped}"
    found = owners(sorted(modules - OURS))
    assert {m: o for m, o in found.items() if o != "" and o not in main_job_packages()} == {}
