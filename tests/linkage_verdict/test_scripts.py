"""The maintainer-script comparer on installed fixture packages and on this machine's libc6:
install scripts that copy libraries into the system folders or touch bashrc, linker
configuration, scripts in encodings the codec layer does not know, multi-arch script names."""
import os

import pytest

import Waypost.linkage_verdict as lv
from Waypost.probe_base import BaseCompare
from fixtures.debs import Deb
from fixtures.logs import RecordingLog

def conf(name):
    return {f"/etc/ld.so.conf.d/waypost-fx-lv-{name}.conf": "/opt/wpfx-lv/lib\n"}
HEAD = "#!/bin/sh\nexit 0\n"


def deb(name, script=None, files=None):
    scripts = {"postinst": script} if script is not None else {}
    return Deb(f"waypost-fx-lv-{name}", files=files or {"/opt/wpfx-lv/" + name: "x\n"},
               scripts=scripts)


FIXTURES = [
    deb("cp", HEAD + "    cp -f libx.so /usr/lib/\nmv -f liby.so /lib/\n", conf("cp")),
    deb("ldonly", None, conf("ldonly")),
    deb("variants", HEAD + "cp -f libx.so /usr/lib\ncp -f libx.so.1 /usr/lib/\ncp libx.so /usr/lib/\n"
        "cp -f libx.so /usr/lib/sub/\n"),
    deb("bashrc", HEAD + "echo 'export X=1' >> /etc/bash.bashrc\n"),
]


def search(packages, names=None, **kw):
    log = RecordingLog()
    names = names or {p: p.upper() for p in packages}
    c = lv.DtSysLibInDeb(kw.pop("database", None), log, {p: [] for p in packages}, names, **kw)
    assert c.compare_info() is None
    return c, log


@pytest.mark.root
@pytest.mark.parametrize("mode", [{}, {"database": object(), "deb_json_dict": {"x": "y"}}, "flag"])
def test_scripts_and_linker_configuration(install_debs, mode, monkeypatch):
    install_debs(*FIXTURES)
    if mode == "flag":
        monkeypatch.setattr(BaseCompare, "compare_flag", True)
        mode = {}
    names = [d.name for d in FIXTURES]
    c, log = search(names, **mode)
    cp, bashrc = "waypost-fx-lv-cp", "waypost-fx-lv-bashrc"
    assert lv.DtSysLibInDeb.status == [
        (f"{cp.upper()} ( {cp} )", "应用包内含有修改系统库操作", f"/var/lib/dpkg/info/{cp}.postinst"),
        (f"{cp.upper()} ( {cp} )", "应用包内含有关于链接器的高危操作", "/etc/ld.so.conf.d/waypost-fx-lv-cp.conf\n"),
        (f"{bashrc.upper()} ( {bashrc} )", "应用包内含有修改系统库操作", f"/var/lib/dpkg/info/{bashrc}.postinst"),
    ]
    assert log.texts() == [f"uncompat package add:{cp}"] * 2 + [f"uncompat package add:{bashrc}"]
    assert c.unfix_deb_set == {cp.upper(), bashrc.upper()} and c.return_deb_set == set()


@pytest.mark.root
@pytest.mark.parametrize("body, script_finding, skipped", [
    # "file" calls this unknown-8bit: not a codec name, so the script is skipped.
    (b"#!/bin/sh\nexit 0\ncp -f libx.so /usr/lib/\n# \x81\x82\x83\n", False, True),
    # "binary" is read as UTF-8: the match before the undecodable bytes counts.
    (b"#!/bin/sh\x00\nexit 0\ncp -f libx.so /usr/lib/\n\xff\xfe\n", True, False),
    # ... and undecodable bytes before the first match skip it.
    (b"#!/bin/sh\x00\nexit 0\n\xff\xfe\ncp -f libx.so /usr/lib/\n", False, True),
    # iso-8859-1 is a codec the interpreter knows.
    (b"#!/bin/sh\nexit 0\n# caf\xe9\ncp -f libx.so /usr/lib/\n", True, False),
])
def test_script_encodings(install_debs, body, script_finding, skipped):
    install_debs(deb("enc", body.decode("latin-1"), conf("enc")))
    # The script text goes through the builder as text; write its exact bytes over it.
    with open("/var/lib/dpkg/info/waypost-fx-lv-enc.postinst", "wb") as f:
        f.write(body)
    c, log = search(["waypost-fx-lv-enc"])
    problems = [s[1] for s in lv.DtSysLibInDeb.status]
    assert problems == (["应用包内含有修改系统库操作"] if script_finding else []) + ["应用包内含有关于链接器的高危操作"]
    assert log.errors() == (["Skipping file /var/lib/dpkg/info/waypost-fx-lv-enc.postinst due to encoding issues"]
                            if skipped else [])


def test_libc6_multiarch_script_and_its_linker_configuration():
    """libc6 keeps its scripts as libc6:ARCH.postinst and ships the linker's configuration."""
    import subprocess
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
    listed = subprocess.run(["dpkg", "-L", "libc6"], capture_output=True, text=True).stdout
    confs = [p for p in listed.splitlines() if "/ld.so.conf.d/" in p and p.endswith(".conf")]
    if not confs:
        pytest.skip("this machine's libc6 ships no linker configuration")
    c, log = search(["libc6"], {"libc6": "GNU C Library"})
    assert ("GNU C Library ( libc6 )", "应用包内含有关于链接器的高危操作",
            "".join(p + "\n" for p in confs)) in lv.DtSysLibInDeb.status
    assert c.unfix_deb_set == {"GNU C Library"}
    assert os.path.exists(f"/var/lib/dpkg/info/libc6:{arch}.postinst")
    assert not log.errors()


def test_unknown_package_and_hostile_name(tmp_path):
    """No install script: no finding, no message; a name is never shell text."""
    marker = tmp_path / "pwned"
    c, log = search(["waypost-fx-lv-absent", f"x; touch {marker}", f"$(touch {marker})"])
    assert lv.DtSysLibInDeb.status == [] and log.records == [] and not marker.exists()
