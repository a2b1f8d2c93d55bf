"""ELF files whose size and offset fields lie: an installed package brings programs with absurd
PT_INTERP, PT_DYNAMIC and DT_STRSZ sizes, and a few hundred mutations of real ELF files. The
whole ELF pass, the D-Bus name collection and both ldd answers run over them in a child process
under an address-space limit: no crash, no hang, no exception, and no allocation the file's size
does not justify."""
import json
import os
import random
import resource
import struct
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from fixtures.debs import Deb, Elf, compile_elf

ROOT = "/opt/waypost-fx-oddsize"
SIZES = "waypost-fx-oddsize-fields"
FUZZ = "waypost-fx-oddsize-fuzz"
# Enough for the interpreter, the modules and the pass's worker threads; far below what the
# absurd size fields ask for.
ADDRESS_LIMIT = 1536 << 20

LIB_C = "int fx_value(void) { return 7; }\n"
PROGRAM_C = 'int fx_value(void);\nint main(void) { return fx_value() == 7 ? 0 : 1; }\n'

PT_INTERP, PT_DYNAMIC, DT_STRSZ = 3, 2, 10


def program_headers(data):
    phoff, = struct.unpack_from("<Q", data, 32)
    phentsize, phnum = struct.unpack_from("<HH", data, 54)
    return [(phoff + i * phentsize, struct.unpack_from("<IIQQQQQQ", data, phoff + i * phentsize))
            for i in range(phnum)]


def dynamic_entries(data):
    for at, (p_type, _, p_offset, _, _, p_filesz, _, _) in program_headers(data):
        if p_type == PT_DYNAMIC:
            return [(p_offset + i, *struct.unpack_from("<qQ", data, p_offset + i))
                    for i in range(0, p_filesz, 16)]
    return []


def with_segment_size(data, p_type, size):
    out = bytearray(data)
    for at, fields in program_headers(data):
        if fields[0] == p_type:
            struct.pack_into("<Q", out, at + 32, size)  # p_filesz
            return bytes(out)
    raise AssertionError(f"no segment of type {p_type}")


def with_dynamic_value(data, tag, value):
    out = bytearray(data)
    for at, d_tag, _ in dynamic_entries(data):
        if d_tag == tag:
            struct.pack_into("<Q", out, at + 8, value)
            return bytes(out)
    raise AssertionError(f"no dynamic entry {tag}")


def size_fields(data):
    """Offsets of the 8-byte (and phnum/shnum 2-byte) fields that give sizes, offsets, counts or
    addresses: the header's table positions, every program header's, every dynamic value."""
    fields = [(32, 8), (40, 8), (56, 2), (60, 2)]
    for at, _ in program_headers(data):
        fields += [(at + off, 8) for off in (8, 16, 32, 40)]
    fields += [(at + 8, 8) for at, _, _ in dynamic_entries(data)]
    return fields


def mutate(data, rng):
    """One to three size fields set to a value a careless or hostile author might write."""
    out = bytearray(data)
    size = len(data)
    for _ in range(rng.randint(1, 3)):
        at, width = rng.choice(size_fields(data))
        top = (1 << (8 * width)) - 1
        value = rng.choice([0, 1, top, top >> 1, 1 << (8 * width - 1), size, size + 1, size - 1,
                            3 << 30, 0x0080000000000000 & top, rng.randrange(top + 1)]) & top
        out[at:at + width] = value.to_bytes(width, "little")
    if rng.random() < 0.3:  # and now and then a few bytes anywhere
        for _ in range(rng.randint(1, 8)):
            out[rng.randrange(size)] = rng.randrange(256)
    return bytes(out)


@pytest.fixture(scope="module")
def originals(tmp_path_factory):
    """A real program and the real library it links, built by gcc."""
    folder = tmp_path_factory.mktemp("oddsize-src")
    lib = compile_elf(Elf(LIB_C, ["-shared", "-fPIC", "-Wl,-soname,libfxodd.so"]),
                      folder / "libfxodd.so")
    program = compile_elf(Elf(PROGRAM_C, [f"-L{folder}", "-Wl,-rpath," + ROOT + "/lib"],
                              ["-lfxodd"]), folder / "prog")
    return program.read_bytes(), lib.read_bytes()


def run_pass(deb_dict, limit=ADDRESS_LIMIT, timeout=900):
    """The ELF pass, the D-Bus collection and both ldd answers over `deb_dict`, in a child
    process whose address space is limited; its JSON summary."""
    script = textwrap.dedent(f"""
        import json, sys
        from Waypost import content_scan, probe_base
        from Waypost.content_scan import DbusListInfo, ElfInfo
        class Db:
            def create_table(self, sql): pass
            def insert(self, sql, row): pass
            def insert_batch(self, sql, rows): pass
            def commit(self): pass
        class Log:
            lines = []
            def info(self, t): self.lines.append(t)
            error = debug = info
        deb_dict = {deb_dict!r}
        log = Log()
        ElfInfo(None, None, False, Db(), log, deb_dict, {{k: k for k in deb_dict}}).run()
        DbusListInfo(database=Db(), log=log, deb_dict=deb_dict).run()
        compare = probe_base.BaseCompare(Db(), log)
        answers = {{}}
        for files in deb_dict.values():
            for f in files:
                r = compare.parse_ldd_res(f)
                d = compare.get_elf_depends(f, [])
                assert r is None or isinstance(r, list), (f, r)
                assert isinstance(d, list), (f, d)
                answers[f] = r
        print(json.dumps({{"answers": answers, "last": Log.lines[-1]}}))
    """)

    def limited():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=timeout, preexec_fn=limited, cwd="/")
    assert out.returncode == 0, out.stderr[-3000:]
    return json.loads(out.stdout.splitlines()[-1])


@pytest.mark.parametrize("name, patch", [
    ("interp-size", lambda d: with_segment_size(d, PT_INTERP, 0x0080000000000000)),
    ("dynamic-size", lambda d: with_segment_size(d, PT_DYNAMIC, (1 << 64) - 1)),
    ("strtab-size", lambda d: with_dynamic_value(d, DT_STRSZ, 3 << 30)),
])
def test_absurd_size_fields_are_answered_not_allocated(install_debs, originals, name, patch):
    """A program whose size field asks for gigabytes ends neither pass nor ldd answer."""
    program, lib = originals
    bad = f"{ROOT}/bin/{name}"
    good = f"{ROOT}/bin/prog"
    install_debs(Deb(SIZES, files={bad: patch(program), good: program, f"{ROOT}/lib/libfxodd.so": lib},
                     modes={bad: 0o755, good: 0o755}))
    result = run_pass({SIZES: [bad, good, f"{ROOT}/lib/libfxodd.so"]})
    assert result["last"] != "" and result["answers"][good] is not None
    assert any("libfxodd.so" in line for line in result["answers"][good])


def test_mutated_elf_files_never_end_the_pass(install_debs, originals):
    """A few hundred mutations of a real program and library (fixed seed) go through the whole
    ELF pass, the D-Bus collection and both ldd answers under an address-space limit."""
    program, lib = originals
    rng = random.Random(20261214)
    files = {f"{ROOT}/lib/libfxodd.so": lib}
    for i in range(300):
        files[f"{ROOT}/fuzz/f{i:03d}"] = mutate(program if i % 2 else lib, rng)
    install_debs(Deb(FUZZ, files=files, modes={p: 0o755 for p in files}))
    result = run_pass({FUZZ: sorted(files)})
    assert len(result["answers"]) == len(files)
