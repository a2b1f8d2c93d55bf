"""Fixtures of the symbol-comparer tests: a shared library built in two versions, the second
exporting fewer symbols, and ELFINFO rows that record what the first exported."""
from pathlib import Path

from fixtures.debs import Elf, compile_elf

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
