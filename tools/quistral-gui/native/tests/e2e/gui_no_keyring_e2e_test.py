#!/usr/bin/python3
"""The real executable with a settings file but no keyring service to ask.

Checks: the keyring failure is a WARN line, not an end; the saved settings are loaded (the page's
get_settings call shows the saved address); the settings file is left as it was; closing the
window still ends the process with status 0.

usage: gui_no_keyring_e2e_test.py PATH_TO_QUISTRAL_GUI
"""

import os
import sys

from gui_harness import GuiSession, TestFailure

SETTINGS = '{"min_tier":"B","max_alerts":300,"audio_alerts":false,"api_url":"http://127.0.0.1:9"}'
WARN = "WARN quistral_gui: Failed to read API key from keyring: "
SETTINGS_CALL = ('INFO quistral_gui: get_settings called - api_url: Some("http://127.0.0.1:9"), '
                 "protocol: ws")


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    with GuiSession("quistral-no-keyring-") as session:
        try:
            os.makedirs(session.config_dir)
            settings_path = os.path.join(session.config_dir, "settings.json")
            with open(settings_path, "w", encoding="utf-8") as f:
                f.write(SETTINGS)
            # A session bus address that leads nowhere: no Secret Service can answer.
            session.start_app(sys.argv[1], {"DBUS_SESSION_BUS_ADDRESS": "unix:path=" +
                                            os.path.join(session.tmp, "no-bus")})
            window = session.wait_for_window()
            session.wait_for("the page's get_settings call", 90,
                             lambda: SETTINGS_CALL in session.app_log())
            log = session.app_log()
            if WARN not in log:
                raise TestFailure("no WARN line for the unreachable keyring")
            if "Loaded saved settings from Some(" not in log:
                raise TestFailure("the saved settings were not loaded")
            status = session.close_and_wait(window)
            if status != 0:
                raise TestFailure(f"exit status {status}, expected 0")
            with open(settings_path, encoding="utf-8") as f:
                if f.read() != SETTINGS:
                    raise TestFailure("settings.json was rewritten")
            print("ok: keyring unreachable, WARN logged, settings loaded, exit 0")
            return 0
        except TestFailure as failure:
            session.report_failure(failure)
            return 1


if __name__ == "__main__":
    sys.exit(main())
