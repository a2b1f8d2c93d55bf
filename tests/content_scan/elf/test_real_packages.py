"""The ELF collector on real Debian packages of this machine, against a straightforward reading of
the collection rules written with the collector's own file operations, and the size of the
full-scan text on a GUI toolkit's deep library graph."""
import os
import re
import sqlite3
import subprocess

import pytest

from Waypost.content_scan import ElfInfo, ignore_lib

# Packages every machine of ours has (scripts/install-deps), and a GTK program when installed.
PACKAGES = ["coreutils", "binutils", "dpkg"]
GUI = "libgtk2.0-0"
TABLES = ["SOINFO", "EXEINFO", "DLOPENINFO", "SYMINFO", "ELFINFO", "SKIPPEDVIRTUALAPPINFO"]


def installed(name):
    out = subprocess.run(["dpkg-query", "-W", "-f=${Status}", name], capture_output=True, text=True)
    return out.stdout == "install ok installed"


def package_files(name):
    out = subprocess.run(["dpkg-query", "-L", name], capture_output=True, text=True, check=True)
    return [p for p in out.stdout.splitlines() if os.path.isfile(p) and not os.path.islink(p)]


def reference_rows(e):
    """The rows of the collection rules, computed step by step in Python (no full scan)."""
    rows = {t: [] for t in TABLES}
    sym_elf = {}
    pattern = re.compile(r"lib.*\.so\S*")
    for pkg, files in e.deb_dict.items():
        for f in files:
            kind = e.parse_elf_file_type_new(f)
            if not os.access(f, os.R_OK) or f.startswith("/usr/share") or kind not in ("lib", "exe"):
                continue
            ldd = e.parse_ldd_res(f, pkg)
            if not ldd:
                continue
            if "dlopen" in e.get_nm_require_res(f):
                found = set()
                for s in e.get_strings_res(f):
                    m = pattern.findall(s)
                    if m:
                        found.add(m[0])
                if found:
                    rows["DLOPENINFO"].append((pkg, f, frozenset(found)))
            for lib in ldd:
                if lib in files or "not found" in lib:
                    continue
                sym_elf.setdefault(lib, e.get_nm_provide_res(lib))
                rows["SOINFO" if kind == "lib" else "EXEINFO"].append((pkg, f, lib, ""))
    rows["SYMINFO"] = [(p, os.path.basename(p), t) for p, t in sym_elf.items()]
    for pkg, files in e.deb_dict.items():
        for f in files:
            if not e.is_elf(f) or f.startswith("/usr/share"):
                continue
            name = os.path.basename(f)
            ldd = e.parse_ldd_res(f, pkg)
            if not ldd:
                continue
            if name.startswith("lib") or name.endswith(".so") or ".so." in name:
                rows["ELFINFO"].append((pkg, f, "", e.get_nm_provide_res(f), "", "", "", "", "", "so", ""))
                continue
            ldd_sys = provide = notfound = self_include = ""
            for lib in ldd:
                if "not found" in lib:
                    if "=>" in lib and not any(p in files for p in e._basename_index.get(lib.split()[0], [])):
                        notfound += lib + "\n"
                    continue
                if lib.startswith("/usr/lib") or lib.startswith("/lib"):
                    ldd_sys += lib + "\n"
                    provide += e.get_nm_provide_res(lib) + "\n"
                    continue
                for l2 in e.parse_ldd_res(lib) or []:
                    if os.path.basename(l2) in ignore_lib:
                        own = e._resolve_lib_path(l2, pkg)
                        if own:
                            self_include = f"{l2} {own} {e.init_md5sum(own)}\n"
            rows["ELFINFO"].append((pkg, f, e.get_nm_require_res(f), " ", "\n".join(ldd), ldd_sys,
                                    provide, "", self_include, "exe", notfound))
    return rows


def read_tables(path):
    with sqlite3.connect(str(path)) as conn:
        rows = {t: conn.execute(f"SELECT * FROM {t}").fetchall() for t in TABLES}
    rows["DLOPENINFO"] = [(p, f, frozenset(d.split("\n"))) for p, f, d in rows["DLOPENINFO"]]
    return rows


def test_rows_match_the_collection_rules_on_real_packages(tmp_path, log):
    from Waypost.result_store import TavroUpGradeDataBase
    names = [p for p in PACKAGES if installed(p)]
    deb_dict = {p: package_files(p) for p in names}
    db = TavroUpGradeDataBase.create(str(tmp_path / "c.db"))
    e = ElfInfo(None, None, False, db, log, deb_dict, {p: p for p in names})
    e.run()
    db.commit()
    db.close()
    got = read_tables(tmp_path / "c.db")
    want = reference_rows(e)
    assert len(got["ELFINFO"]) > 50
    for table in TABLES:
        assert got[table] == want[table], table
    assert not [line for line in log.texts("error")]


def unbounded_lines_and_size(e, lib, memo):
    """The set of lines and the length of the text that following every route (each library once
    per chain) would give; library graphs are acyclic, so a memo per library is exact."""
    if lib in memo:
        return memo[lib]
    lines = set(e.get_nm_provide_res(lib).split("\n"))
    size = len(e.get_nm_provide_res(lib))
    for dep in e.parse_ldd_res(lib) or []:
        if "not found" in dep or not (dep.startswith("/usr/lib") or dep.startswith("/lib")):
            continue
        sub_lines, sub_size = unbounded_lines_and_size(e, dep, memo)
        lines |= sub_lines
        size += 1 + sub_size
    memo[lib] = (lines, size)
    return memo[lib]


@pytest.mark.skipif(not installed(GUI), reason=f"{GUI} is not installed")
def test_full_scan_text_is_bounded_on_a_deep_gui_graph(tmp_path, log):
    """The full-scan text holds every symbol of every library reached, each library once."""
    files = [f for f in package_files(GUI) if os.path.basename(f).startswith("gtk-query-immodules")]
    assert files
    e = ElfInfo(None, None, True, None, log, {GUI: files}, {GUI: GUI})
    ldd = [d for d in e.parse_ldd_res(files[0], GUI)
           if d.startswith("/usr/lib") or d.startswith("/lib")]
    memo = {}
    for lib in ldd:
        text = e._collect_full_dep_symbols(lib)
        lines, unbounded = unbounded_lines_and_size(e, lib, memo)
        assert set(text.split("\n")) - {""} == lines - {""}
        assert len(text) <= unbounded
    total_unbounded = sum(unbounded_lines_and_size(e, lib, memo)[1] + 1 for lib in ldd)
    total = sum(len(e._collect_full_dep_symbols(lib)) + 1 for lib in ldd)
    print(f"{files[0]}: full-scan text {total} bytes, every route {total_unbounded} bytes")
    assert total < 8_000_000
