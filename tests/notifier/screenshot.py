#!/usr/bin/python3
"""Takes a screenshot of the finish notification as a desktop shows it, for a person to look at.

usage: tests/notifier/screenshot.py OUT.png
(after scripts/build; WAYPOST_BUILD_DIR names another build folder than ./build)

Starts a private session bus, an Xvfb display with Debian's notification-daemon and a stand-in
xdg-open, calls notifications("y") through the test driver, saves the screen with ImageMagick's
`import -window root OUT.png`, then clicks "Detail" and prints what the stand-in xdg-open received.
"""
import shutil
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from desktop import Desktop, desktop_tools_missing  # noqa: E402


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip().splitlines()[2])
    out = Path(sys.argv[1]).resolve()
    missing = desktop_tools_missing() + ([] if shutil.which("import") else ["import (imagemagick)"])
    if missing:
        sys.exit(f"screenshot.py: missing {', '.join(missing)} "
                 "(scripts/install-deps installs them)")
    with tempfile.TemporaryDirectory(prefix="zarn-toast-") as folder, Desktop(folder) as desktop:
        desktop.real_daemon()
        driver = desktop.start_driver("y")
        desktop.popup()
        desktop.screenshot(out)
        print(f"screen saved to {out}")
        desktop.click("Detail")
        code, lines = desktop.finish_driver(driver)
        print(f"notifications(\"y\") returned {code}, printing: {lines}")
        print(f"xdg-open received: {desktop.opener_calls()[0]}")


if __name__ == "__main__":
    main()
