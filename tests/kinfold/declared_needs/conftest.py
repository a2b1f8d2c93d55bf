"""Fixtures of the static dependency check: fixture packages (installed and as .deb) and a local
file: repository that apt-file searches through a private APT configuration."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))
from fixtures.debs import Deb, Elf  # noqa: E402
from fixtures.home import use_private_home  # noqa: E402
from fixtures.package_manager import apt_get  # noqa: E402

use_private_home("waypost-depcheck-")

REPO = Path(__file__).resolve().parents[3]
GHOST_C = "int ghost(void) { return 9; }\n"
APP_C = ('#include <zlib.h>\nextern int ghost(void);\nextern int own(void);\n'
         'const char *bus = "com.tavro.appmanager";\n'
         'int main(void) { return ghost() + own() + (int)zlibVersion()[0]; }\n')
UNIT = "[Unit]\nRequires=a.service b.service\nRequires\nBindsTo=c.service\n"
HOSTILE = ["a b", "$(touch PWNED)", "`touch PWNED`", 'q"uote', "semi;touch PWNED"]


def ghost_lib(folder):
    """libghost.so.9: linked against at build time, never installed (only in the repository)."""
    lib = folder / "ghostlib" / "libghost.so.9"
    lib.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["gcc", "-shared", "-fPIC", "-Wl,-soname,libghost.so.9", "-o", str(lib), "-xc", "-"],
                   input=GHOST_C, text=True, check=True)
    (lib.parent / "libghost.so").symlink_to("libghost.so.9")
    return lib


def app_deb(folder, name="waypost-fx-dc-app"):
    ghost = ghost_lib(folder)
    own = folder / "ownlib" / "libdcown.so"
    own.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["gcc", "-shared", "-fPIC", "-o", str(own), "-xc", "-"],
                   input="int own(void) { return 1; }\n", text=True, check=True)
    libs = [f"-L{ghost.parent}", "-lghost", f"-L{own.parent}", "-ldcown", "-lz"]
    files = {"/lib/systemd/system/waypost-fx-dc.service": UNIT,
             "/usr/share/doc/" + name + "/DEBIAN-notes": "notes\n"}
    for i, odd in enumerate(HOSTILE):
        files[f"/usr/share/{name}/{odd}.txt"] = f"{i}\n"
    return Deb(name, files=files,
               elves={"/usr/bin/dcapp": Elf(APP_C, libs=libs),
                      "/usr/lib/x86_64-linux-gnu/libdcown.so": Elf("int own(void) { return 1; }\n",
                                                                    flags=["-shared", "-fPIC"])},
               control={"Depends": "libc6 (>= 2.34), foo | bar, qux"})


@pytest.fixture(scope="session")
def apt_repo(tmp_path_factory):
    """A private APT configuration over a local repository holding libghost.so.9 in the package
    waypost-fx-dc-ghost: the real apt-get update and apt-file search read it."""
    if os.geteuid() != 0:
        pytest.skip("apt-get update needs root")
    root = tmp_path_factory.mktemp("aptrepo")
    repo = root / "repo"
    repo.mkdir()
    ghost = ghost_lib(root)
    Deb("waypost-fx-dc-ghost", files={"/usr/lib/x86_64-linux-gnu/libghost.so.9": ghost.read_bytes()}
        ).build(repo)
    for tree in repo.glob("*.tree"):
        subprocess.run(["rm", "-rf", str(tree)], check=True)
    for what, out in (("packages", "Packages"), ("contents", "Contents-amd64")):
        (repo / out).write_bytes(subprocess.run(["apt-ftparchive", what, "."], cwd=repo,
                                                check=True, capture_output=True).stdout)
    (repo / "Release").write_bytes(subprocess.run(["apt-ftparchive", "release", "."], cwd=repo,
                                                  check=True, capture_output=True).stdout)
    for d in ("lists/partial", "cache/archives/partial", "sources.list.d"):
        (root / d).mkdir(parents=True)
    (root / "sources.list").write_text(f"deb [trusted=yes] file:{repo} ./\n")
    conf = root / "apt.conf"
    conf.write_text(f'Dir::Etc::sourcelist "{root}/sources.list";\n'
                    f'Dir::Etc::sourceparts "{root}/sources.list.d";\n'
                    f'Dir::State::lists "{root}/lists";\n'
                    f'Dir::Cache "{root}/cache";\n')
    env = {**os.environ, "APT_CONFIG": str(conf)}
    apt_get("update", "-qq", env=env)
    return env
