"""Two small library directories built with gcc: old/ and new/ whose libraries gain, lose and move
symbols, change file name or soname, sit in subfolders or have no soname at all."""
import subprocess
import tempfile
from pathlib import Path

P = "waypost-fx-lid-"


def gcc(*args):
    subprocess.run(["gcc", *args], check=True, capture_output=True)


def library(folder: Path, file: str, symbols, soname=None, version=None):
    """A shared library providing the functions `symbols` (under the version `version` when
    given), with `soname` as DT_SONAME (none when None)."""
    folder.mkdir(parents=True, exist_ok=True)
    src = Path(tempfile.mkdtemp(prefix=P + "src-")) / (file.strip().replace("\n", "_") + ".c")
    src.write_text("".join(f"int {s}(void) {{ return {i}; }}\n" for i, s in enumerate(symbols)))
    args = ["-shared", "-fPIC", "-o", str(folder / file), str(src)]
    if soname:
        args.append(f"-Wl,-soname,{soname}")
    if version:
        script = src.with_suffix(".map")
        script.write_text(f"{version} {{ global: {'; '.join(symbols)}; local: *; }};\n")
        args.append(f"-Wl,--version-script={script}")
    gcc(*args)
    return str(folder / file)


def build_trees(root: Path):
    """Builds root/old and root/new; returns the folders and the paths by name."""
    old, new = root / "old", root / "new"
    so = lambda n, v=1: f"lib{P}{n}.so.{v}"  # noqa: E731
    paths = {}
    # a: loses a_lost, gains three; b: identical (versioned); c: gains two.
    paths["a_old"] = library(old, so("a"), ["a_keep", "a_lost"], so("a"))
    paths["a_new"] = library(new, so("a"), ["a_keep", "a_n1", "a_n2", "a_n3"], so("a"))
    paths["b_old"] = library(old, so("b"), ["b_one", "b_two"], so("b"), "WFX_LID_1")
    paths["b_new"] = library(new, so("b"), ["b_one", "b_two"], so("b"), "WFX_LID_1")
    paths["c_old"] = library(old, so("c"), ["c_one"], so("c"))
    paths["c_new"] = library(new, so("c"), ["c_one", "c_two", "c_three"], so("c"))
    # d: old only, its m_moved moves to e, its s_split to e and f (both new only).
    paths["d_old"] = library(old, so("d"), ["d_one", "m_moved", "s_split"], so("d"))
    paths["e_new"] = library(new, so("e"), ["e_one", "m_moved", "s_split"], so("e"))
    paths["f_new"] = library(new / "sub", so("f"), ["f_one", "s_split"], so("f"))
    # r: renamed file, same soname; s: same file name, soname changed.
    paths["r_old"] = library(old, so("r") + ".0", ["r_one"], so("r"))
    paths["r_new"] = library(new, f"lib{P}r-renamed.so", ["r_one"], so("r"))
    paths["s_old"] = library(old, f"lib{P}s.so", ["s_one"], so("s", 1))
    paths["s_new"] = library(new, f"lib{P}s.so", ["s_one"], so("s", 2))
    # t: two files of old/ with one soname, one of them in a subfolder.
    paths["t_old1"] = library(old, so("t"), ["t_one", "t_both"], so("t"))
    paths["t_old2"] = library(old / "deep" / "er", f"lib{P}t-copy.so", ["t_two", "t_both"], so("t"))
    paths["t_new"] = library(new, so("t"), ["t_one", "t_two", "t_both"], so("t"))
    # Plugins without a soname: keyed by their file names.
    paths["px_old"] = library(old / "plugins", f"{P}px.so", ["px_one"])
    paths["px_new"] = library(new / "plugins", f"{P}px.so", ["px_one", "px_two"])
    paths["py_old"] = library(old / "plugins", f"{P}py.so", ["py_one"])
    paths["py_new"] = library(new / "plugins", f"{P}py.so", ["py_one"])
    # Not listed: an executable, a link to a library, a text file.
    (root / "main.c").write_text("int main(void) { return 0; }\n")
    gcc("-o", str(new / f"{P}prog"), str(root / "main.c"))
    (new / f"lib{P}b.so").symlink_to(so("b"))
    (old / f"{P}notes.txt").write_text("not a library\n")
    return old, new, paths


def find_order(folder):
    """Regular files under `folder` in the order find lists them."""
    out = subprocess.run(["find", str(folder), "-type", "f", "-print0"], capture_output=True,
                         check=True).stdout
    return [p.decode() for p in out.split(b"\0") if p]
