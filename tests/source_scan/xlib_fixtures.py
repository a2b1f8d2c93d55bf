"""The extra-library collector's fixture packages and the literal listing pipeline they are
compared with."""
import os
import shlex
import subprocess
from pathlib import Path

from fixtures.debs import Deb, Elf, compile_elf

CONF = Path("/opt/zarn/Waypost/extra_lib.conf")  # the installation's package-name list

C = "waypost-fx-xlib-c"          # a C library with versioned symbols, its twin, a link, a script
CXX = "waypost-fx-xlib-cxx"      # a C++ library: demangled names hold blanks
EXE = "waypost-fx-xlib-exe"      # executables and the odd files
MA = "waypost-fx-xlib-ma"        # Multi-Arch: same, so its list is "<name>:amd64.list"
ABSENT = "waypost-fx-xlib-absent"  # never installed

MULTIARCH = "/usr/lib/x86_64-linux-gnu"
ODD_DIR = "/usr/lib/waypost-fx-xlib"

LIB_C = r"""
int foo(void) { return 1; }
int bar(void) { return 2; }
int Zeta(void) { return 3; }
int _mid(void) { return 4; }
int alpha(void) { return 5; }
int xlib_data = 6;
int xlib_bss;
const int xlib_rodata = 7;
static int hidden_helper(void) { return 8; }
int uses_helper(void) { return hidden_helper(); }
"""
VERSION_SCRIPT = """XLIB_1.0 { global: foo; bar; local: *; };
XLIB_2.0 { global: Zeta; _mid; alpha; xlib_data; xlib_bss; xlib_rodata; uses_helper; } XLIB_1.0;
"""
# The version script's own marker symbols (XLIB_1.0, type A) are not listed.
LIB_C_LISTING = sorted(["foo@@XLIB_1.0", "bar@@XLIB_1.0", "Zeta@@XLIB_2.0", "_mid@@XLIB_2.0",
                        "alpha@@XLIB_2.0", "xlib_data@@XLIB_2.0", "xlib_bss@@XLIB_2.0",
                        "xlib_rodata@@XLIB_2.0", "uses_helper@@XLIB_2.0"])

LIB_CXX = r"""
namespace wfx {
int f(int a, const char *b) { return a + (b ? 1 : 0); }
struct Shape { long area(long w, long h) const; };
long Shape::area(long w, long h) const { return w * h; }
}
"""
LIB_CXX_LISTING = sorted(["wfx::f(int, char const*)", "wfx::Shape::area(long, long) const"])

EXE_C = r"""
int xlib_exported(int x) { return x + 1; }
int main(void) { return xlib_exported(0) - 1; }
"""
BAD_NAME_C = r"""
int bad(void) __asm__("xlib_bad\xff\xfename");
int bad(void) { return 1; }
int xlib_good(void) { return 2; }
"""
STATIC_C = "void _start(void) { for (;;); }\n"

SHARED = ["-shared", "-fPIC"]


def fixture_debs(build: Path):
    """The four packages and the paths of their files by role."""
    build = Path(build)
    vs = build / "xlib.map"
    vs.write_text(VERSION_SCRIPT)
    lib = Elf(LIB_C, SHARED + ["-Wl,-soname,libwaypost-fx-xlib.so.1", f"-Wl,--version-script={vs}"])
    full = compile_elf(Elf(LIB_C, SHARED), build / "whole" / "libwhole.so")
    p = {
        "lib": f"{MULTIARCH}/libwaypost-fx-xlib.so.1",
        "twin": f"{MULTIARCH}/libwaypost-fx-xlib-twin.so.1",
        "link": f"{MULTIARCH}/libwaypost-fx-xlib.so",
        "script": "/usr/bin/waypost-fx-xlib-script",
        "cxx": f"{MULTIARCH}/libwaypost-fx-xlib-cxx.so.1",
        "nopie": "/usr/bin/waypost-fx-xlib-nopie",
        "pie": "/usr/bin/waypost-fx-xlib-pie",
        "odd": f"{ODD_DIR}/lib odd $(touch PWNED).so",
        "badname": f"{ODD_DIR}/libwaypost-fx-xlib-badname.so",
        "truncated": f"{ODD_DIR}/libwaypost-fx-xlib-truncated.so",
        "static": f"{ODD_DIR}/waypost-fx-xlib-static",
        "ma": f"{MULTIARCH}/libwaypost-fx-xlib-ma.so.1",
    }
    debs = [
        Deb(C, elves={p["lib"]: lib, p["twin"]: lib},
            symlinks={p["link"]: "libwaypost-fx-xlib.so.1"},
            files={p["script"]: "#!/bin/sh\necho xlib\n"}, modes={p["script"]: 0o755}),
        Deb(CXX, elves={p["cxx"]: Elf(LIB_CXX, ["-x", "c++"] + SHARED)}),
        Deb(EXE,
            elves={p["nopie"]: Elf(EXE_C, ["-no-pie", "-rdynamic"]), p["pie"]: Elf(EXE_C),
                   p["odd"]: Elf(LIB_C, SHARED), p["badname"]: Elf(BAD_NAME_C, SHARED),
                   p["static"]: Elf(STATIC_C, ["-static", "-nostdlib"])},
            # The ELF header and a little more: file still calls it a shared library, nm refuses it.
            files={p["truncated"]: full.read_bytes()[:2000]}),
        Deb(MA, elves={p["ma"]: Elf("int xlib_ma(void) { return 1; }\n", SHARED)},
            control={"Multi-Arch": "same"}),
    ]
    return debs, p


def pipeline(path) -> bytes:
    """The literal listing pipeline over one path (quoted for the shell), in the C locale."""
    cmd = ("nm -C -D --with-symbol-versions " + shlex.quote(str(path)) +
           " | grep ' [TDBRCWIiV] '|  grep '^\\w' | awk '{ for(i=3; i<=NF; i++) printf $i\" \"; print \"\" }'")
    return subprocess.run(cmd, shell=True, capture_output=True,
                          env={**os.environ, "LC_ALL": "C"}).stdout


def listing(names):
    """The listing text of symbols given in any order, as nm prints them (sorted by name)."""
    return "".join(n + " \n" for n in names)


def symbol_text(names):
    return " " + "  ".join(sorted(names)) + " "
