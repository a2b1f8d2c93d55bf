"""Fixture packages of the library-comparer tests: an application with a private library that
exports fewer symbols than its executable was built against, a private copy of libc that differs
from the system's, an executable whose library is not shipped; a package that installs system
libraries; packages with maintainer scripts and linker configuration."""
from pathlib import Path

from fixtures.debs import Deb, Elf, compile_elf

ROOT = "/opt/wpfx-lv"
APP = "waypost-fx-lv-app"
SYSLIB = "waypost-fx-lv-syslib"
LIBC = "/lib/x86_64-linux-gnu/libc.so.6"
LIBM = "/lib/x86_64-linux-gnu/libm.so.6"
LIBZ = "/lib/x86_64-linux-gnu/libz.so.1"

# The libraries call libc, so each has a DT_NEEDED entry and ldd gives it dependencies.
PRIV_FULL_C = "#include <stdio.h>\nint priv_a(void) { return puts(\"a\"); }\nint priv_b(void) { return 2; }\n"
PRIV_FEWER_C = "#include <stdio.h>\nint priv_a(void) { return puts(\"a\"); }\n"
GONE_C = "int gone(void) { return 3; }\n"
APP_C = ("#include <math.h>\nint priv_a(void); int priv_b(void);\n"
         "int main(int c, char **v) { return priv_a() + (c > 5 ? priv_b() : 0) + (int)floor(c * 1.5); }\n")
HELPER_C = "#include <math.h>\nint main(int c, char **v) { return (int)floor(c * 1.5); }\n"
ZHELPER_C = "const char *zlibVersion(void);\nint main(int c, char **v) { return (int)zlibVersion()[0] + c; }\n"
BROKEN_C = "int gone(void);\nint main(void) { return gone(); }\n"
SHARED = ["-shared", "-fPIC"]


def build_libs(folder: Path):
    """The libraries the executables are linked against at build time."""
    compile_elf(Elf(PRIV_FULL_C, SHARED + ["-Wl,-soname,libpriv.so"]), folder / "full" / "libpriv.so")
    compile_elf(Elf(PRIV_FEWER_C, SHARED + ["-Wl,-soname,libpriv.so"]), folder / "fewer" / "libpriv.so")
    compile_elf(Elf(GONE_C, SHARED + ["-Wl,-soname,libgone.so"]), folder / "gone" / "libgone.so")
    return folder


def app_deb(build: Path, version="1.0", *, helper=True, app_links_libm=True):
    """The application. Version 2.0 drops the helper and links the app without libm."""
    libs = build_libs(build / f"libs-{version}")
    app_link = [f"-L{libs}/full", "-Wl,-rpath,$ORIGIN/../lib", "-Wl,--no-as-needed", "-lpriv"]
    app_link += ["-lm"] if app_links_libm else []
    app_src = APP_C if app_links_libm else APP_C.replace("(int)floor(c * 1.5)", "c")
    elves = {
        f"{ROOT}/app/bin/app": Elf(app_src, [], app_link),
        f"{ROOT}/app/bin/broken": Elf(BROKEN_C, [], [f"-L{libs}/gone", "-lgone"]),
    }
    if helper:
        elves[f"{ROOT}/app/bin/helper"] = Elf(HELPER_C, [], ["-Wl,--no-as-needed", "-lm"])
    return Deb(
        APP, version=version,
        files={
            # Built to export fewer symbols than the app was linked against.
            f"{ROOT}/app/lib/libpriv.so": (libs / "fewer" / "libpriv.so").read_bytes(),
            # A private copy of libc that is not the system's.
            f"{ROOT}/app/priv/libc.so.6": Path(LIBC).read_bytes() + b"\0waypost",
            f"{ROOT}/app/share/readme.txt": "text\n",
        },
        elves=elves,
    )


def syslib_deb():
    shared = SHARED + ["-Wl,-soname,libwpfxlv.so.1"]
    return Deb(SYSLIB, elves={
        "/usr/lib/libwpfxlv.so.1": Elf(PRIV_FEWER_C, shared),
        "/usr/lib/x86_64-linux-gnu/libwpfxlv2.so": Elf(PRIV_FEWER_C, shared),
        "/usr/lib/x86_64-linux-gnu/wpfxlv/libdeep.so": Elf(PRIV_FEWER_C, shared),
        "/usr/lib/wpfxlv-plugin.so": Elf(PRIV_FEWER_C, shared),
    }, files={"/usr/lib/libwpfxlv-notelf.so": "not an ELF file\n"})


def helper_elf(out: Path, zlib: bool):
    """The helper rebuilt against other libraries (zlib instead of libm)."""
    if zlib:
        return compile_elf(Elf(ZHELPER_C, [], ["-Wl,--no-as-needed", LIBZ]), out)
    return compile_elf(Elf(HELPER_C, [], ["-Wl,--no-as-needed", "-lm", LIBZ]), out)
