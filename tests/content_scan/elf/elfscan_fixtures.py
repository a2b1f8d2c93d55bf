"""Constants, sources and builders of the ELF collection fixtures, and a logger that keeps its
lines."""
from pathlib import Path

from fixtures.debs import Deb, Elf, compile_elf

ROOT = "/opt/wpfx-elfscan"
APP = "waypost-fx-elfscan-app"
TOOL = "waypost-fx-elfscan-tool"
WINE = "waypost-fx-elfscan-wine"
ODD_NAME = f"{ROOT}/app/bin/odd $(touch {ROOT}/pwned) `touch {ROOT}/pwned2`;x"
LIBC = "/lib/x86_64-linux-gnu/libc.so.6"
LIBM = "/lib/x86_64-linux-gnu/libm.so.6"

DLOPEN_C = r"""
#include <dlfcn.h>
#include <stdio.h>
int main(int argc, char **argv) {
    const char *names[] = {"libGL.so.1", "libGL.so.1 (fallback)"};
    void *h = dlopen(names[argc > 5], RTLD_LAZY);
    printf("%p\n", h);
    return 0;
}
"""
FOO_C = "#include <math.h>\n#include <stdio.h>\ndouble foo(double x) { puts(\"foo\"); return sqrt(x) + 1; }\n"
BAR_C = "#include <stdio.h>\nint bar(void) { return puts(\"bar\"); }\n"
GONE_C = "int gone(void) { return 3; }\n"
APP_C = ("#include <math.h>\ndouble foo(double); int bar(void); int gone(void);\n"
         "int main(int c, char **v) { return (int)foo(c) + bar() + gone() + (int)cos(c); }\n")
TOOL_C = "#include <math.h>\nint main(int c, char **v) { return (int)floor(c * 1.5); }\n"


def _build_libs(folder: Path):
    """The libraries the fixture executables link at build time; libgone.so is not shipped."""
    shared = ["-shared", "-fPIC"]
    compile_elf(Elf(FOO_C, shared + ["-Wl,-soname,libfoo.so"], ["-lm"]), folder / "lib" / "libfoo.so")
    compile_elf(Elf(BAR_C, shared + ["-Wl,-soname,libbar.so"]), folder / "my lib" / "libbar.so")
    compile_elf(Elf(GONE_C, shared + ["-Wl,-soname,libgone.so"]), folder / "gone" / "libgone.so")
    return folder


def fixture_debs(build: Path):
    libs = _build_libs(build / "libs")
    link = [f"-L{libs}/lib", f"-L{libs}/my lib", f"-L{libs}/gone",
            "-Wl,-rpath,$ORIGIN/../lib:$ORIGIN/../my lib", "-Wl,--no-as-needed",
            "-lfoo", "-lbar", "-lgone", "-lm"]
    truncated = (Path(libs) / "lib" / "libfoo.so").read_bytes()[:600]
    app = Deb(
        APP,
        files={
            f"{ROOT}/app/lib/libfoo.so": (libs / "lib" / "libfoo.so").read_bytes(),
            f"{ROOT}/app/my lib/libbar.so": (libs / "my lib" / "libbar.so").read_bytes(),
            # The package's own copy of a base run-time library, on no search path.
            f"{ROOT}/app/priv/libc.so.6": Path(LIBC).read_bytes(),
            f"{ROOT}/app/bin/truncated": truncated,
            f"{ROOT}/app/bin/secret": (libs / "lib" / "libfoo.so").read_bytes(),
            f"{ROOT}/app/share/readme.txt": "text\n",
        },
        elves={
            f"{ROOT}/app/bin/app": Elf(APP_C, [], link),
            f"{ROOT}/app/bin/dlcaller": Elf(DLOPEN_C, [], ["-ldl"]),
            ODD_NAME: Elf(APP_C, [], link),
        },
        modes={f"{ROOT}/app/bin/secret": 0o700, f"{ROOT}/app/bin/truncated": 0o755},
    )
    wine = Deb(WINE, elves={f"{ROOT}/wine/bin/winebox": Elf(TOOL_C, [], ["-lm"])})
    tool = Deb(TOOL, elves={f"{ROOT}/tool/bin/tool": Elf(TOOL_C, [], ["-lm"])})
    return [app, wine, tool]

