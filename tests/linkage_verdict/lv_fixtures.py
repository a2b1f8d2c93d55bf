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


# Private libraries that the ELF collector gives no row, each with a program that runs: one that
# needs no other library, one under /usr/share, one of another package of the vendor that is not
# checked. The last program needs a symbol that no library exports and fails to run.
VD_APP = "waypost-fx-vdpre-app"
VD_LIBS = "waypost-fx-vdpre-libs"
VD_ROOT = "/opt/wpfx-vdpre"
VD_SHARE = "/usr/share/wpfx-vdpre/lib"
VD_VENDOR = "/opt/wpfx-vdpre-libs/lib"
VD_LIBRARIES = {  # layout -> (library path, source, flags)
    "needs nothing": (f"{VD_ROOT}/app/lib/libacmebanner.so",
                      "int acme_banner(void) { return 7; }\n", ["-nostdlib"]),
    "under /usr/share": (f"{VD_SHARE}/libacmeshare.so",
                         "#include <stdio.h>\nint acme_share(void) { return puts(\"s\") > 0 ? 7 : 1; }\n",
                         []),
    "other package": (f"{VD_VENDOR}/libacmevendor.so",
                      "#include <stdio.h>\nint acme_vendor(void) { return puts(\"v\") > 0 ? 7 : 1; }\n",
                      []),
}
VD_PROGRAMS = {  # layout -> program path
    "needs nothing": f"{VD_ROOT}/app/bin/banner",
    "under /usr/share": f"{VD_ROOT}/app/bin/share",
    "other package": f"{VD_ROOT}/app/bin/vendor",
}
VD_BROKEN = f"{VD_ROOT}/app/bin/gone"


def vd_debs(build: Path):
    """The checked application and the vendor's library package, built against the libraries."""
    libs, app_elves = {}, {}
    for layout, (path, source, flags) in VD_LIBRARIES.items():
        name = Path(path).stem[3:]  # libacmebanner.so -> acmebanner
        built = compile_elf(Elf(source, SHARED + flags + [f"-Wl,-soname,{Path(path).name}"]),
                            build / "vd-libs" / layout.replace(" ", "_").replace("/", "") / Path(path).name)
        libs[path] = built
        symbol = source.split("int ")[1].split("(")[0]
        app_elves[VD_PROGRAMS[layout]] = Elf(
            f"int {symbol}(void);\nint main(void) {{ return {symbol}() == 7 ? 0 : 1; }}\n", [],
            [f"-L{built.parent}", f"-l{name}", f"-Wl,-rpath,{Path(path).parent}"])
    gone = compile_elf(Elf("int acme_gone(void) { return 0; }\n",
                           SHARED + ["-nostdlib", "-Wl,-soname,libacmebanner.so"]),
                       build / "vd-libs" / "gone" / "libacmebanner.so")
    app_elves[VD_BROKEN] = Elf("int acme_gone(void);\nint main(void) { return acme_gone(); }\n", [],
                               [f"-L{gone.parent}", "-lacmebanner", f"-Wl,-rpath,{VD_ROOT}/app/lib"])
    vendor = VD_LIBRARIES["other package"][0]
    app = Deb(VD_APP, elves=app_elves,
              files={p: b.read_bytes() for p, b in libs.items() if p != vendor})
    return app, Deb(VD_LIBS, files={vendor: libs[vendor].read_bytes()})
