"""scripts/target-lists: the source lists of --target-source, written by the build from this
machine's APT sources (deb822 and one-line) with the suites renamed to each supported release; and
the launcher's answer when a list is not there."""
import json
import os
import stat
import subprocess
from pathlib import Path

import apt_pkg
import pytest

from fixtures.build_python import PYTHON

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "target-lists"
LAUNCHER = ROOT / "launcher" / "waypost-check"
BUILD_LISTS = ROOT / "build" / "conf" / "symdiff" / "apt_config"
RELEASES = ["bookworm", "trixie"]
MARK = "# Written by scripts/target-lists from this machine's APT sources; every build rewrites it."
DEBIAN_KEYRING = "signed-by=/usr/share/keyrings/debian-archive-keyring.gpg"
PGP_KEYRING = "signed-by=/usr/share/keyrings/debian-archive-keyring.pgp"
MULTI = "arch=amd64,i386 lang+=de"
ABSENT = "waypost-fx-target-absent"

# What Debian's installer writes: comment lines inside the stanzas.
INSTALLER_SOURCES = """\
Types: deb
# http://snapshot.debian.org/archive/debian/20250520T000000Z
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
# http://snapshot.debian.org/archive/debian-security/20250520T000000Z
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
"""

# The one-line form with options, comments, source entries and suites that do not move with a
# release; a vendor repository that names its suite after Debian's release; a disc.
ONE_LINE = """\
# deb http://ftp.de.debian.org/debian/ bookworm-proposed-updates main
deb [ arch=amd64,i386 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg ] http://ftp.de.debian.org/debian/ bookworm main contrib non-free-firmware # the mirror
deb-src http://ftp.de.debian.org/debian/ bookworm main
deb http://ftp.de.debian.org/debian/ bookworm-backports main
deb http://security.debian.org/debian-security bookworm-security main contrib non-free-firmware
deb [signed-by=/etc/apt/keyrings/vendor.asc] https://apt.vendor.example/debian bookworm main
deb https://download.example.com/linux/debian bookworm stable
deb cdrom:[Debian GNU/Linux 12.5.0 _Bookworm_ - Official amd64 DVD Binary-1]/ bookworm contrib main
deb http://deb.debian.org/debian sid main
"""

# deb822 with several addresses and suites per stanza, a disabled stanza, an embedded key, list
# options, a local mirror trusted as it is, and values that try to add options of their own.
SEVERAL = """\
Types: deb deb-src
URIs: http://mirror.one.example/debian http://mirror.two.example/debian/
Suites: bookworm
 bookworm-updates
Components: main non-free
Architectures: amd64 i386
Languages-Add: de

Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm-backports
Components: main
Enabled: no

Types: deb
URIs: http://disabled.example/debian
Suites: bookworm
Components: main
Enabled: No

Types: deb
URIs: http://inline-key.example/debian
Suites: bookworm
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mDMEYCQjIxYJKwYBBAHaRw8BAQdAD/P5Nvvnvk66SxBBHDbhRml9ORg1WV5CvzKY
 =IE0r
 -----END PGP PUBLIC KEY BLOCK-----

Types: deb
URIs: http://injected.example/debian
Suites: bookworm
Components: main
Architectures: amd64] [trusted=yes

Types: deb
URIs: file:/srv/mirror/debian
Suites: bookworm-security
Components: main
Trusted: yes

Types: deb
URIs: https://user:secret@private.example/debian
Suites: bookworm
Components: main
"""

VENDOR_SOURCES = """\
Types: deb
URIs: https://repo.vendor.example/apt
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/vendor.gpg
"""

# A Debian 13 machine: its keyring is the .pgp one; the Debian 12 list is the one renamed.
TRIXIE_SOURCES = """\
Types: deb
URIs: https://deb.debian.org/debian
Suites: trixie trixie-updates
Components: main non-free-firmware
Signed-By: /usr/share/keyrings/debian-archive-keyring.pgp

Types: deb
URIs: https://security.debian.org/debian-security
Suites: trixie-security
Components: main non-free-firmware
Signed-By: /usr/share/keyrings/debian-archive-keyring.pgp
"""

