"""The host suites' fixture data: the third-party application packages that the discovery tests
install."""
from fixtures.debs import Deb, Elf, desktop_entry

APPS = "/usr/share/applications"



def desktop(name, **kw):
    return desktop_entry(name, exec_="/usr/bin/true", **kw)


# Package name -> (desktop file path, display name that the roster should give it).
SHOWN = "waypost-fx-host-shown"
HIDDEN = "waypost-fx-host-hidden"
ZH = "waypost-fx-host-zh"
LATIN1 = "waypost-fx-host-latin1"
BADENC = "waypost-fx-host-badenc"
REMOVED = "waypost-fx-host-removed"
# File names that would run or split as shell text if they reached a command line unquoted.
ODD_NAMES = {
    "waypost-fx-host-dollar": ("x$(touch PWNED).desktop", "Dollar App"),
    "waypost-fx-host-backtick": ("waypost-fx-host-`touch PWNED`.desktop", "Backtick App"),
    "waypost-fx-host-blank": ("waypost-fx-host it's; touch PWNED.desktop", "Blank Quote App"),
    # dpkg -S reads "*", "?", "[" as a pattern: the owner of the literal path is asked for.
    "waypost-fx-host-star": ("waypost-fx-host-*.desktop", "Star App"),
    "waypost-fx-host-bracket": ("waypost-fx-host-[bs]tar?.desktop", "Bracket App"),
}
# A file name that is not UTF-8 (the byte 0xE9), spelled the way os.fsdecode gives it.
RAWNAME = "waypost-fx-host-rawname"
RAWNAME_FILE = "waypost-fx-host-caf\udce9.desktop"
RAWNAME_KEPT = "/usr/share/waypost-fx-host-rawname/kept.txt"

PATHS = {
    SHOWN: f"{APPS}/{SHOWN}.desktop",
    HIDDEN: f"{APPS}/{HIDDEN}.desktop",
    ZH: f"{APPS}/{ZH}.desktop",
    LATIN1: f"{APPS}/{LATIN1}.desktop",
    BADENC: f"{APPS}/{BADENC}.desktop",
    RAWNAME: f"{APPS}/{RAWNAME_FILE}",
    **{pkg: f"{APPS}/{fname}" for pkg, (fname, _) in ODD_NAMES.items()},
}


def packages():
    share = "/usr/share/waypost-fx-host-shown"
    shown = Deb(
        SHOWN,
        version="2:1.0-1~fx",
        files={PATHS[SHOWN]: desktop("Shown App"), f"{share}/data.txt": "x\n",
               f"{share}/gone.txt": "removed after installation\n", f"{share}/sub/keep.txt": "y\n"},
        elves={"/usr/bin/waypost-fx-host-shown": Elf()},
        symlinks={f"{share}/link-to-file": "data.txt", f"{share}/link-to-dir": "sub"},
    )
    latin1 = b"[Desktop Entry]\nType=Application\nName=Caf\xe9 Cr\xe8me\nExec=/usr/bin/true\n"
    # `file` looks at the first MiB only: it calls this us-ascii, which the last byte is not.
    badenc = desktop("Bad Encoding").encode() + b"#" * 2_000_000 + b"\n\xff\n"
    debs = [
        shown,
        Deb(HIDDEN, files={PATHS[HIDDEN]: desktop("Hidden App", extra="NoDisplay=true\n")}),
        Deb(ZH, files={PATHS[ZH]: desktop("Plain Name", zh_name="中文应用")}),
        Deb(LATIN1, files={PATHS[LATIN1]: latin1}),
        Deb(BADENC, files={PATHS[BADENC]: badenc}),
        Deb(RAWNAME, files={PATHS[RAWNAME]: desktop("Raw Name"), RAWNAME_KEPT: "kept\n"}),
        # A conffile keeps the package known to dpkg after `dpkg -r` (config-files state).
        Deb(REMOVED, files={"/etc/waypost-fx-host-removed.conf": "kept\n",
                            "/DEBIAN/conffiles": "/etc/waypost-fx-host-removed.conf\n"}),
    ]
    for pkg, (fname, title) in ODD_NAMES.items():
        debs.append(Deb(pkg, files={f"{APPS}/{fname}": desktop(title)}))
    return debs
