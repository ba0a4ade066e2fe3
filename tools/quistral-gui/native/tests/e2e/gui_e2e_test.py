#!/usr/bin/python3
"""End-to-end run of the real quistral-gui executable on a private Xvfb display.

Checks: the banner is the first log line; the window appears at 1200x800 with a 900x400 minimum
and a 32x32 icon, and is retitled by the setup step; the page reached the core through the bridge; a close request
(WM_DELETE_WINDOW, as a title-bar close button sends it) ends the process with status 0.

Proof that the page reached the core: the page asks for its settings at start, and the core logs
that call ("get_settings called - api_url: None, protocol: ws" with no settings file). No log line
may carry the API key (the test's private keyring is empty: there is none to carry).

usage: gui_e2e_test.py PATH_TO_QUISTRAL_GUI [SCREENSHOT.png]
"""

import re
import sys

from gui_harness import TITLE, GuiSession, TestFailure, run

BANNER = re.compile(
    r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO quistral_gui: "
    r"Starting Quistral GUI v2 - WebSocket mode$")
SETTINGS_CALL = "INFO quistral_gui: get_settings called - api_url: None, protocol: ws"
PAGE_TIMEOUT = 90


def window_size(window, env):
    info = run(["xwininfo", "-id", window], env).stdout
    width = int(re.search(r"Width: (\d+)", info).group(1))
    height = int(re.search(r"Height: (\d+)", info).group(1))
    return width, height


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    executable = sys.argv[1]
    screenshot = sys.argv[2] if len(sys.argv) > 2 else "/tmp/quistral-gui-e2e.png"
    with GuiSession("quistral-e2e-") as session:
        try:
            session.start_app(executable)
            window = session.wait_for_window()

            width, height = window_size(window, session.env)
            if (width, height) != (1200, 800):
                raise TestFailure(f"window is {width}x{height}, expected 1200x800")
            hints = run(["xprop", "-id", window, "WM_NORMAL_HINTS"], session.env).stdout
            if "program specified minimum size: 900 by 400" not in hints:
                raise TestFailure("minimum size 900x400 not set:\n" + hints)
            icon = run(["xprop", "-id", window, "_NET_WM_ICON"], session.env).stdout
            if "Icon (32 x 32)" not in icon:
                raise TestFailure("the window shows no 32x32 icon:\n" + icon[:200])

            session.wait_for("the page's get_settings call", PAGE_TIMEOUT,
                             lambda: SETTINGS_CALL in session.app_log())
            session.screenshot(screenshot)

            status = session.close_and_wait(window)
            if status != 0:
                raise TestFailure(f"exit status {status}, expected 0")

            lines = session.app_log().splitlines()
            if not lines or not BANNER.match(lines[0]):
                raise TestFailure(f"first log line is not the banner: {lines[:3]!r}")
            print(f"ok: window {TITLE!r}, bridge round trips, exit 0; screenshot {screenshot}")
            return 0
        except TestFailure as failure:
            session.report_failure(failure)
            return 1


if __name__ == "__main__":
    sys.exit(main())
