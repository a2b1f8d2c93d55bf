"""Small ELF trees built with gcc for the package-facts tests."""
import subprocess
from pathlib import Path


def gcc(*args, cwd=None):
    subprocess.run(["gcc", *args], check=True, capture_output=True, cwd=cwd)


def build_link_tree(root: Path):
    """root/bin/app links liba (found through the relative runpath ../lib), libmissing (deleted
    after linking) and libc; liba links libb, which app needs only indirectly. Returns paths."""
    (root / "bin").mkdir(parents=True)
    (root / "lib").mkdir()
    src = root / "src"
    src.mkdir()
    (src / "b.c").write_text("int b(void){return 1;}\n")
    (src / "a.c").write_text("int b(void); int a(void){return b();}\n")
    (src / "m.c").write_text("int m(void){return 2;}\n")
    (src / "main.c").write_text("int a(void); int m(void); int main(void){return a()+m();}\n")
    lib = root / "lib"
    gcc("-shared", "-fPIC", "-o", str(lib / "libb.so"), str(src / "b.c"))
    gcc("-shared", "-fPIC", "-o", str(lib / "liba.so"), str(src / "a.c"), f"-L{lib}", "-lb",
        "-Wl,-rpath,$ORIGIN")
    gcc("-shared", "-fPIC", "-o", str(lib / "libmissing.so"), str(src / "m.c"))
    gcc("-o", str(root / "bin" / "app"), str(src / "main.c"), f"-L{lib}", "-la", "-lmissing",
        "-Wl,-rpath,../lib", "-Wl,--allow-shlib-undefined")
    (lib / "libmissing.so").unlink()
    return root / "bin" / "app"


def build_basic(root: Path):
    """A PIE executable linking libm, a -shared library with a SONAME, a static-pie executable and
    a text file."""
    root.mkdir(parents=True, exist_ok=True)
    (root / "main.c").write_text(
        '#include <stdio.h>\n#include <math.h>\n'
        'int main(int c, char **v) { printf("%f\\n", sqrt(c)); return 0; }\n')
    (root / "lib.c").write_text('int lib_fn(int x) { return x + 1; }\n')
    (root / "static.c").write_text("int main(void) { return 0; }\n")
    gcc("-pie", "-fPIE", "-o", str(root / "app"), str(root / "main.c"), "-lm")
    gcc("-shared", "-fPIC", "-Wl,-soname,libwfx.so.1", "-o", str(root / "libwfx.so"), str(root / "lib.c"))
    gcc("-static-pie", "-o", str(root / "static"), str(root / "static.c"))
    (root / "text.txt").write_text("plain text\n")
    return {k: root / k for k in ("app", "libwfx.so", "static", "text.txt")}
