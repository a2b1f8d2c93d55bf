"""scripts/install-deps: which packages each use needs, on each supported Debian release."""
import subprocess
import time
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "install-deps"
RELEASES = ["bookworm", "trixie"]
# What only the tests and benchmarks use: none of it goes onto a machine the main job checks.
TEST_ONLY = {"chromium", "chromium-driver", "python3-selenium", "fonts-wqy-zenhei", "googletest",
             "libgtest-dev", "python3-pytest", "default-jdk-headless", "default-jre-headless", "xvfb",
             "notification-daemon", "xdotool", "imagemagick", "apt-file", "lsof", "python3-click"}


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


def test_main_job_python_modules_come_from_main():
    """The modules the extension modules import at run time are owned by packages of the main group."""
    main = set(names())
    for module in ["apt", "apt_pkg", "yaml", "openpyxl"]:
        origin = subprocess.run(["/usr/bin/python3", "-I", "-c",
                                 f"import {module} as m; print(m.__file__)"],
                                capture_output=True, text=True, check=True).stdout.strip()
        owner = subprocess.run(["dpkg", "-S", origin], capture_output=True, text=True, check=True)
        package = owner.stdout.split(":", 1)[0]
        assert package in main, (module, package)


@pytest.mark.parametrize("args, status, message", [
    (["--release", "sid"], 1, "not supported"),
    (["--release"], 2, "usage"),
    (["everything"], 2, "usage"),
])
def test_refuses(args, status, message):
    out = subprocess.run([str(SCRIPT), "--print", *args], capture_output=True, text=True)
    assert out.returncode == status and message in out.stderr and out.stdout == ""

