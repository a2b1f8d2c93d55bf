"""Fixtures of the symbol-comparer tests: a shared library built in two versions, the second
exporting fewer symbols, and ELFINFO rows that record what the first exported."""
from pathlib import Path

from fixtures.debs import Deb, Elf, compile_elf

SHARED = ["-shared", "-fPIC"]


def library(out: Path, symbols, soname=None):
    """A shared library exporting one function per symbol name."""
    src = "".join(f"int {s}(void) {{ return {i}; }}\n" for i, s in enumerate(symbols))
    flags = SHARED + ([f"-Wl,-soname,{soname}"] if soname else [])
    return compile_elf(Elf(src, flags), out)


def exported(base, path):
    """The exported symbols of a library as the check base gives them (one per line)."""
    return base.get_nm_provide_res(str(path))


def elfinfo(database, rows):
    """ELFINFO as the ELF collector declares it, with (debname, file, ldd_sys, ldd_sys_provide,
    ldd_sys_full_provide, self_include) rows."""
    database.create_table("""
    CREATE TABLE ELFINFO(debname TEXT NOT NULL, file TEXT NOT NULL, require TEXT NOT NULL,
    provide TEXT NOT NULL, ldd TEXT NOT NULL, ldd_sys TEXT NOT NULL,
    ldd_sys_provide TEXT NOT NULL, ldd_sys_full_provide TEXT NOT NULL,
    self_include TEXT NOT NULL, type TEXT NOT NULL, notfound TEXT);""")
    database.insert_batch(
        "INSERT INTO ELFINFO (debname, file, require, provide, ldd, ldd_sys, ldd_sys_provide, "
        "ldd_sys_full_provide, self_include, type) VALUES (?,?,'','','',?,?,?,?,'exe')",
        [tuple(r) for r in rows])
    database.commit()


LIBPKG = "waypost-fx-sym-lib"
LIBDIR = "/usr/lib/x86_64-linux-gnu"
SONAME = "libwpfxsym.so.1"
LDCONFIG = {"postinst": "#!/bin/sh\nldconfig\n", "postrm": "#!/bin/sh\nldconfig\n"}
APP_C = "int wpfx_a(void); int wpfx_b(void);\nint main(void) { return wpfx_a() + wpfx_b(); }\n"


def lib_deb(version, symbols, build: Path):
    """The library package; its library is also left at build/lib-VERSION/ for linking."""
    src = build / f"lib-{version}" / SONAME
    library(src, symbols, SONAME)
    return Deb(LIBPKG, version=version, files={f"{LIBDIR}/{SONAME}": src.read_bytes()},
               scripts=LDCONFIG)


def app_deb(name, build: Path, depends):
    """An application whose executable needs wpfx_a and wpfx_b of the library in build/lib-1.0."""
    return Deb(name, control={"Depends": depends},
               elves={f"/opt/{name}/bin/app": Elf(APP_C, [], [f"-L{build / 'lib-1.0'}",
                                                             f"-l:{SONAME}"])})