# Each case: the files under the sources folder, and the entries of every release's list, {rel}
# standing for the release.
CASES = {
    "deb822-installer": ({"sources.list.d/debian.sources": INSTALLER_SOURCES}, [
        f"deb [{DEBIAN_KEYRING}] http://deb.debian.org/debian {{rel}} main",
        f"deb [{DEBIAN_KEYRING}] http://deb.debian.org/debian {{rel}}-updates main",
        f"deb [{DEBIAN_KEYRING}] http://deb.debian.org/debian-security {{rel}}-security main",
    ]),
    "one-line": ({"sources.list": ONE_LINE}, [
        f"deb [arch=amd64,i386 {DEBIAN_KEYRING}] http://ftp.de.debian.org/debian/ {{rel}}"
        " main contrib non-free-firmware",
        "deb http://security.debian.org/debian-security {rel}-security"
        " main contrib non-free-firmware",
    ]),
    "deb822-several": ({"sources.list.d/mirrors.sources": SEVERAL}, [
        f"deb [{MULTI}] http://mirror.one.example/debian {{rel}} main non-free",
        f"deb [{MULTI}] http://mirror.one.example/debian {{rel}}-updates main non-free",
        f"deb [{MULTI}] http://mirror.two.example/debian/ {{rel}} main non-free",
        f"deb [{MULTI}] http://mirror.two.example/debian/ {{rel}}-updates main non-free",
        "deb [trusted=yes] file:/srv/mirror/debian {rel}-security main",
    ]),
    "trixie-machine": ({"sources.list.d/debian.sources": TRIXIE_SOURCES}, [
        f"deb [{PGP_KEYRING}] https://deb.debian.org/debian {{rel}} main non-free-firmware",
        f"deb [{PGP_KEYRING}] https://deb.debian.org/debian {{rel}}-updates main non-free-firmware",
        f"deb [{PGP_KEYRING}] https://security.debian.org/debian-security {{rel}}-security"
        " main non-free-firmware",
    ]),
    # APT's order: sources.list, then the parts by name; names APT skips are skipped; an entry two
    # files share is written once.
    "list-and-parts": ({
        "sources.list": "deb http://deb.debian.org/debian bookworm main\n",
        "sources.list.d/b.list": "deb http://deb.debian.org/debian bookworm main\n"
                                 "deb http://b.example/debian bookworm-updates main\n",
        "sources.list.d/a.sources": "Types: deb\nURIs: http://a.example/debian\nSuites: bookworm\n"
                                    "Components: contrib\n",
        "sources.list.d/c.list.save": "deb http://save.example/debian bookworm main\n",
        "sources.list.d/bad name.list": "deb http://blank.example/debian bookworm main\n",
        "sources.list.d/vendor.sources": VENDOR_SOURCES,
    }, [
        "deb http://deb.debian.org/debian {rel} main",
        "deb http://a.example/debian {rel} contrib",
        "deb http://b.example/debian {rel}-updates main",
    ]),
    "nothing-debian": ({
        "sources.list": "deb-src http://deb.debian.org/debian bookworm main\n"
                        "deb http://deb.debian.org/debian stable main\n",
        "sources.list.d/vendor.sources": VENDOR_SOURCES,
    }, []),
}


def sources(root, files):
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    (root / "sources.list.d").mkdir(exist_ok=True)
    return root


def target_lists(*args, env=None):
    return subprocess.run([str(SCRIPT), *map(str, args)], capture_output=True, text=True,
                          timeout=60, env=env)


