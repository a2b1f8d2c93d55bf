"""PathStandardChecker: the first-match rules, the package result, the batch, the report and the
launcher command on an installed fixture and a .deb."""
import os
import subprocess

import pytest

from Kinfold.declared_needs import PathStandardChecker
from conftest import REPO, app_deb


@pytest.mark.parametrize("path,suggested,category", [
    ("/usr/share/tavro-foo/a.png", "/opt/system/resource/tavro/tavro-foo/a.png", "other"),
    ("/opt/app/usr/share/tavro-x/usr/share/y", "/opt/system/resource/tavro/tavro-x", "other"),
    ("/usr/share/qilo-menu/x", "/opt/system/resource/qilo/qilo-menu/x", "other"),
    ("/usr/lib/libfoo.so.1", "/opt/system/lib/libfoo.so.1", "libraries"),
    ("/usr/lib/", "/opt/system/lib/", "libraries"),
    ("/usr/lib/x86_64-linux-gnu/libbar.so", "/opt/system/lib/shared-libs/x86_64-linux-gnu/libbar.so", "libraries"),
    ("/usr/lib/x86_64-linux-gnu/sane/libsane-x.so", "/opt/system/lib/sane/libsane-x.so", "libraries"),
    ("/usr/lib/systemd/system/a.service", "/opt/system/lib/systemd/system/a.service", "libraries"),
    ("/usr/lib/systemd-extra/x", "/opt/system/lib/shared-libs/systemd-extra/x", "libraries"),
    ("/usr/lib/cups/backend/xx", "/opt/system/lib/shared-libs/cups/backend/xx", "libraries"),
    ("/usr/lib/firmware/a.bin", "/opt/system/lib/firmware//a.bin", "libraries"),
    ("/etc/udev/rules.d/99.rules", "/opt/system/conf/udev/rules.d/rules.d/99.rules", "config"),
    ("/usr/share/config/globaltheme/x", "/opt/system/resource/config/globaltheme/x", "other"),
    ("/etc/foo.conf", "", None), ("/lib/systemd/system/a.service", "", None),
    ("/usr/local/bin/x", "", None), ("/usr/lib64/x", "", None), ("/USR/LIB/x", "", None),
])
def test_single_paths(path, suggested, category):
    checker = PathStandardChecker()
    assert checker.check_single_file(path) == (bool(suggested), path, suggested)
    if category:
        assert checker._classify_path(path) == category


def test_package_batch_and_report(tmp_path):
    checker = PathStandardChecker()
    checker.path_mapping.clear()  # an instance's copy; the module table and other instances keep theirs
    assert PathStandardChecker().check_single_file("/etc/xdg/autostart/a")[0]
    checker = PathStandardChecker()
    with pytest.raises(TypeError):
        checker.check_single_file(b"/usr/lib/x")
    one = checker.check_package_files("p", ["/usr/lib/x", "/usr/lib/x", "/etc/a"])
    assert [one[k] for k in ("total_files", "violation_count", "compliant_count")] == [3, 2, 1]
    batch = checker.batch_check_packages({"q": [], "p": ["/usr/lib/x", "/usr/share/icons/a"],
                                          "r": ["/usr/share/pixmaps/b"]})
    assert batch["summary"] == {"total_packages": 3, "total_files": 3, "total_violations": 3,
                                "packages_with_violations": 2,
                                "violations_by_category": {"libraries": 1, "icons": 2}}
    out = tmp_path / "report.txt"
    out.write_text("old")
    text = checker.generate_report(batch, str(out))
    assert out.read_text(encoding="utf-8") == text and not text.endswith("\n")
    assert text.splitlines()[9:11] == ["  icons: 2", "  libraries: 1"]
    assert "软件包: q" not in text
    single = checker.generate_report(checker.check_package_files("z", ["/etc/a"]), "")
    assert single == "\n软件包: z\n总文件数: 1\n合规文件: 1\n违规文件: 0\n\n✓ 所有文件路径符合规范"
    with pytest.raises(KeyError):
        checker.get_suggested_fix_commands({"violations": [{"file_path": "/a"}]})


def test_launcher_on_installed_package_and_deb(install_debs, apt_repo, tmp_path):
    install_debs(app_deb(tmp_path / "build", "waypost-fx-dc-cmd"))
    deb = next((tmp_path / "debs").glob("waypost-fx-dc-cmd_*.deb"))
    env = {**apt_repo, "HOME": str(tmp_path / "home")}
    for value in ("waypost-fx-dc-cmd", str(deb)):
        r = subprocess.run(["/usr/bin/python3", str(REPO / "launcher" / "waypost-depcheck"),
                            "--package", value, "--save-path", str(tmp_path / "w")],
                           env=env, capture_output=True, text=True, cwd=tmp_path)
        assert r.returncode == 0, r.stderr
        assert "apt_file_depend: {'waypost-fx-dc-ghost': ['libghost.so.9']}" in r.stdout
        assert "mv /usr/bin/dcapp /opt/system/bin/dcapp" in r.stdout
        assert "mkdir -p '/opt/system/resource/waypost-fx-dc-cmd/'" not in r.stdout
        assert not list(tmp_path.rglob("PWNED"))
        assert " 包内文件的缺失依赖对应包 " in r.stderr  # the log's console handler
    r = subprocess.run(["/usr/bin/python3", str(REPO / "launcher" / "waypost-depcheck"),
                        "--package", "no-such.deb"], env=env, capture_output=True, text=True,
                       cwd=tmp_path)
    assert r.returncode == 1 and "no-such.deb 软件包不存在" in r.stdout