def apt_reads(path):
    """The (address, suite, trusted) of each entry as APT's own parser reads the list (with no
    downloaded Release file that could make an entry trusted)."""
    code = ("import apt_pkg, json, sys\n"
            "apt_pkg.init_config()\n"
            "apt_pkg.config.set('Dir::Etc::sourcelist', sys.argv[1])\n"
            "apt_pkg.config.set('Dir::Etc::sourceparts', sys.argv[1] + '.d-none')\n"
            "apt_pkg.config.set('Dir::State::Lists', sys.argv[1] + '.lists-none')\n"
            "apt_pkg.init_system()\n"
            "sl = apt_pkg.SourceList()\n"
            "sl.read_main_list()\n"
            "print(json.dumps([[m.uri.rstrip('/'), m.dist, m.is_trusted] for m in sl.list]))\n")
    done = subprocess.run([PYTHON, "-I", "-c", code, str(path)], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return sorted(map(tuple, json.loads(done.stdout)))


def entry_key(line):
    words = line.split("]")[-1].split() if "[" in line else line.split()[1:]
    return words[0].rstrip("/"), words[1], "trusted=yes" in line


@pytest.mark.parametrize("files, entries", CASES.values(), ids=CASES.keys())
def test_lists_from_the_sources(files, entries, tmp_path):
    root, out = sources(tmp_path / "apt", files), tmp_path / "out"
    done = target_lists("--sources-root", root, "--output-dir", out)
    assert done.returncode == 0, done.stderr
    if not entries:
        assert sorted(os.listdir(out)) == []
        assert done.stderr.count("\n") == 1
        assert "no Debian bookworm or trixie archive" in done.stderr
        assert f"{out}/NAME.list" in done.stderr
        return
    assert done.stderr == ""
    assert sorted(os.listdir(out)) == [f"{r}.list" for r in RELEASES]
    for release in RELEASES:
        path = out / f"{release}.list"
        lines = [e.format(rel=release) for e in entries]
        assert path.read_text() == "\n".join([MARK, *lines]) + "\n"
        assert stat.S_IMODE(path.stat().st_mode) == 0o644
        assert apt_reads(path) == sorted(map(entry_key, lines))


# Where something other than a regular file sits at a name the script reads: APT passes over a
# folder in sources.list.d (and does not wait on a FIFO); a list folder the build did not make is
# left as it is.
NOT_FILES = {
    "folder-x.sources": ("apt/sources.list.d/x.sources", "folder"),
    "folder-x.list": ("apt/sources.list.d/x.list", "folder"),
    "fifo-x.list": ("apt/sources.list.d/x.list", "fifo"),
    "folder-at-the-output": ("out/trixie.list", "folder"),
}


@pytest.mark.parametrize("where, kind", NOT_FILES.values(), ids=NOT_FILES.keys())
def test_what_is_not_a_regular_file_is_passed_over(where, kind, tmp_path):
    root = sources(tmp_path / "apt", {"sources.list.d/debian.sources": INSTALLER_SOURCES})
    out = tmp_path / "out"
    out.mkdir()
    odd = tmp_path / where
    if kind == "fifo":
        os.mkfifo(odd)
    else:
        odd.mkdir()
    done = target_lists("--sources-root", root, "--output-dir", out)
    assert done.returncode == 0, done.stderr
    assert "Traceback" not in done.stderr
    written = [r for r in RELEASES if (out / f"{r}.list").is_file()]
    for release in written:
        assert (out / f"{release}.list").read_text().splitlines()[1:] == [
            e.format(rel=release) for e in CASES["deb822-installer"][1]]
    if where.startswith("out/"):
        assert written == ["bookworm"] and odd.is_dir()
        assert done.stderr == \
            f"target-lists: {odd} was not written by this script; left as it is\n"
    else:
        assert written == RELEASES and done.stderr == ""


def apt_lists(tmp_path, files):
    """A lists folder of APT's (named by APT_CONFIG, as apt-config reads it) holding the Release
    files given as (address, suite, file name, Origin), each under the name APT gives it."""
    lists = tmp_path / "lists"
    lists.mkdir()
    for uri, suite, name, origin in files:
        fields = f"Origin: {origin}\nLabel: {origin}\nSuite: {suite}\nCodename: {suite}\n"
        if name == "InRelease":
            text = ("-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\n" + fields
                    + "-----BEGIN PGP SIGNATURE-----\n\niQIzBAEBCAAdFiEE\n"
                      "-----END PGP SIGNATURE-----\n")
        else:
            text = fields
        address = uri.rstrip("/") + f"/dists/{suite}/{name}"
        (lists / apt_pkg.uri_to_filename(address)).write_text(text)
    conf = tmp_path / "apt.conf"
    conf.write_text(f'Dir::State::lists "{lists}";\n')
    return {**os.environ, "APT_CONFIG": str(conf)}


VENDOR_DEBIAN = "http://download.vendor.example/vendor/debian"
ODD_MIRROR = "https://mirror_1.example:8443/pub/~linux/"


def test_the_origin_apt_fetched_decides_over_the_address(tmp_path):
    """An entry whose Release file APT holds is Debian's when it says Origin: Debian, whatever
    its address: a vendor's repository at a .../debian address is left out, a Debian mirror at
    another path is kept; an entry APT has not fetched yet still goes by its address, and one
    signed by a keyring by its keyring."""
    env = apt_lists(tmp_path, [
        (VENDOR_DEBIAN, "bookworm", "InRelease", "Vendor"),
        ("http://deb.debian.org/debian/", "bookworm", "InRelease", "Debian"),
        ("http://deb.debian.org/debian-security", "bookworm-security", "InRelease", "Debian"),
        (ODD_MIRROR, "bookworm-updates", "Release", "Debian"),
        ("https://apt.vendor.example/debian", "bookworm", "Release", "Debian"),
    ])
    root = sources(tmp_path / "apt", {"sources.list": f"""\
deb {VENDOR_DEBIAN} bookworm contrib
deb http://deb.debian.org/debian/ bookworm main
deb http://deb.debian.org/debian-security bookworm-security main
deb {ODD_MIRROR} bookworm-updates main
deb http://not-fetched.example/debian bookworm main
deb http://not-fetched.example/linux bookworm main
deb [signed-by=/etc/apt/keyrings/vendor.asc] https://apt.vendor.example/debian bookworm main
"""})
    out = tmp_path / "out"
    done = target_lists("--sources-root", root, "--output-dir", out, env=env)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    assert (out / "trixie.list").read_text().splitlines()[1:] == [
        "deb http://deb.debian.org/debian/ trixie main",
        "deb http://deb.debian.org/debian-security trixie-security main",
        f"deb {ODD_MIRROR} trixie-updates main",
        "deb http://not-fetched.example/debian trixie main",
    ]
    done = target_lists("--sources-root", sources(tmp_path / "vendor", {
        "sources.list": f"deb {VENDOR_DEBIAN} bookworm contrib\n"}), "--print-archive", env=env)
    assert done.returncode == 1 and "no Debian archive" in done.stderr


# %xx in an address: APT decodes the words of a one-line entry (its lists file named after the
# decoded address) and takes a deb822 URIs field as written. Each case: the sources, the Origin of
# the InRelease file APT fetched for the entry, and the entry of trixie.list (None: left out).
PERCENT = {
    "one-line-vendor": ({"sources.list": "deb http://apt.vendor.example/pkgs%2Bx/debian bookworm"
                                         " main\n"}, "Vendor", None),
    "one-line-mirror": ({"sources.list": "deb http://mirror.example/deb%2Bmirror bookworm main\n"},
                        "Debian", "deb http://mirror.example/deb+mirror trixie main"),
    "one-line-blank": ({"sources.list": "deb http://mirror.example/a%20b/pub bookworm ma%69n\n"},
                       "Debian", "deb http://mirror.example/a%20b/pub trixie main"),
    # APT refuses a lone double quote in a word and drops a pair of them: %22 stays encoded.
    "one-line-quote": ({"sources.list": "deb http://mirror.example/a%22b/debian bookworm main\n"},
                       "Debian", "deb http://mirror.example/a%22b/debian trixie main"),
    "one-line-quote-pair": ({"sources.list": 'deb http://mirror.example/a"b"c/deb%"2"2 bookworm'
                                             ' main\n'},
                            "Debian", "deb http://mirror.example/abc/deb%2522 trixie main"),
    "deb822-quote": ({"sources.list.d/m.sources": 'Types: deb\nURIs: http://mirror.example/a"b\n'
                                                  "Suites: bookworm\nComponents: main\n"},
                     "Debian", "deb http://mirror.example/a%22b trixie main"),
    "deb822-as-written": ({"sources.list.d/m.sources": "Types: deb\nURIs: http://mirror.example/"
                                                       "deb%2Bmirror\nSuites: bookworm\n"
                                                       "Components: main\n"},
                          "Debian", "deb http://mirror.example/deb%252Bmirror trixie main"),
}


@pytest.mark.parametrize("files, origin, entry", PERCENT.values(), ids=PERCENT.keys())
def test_a_percent_encoded_address_is_read_as_apt_reads_it(files, origin, entry, tmp_path):
    """The Release file is found under the name APT gives it, and the list written names the
    address APT reads from the sources."""
    root = sources(tmp_path / "apt", files)
    (name, _), = files.items()
    (uri, suite, _), = apt_reads(root / name)
    env = apt_lists(tmp_path, [(uri, suite, "InRelease", origin)])
    out = tmp_path / "out"
    done = target_lists("--sources-root", root, "--output-dir", out, env=env)
    assert done.returncode == 0, done.stderr
    if entry is None:
        assert sorted(os.listdir(out)) == [] and "no Debian" in done.stderr
        return
    assert done.stderr == ""
    assert (out / "trixie.list").read_text() == f"{MARK}\n{entry}\n"
    assert apt_reads(out / "trixie.list") == [(uri, "trixie", False)]


@pytest.mark.parametrize("files, archive", [
    ({"sources.list.d/debian.sources": INSTALLER_SOURCES}, "http://deb.debian.org/debian"),
    ({"sources.list": ONE_LINE}, "http://ftp.de.debian.org/debian/"),
    ({"sources.list": "deb http://security.debian.org/debian-security bookworm-security main\n"
                      "deb https://download.example.com/linux/debian bookworm stable\n",
      "sources.list.d/debian.sources": TRIXIE_SOURCES}, "https://deb.debian.org/debian"),
    ({"sources.list": "deb http://mirror.example/a%22b/debian bookworm main\n"},
     "http://mirror.example/a%22b/debian"),
    ({"sources.list.d/vendor.sources": VENDOR_SOURCES}, None),
], ids=["deb822", "one-line", "release-after-security", "quote", "none"])
def test_print_archive(files, archive, tmp_path):
    """The archive CI builds its Debian 13 root from: the first Debian entry of a release itself."""
    done = target_lists("--sources-root", sources(tmp_path / "apt", files), "--print-archive",
                        "--output-dir", tmp_path / "out")
    assert not (tmp_path / "out").exists()
    if archive is None:
        assert done.returncode == 1 and done.stdout == "" and "no Debian archive" in done.stderr
    else:
        assert done.returncode == 0 and done.stdout == archive + "\n", done.stderr


def test_rewrites_its_own_lists_and_keeps_hand_written_ones(tmp_path):
    """A build after the sources changed rewrites (or removes) the lists it wrote itself; a list
    written by hand, as the launcher tells a user to when none could be derived, stays as it is;
    the mode is 0644 whatever the umask."""
    root, out = tmp_path / "apt", tmp_path / "out"
    sources(root, {"sources.list": "deb http://deb.debian.org/debian bookworm main\n"})

    def build():
        done = subprocess.run(["sh", "-c", 'umask 077 && exec "$@"', "sh", str(SCRIPT),
                               "--sources-root", str(root), "--output-dir", str(out)],
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        return done.stderr

    assert build() == ""
    assert stat.S_IMODE((out / "trixie.list").stat().st_mode) == 0o644
    (root / "sources.list").write_text("deb http://ftp.fr.debian.org/debian bookworm main\n")
    assert build() == ""
    assert (out / "trixie.list").read_text() == \
        f"{MARK}\ndeb http://ftp.fr.debian.org/debian trixie main\n"
    assert sorted(p.name for p in out.iterdir()) == ["bookworm.list", "trixie.list"]

    hand = "deb http://local.example/debian trixie main\n"
    (out / "trixie.list").write_text(hand)
    (root / "sources.list").write_text("deb https://repo.vendor.example/apt bookworm main\n")
    said = build()
    assert "no Debian bookworm or trixie archive" in said
    assert sorted(p.name for p in out.iterdir()) == ["trixie.list"]
    assert (out / "trixie.list").read_text() == hand
    (root / "sources.list").write_text("deb http://deb.debian.org/debian bookworm main\n")
    said = build()
    assert said == \
        f"target-lists: {out}/trixie.list was not written by this script; left as it is\n"
    assert (out / "trixie.list").read_text() == hand
    assert (out / "bookworm.list").read_text().startswith(MARK)


def launch(home, *args):
    env = {k: v for k, v in os.environ.items() if not k.startswith("DBUS_")}
    env["HOME"] = str(home)
    return subprocess.run([PYTHON, "-I", str(LAUNCHER), "--report-dir", str(home / "report"),
                           "--no-third-party", "--package", ABSENT, *args],
                          env=env, cwd=home, capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("target, says", [
    ("waypost-fx-no-release",
     '--target-source waypost-fx-no-release: no source list {lists}/waypost-fx-no-release.list (the'
     " build writes the supported releases' lists only where this machine's APT sources name a"
     ' Debian archive): write the target release\'s line there, such as "deb'
     ' http://deb.debian.org/debian waypost-fx-no-release main"; nothing was written'),
    ("{home}/typo.list", "--target-source: no readable source list {home}/typo.list; nothing was"
                         " written"),
], ids=["name", "list-file"])
def test_a_missing_list_is_explained_in_one_line(target, says, tmp_path):
    """A name without a list there: the file to write and the line it takes; a .list file that is
    not there: as before."""
    run = launch(tmp_path, "--target-source", target.format(home=tmp_path))
    assert run.returncode == 3  # the check could not run
    assert "Traceback" not in run.stderr
    lines = [line for line in run.stderr.splitlines() if line.startswith("waypost-check:")]
    assert lines == ["waypost-check: " + says.format(lists=BUILD_LISTS, home=tmp_path)]
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("release", RELEASES)
def test_this_machines_lists_are_built_and_accepted(release, tmp_path):
    """The build wrote this machine's lists as the script derives them now, APT reads them, and
    --target-source RELEASE gets past the launcher's list check (stopping later, at the absent
    package, before any update)."""
    derived = tmp_path / "derived"
    done = target_lists("--output-dir", derived)
    assert done.returncode == 0, done.stderr
    if not (derived / f"{release}.list").exists():
        pytest.skip("this machine's APT sources name no Debian archive")
    built = BUILD_LISTS / f"{release}.list"
    assert built.read_text() == (derived / f"{release}.list").read_text()
    assert {suite for _, suite, _ in apt_reads(built)} <= {release, f"{release}-updates",
                                                          f"{release}-security"}
    assert release in {suite for _, suite, _ in apt_reads(built)}
    home = tmp_path / "home"
    home.mkdir()
    run = launch(home, "--target-source", release)
    assert "Traceback" not in run.stderr
    assert "--target-source" not in run.stderr
    assert "nothing to check" in run.stderr
