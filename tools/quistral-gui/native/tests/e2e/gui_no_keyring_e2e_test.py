#!/usr/bin/python3
"""The real executable with a settings file but no keyring service to ask, one start per row.

Each row writes a settings.json that points the application at the loopback origin (the feed
server and the canned REST server of gui_feed_e2e_test.py behind one front door), starts it with a
session bus address that leads nowhere, and checks: the keyring failure is the WARN line "Failed to
read API key from keyring: ...", not an end; the saved settings are loaded (the page's
get_settings call shows the saved address); the feeds and the page's history requests carry the
key the row expects (none, or a key left in an old settings file, used from memory); the settings
file is left as it was (an old file's key stays in it for the next start to move); closing the
window still ends the process with status 0.

usage: gui_no_keyring_e2e_test.py PATH_TO_QUISTRAL_GUI --rest-server PATH_TO_HTTP_TEST_SERVER_PY
"""

import argparse
import asyncio
import json
import os
import sys
import traceback

from gui_feed_e2e_test import FEED_PATHS, FEED_TIMEOUT, PAGE_TIMEOUT, header, wait_until
from gui_harness import GuiSession, TestFailure
from gui_settings_e2e_test import KeyedFeedServer
from loopback_run import loopback_origin

WARN = "WARN quistral_gui: Failed to read API key from keyring: "
LEGACY_KEY = "key-from-an-old-file"
ROWS = [
    {"name": "saved settings", "key": None},
    {"name": "a key left in an old settings file", "key": LEGACY_KEY},
]


def settings_text(address, key):
    record = {"min_tier": "B", "max_alerts": 300, "audio_alerts": False, "api_url": address}
    if key is not None:
        record["api_key"] = key
    return json.dumps(record)


async def check_row(session, args, row):
    async with loopback_origin(session, args.rest_server, KeyedFeedServer()) as (rest, feeds,
                                                                                 door):
        address = f"http://127.0.0.1:{door.port}"
        os.makedirs(session.config_dir)
        settings_path = os.path.join(session.config_dir, "settings.json")
        text = settings_text(address, row["key"])
        with open(settings_path, "w", encoding="utf-8") as f:
            f.write(text)
        # A session bus address that leads nowhere: no Secret Service can answer.
        session.start_app(args.executable, {"DBUS_SESSION_BUS_ADDRESS": "unix:path=" +
                                            os.path.join(session.tmp, "no-bus")})
        window = await asyncio.to_thread(session.wait_for_window)
        settings_call = ("INFO quistral_gui: get_settings called - api_url: "
                         f'Some("{address}"), protocol: ws')

        async def page_asked():
            return settings_call in session.app_log()

        await wait_until(session, "the page's get_settings call", PAGE_TIMEOUT, page_asked)
        suffix = f"?api_key={row['key']}" if row["key"] else ""
        wanted = {path + suffix for path in FEED_PATHS}

        async def feeds_connected():
            return wanted <= set(feeds.paths)

        try:
            await wait_until(session, "the three feeds", FEED_TIMEOUT, feeds_connected)
        except TestFailure as failure:
            raise TestFailure(f"{failure}; connections: {feeds.paths}")

        async def history_asked():
            requests = await rest.requests()
            return [r for r in requests if r["target"].startswith("/api/alerts/recent")]

        history = await wait_until(session, "the page's history request", PAGE_TIMEOUT,
                                   history_asked)
        sent = header(history[0], "X-API-Key")
        if sent != ([row["key"]] if row["key"] else []):
            raise TestFailure(f"the history request carried X-API-Key {sent}")

        async def warned():
            return WARN in session.app_log()

        await wait_until(session, "the WARN line for the unreachable keyring", FEED_TIMEOUT,
                         warned)
        log = session.app_log()
        if "Loaded saved settings from Some(" not in log:
            raise TestFailure("the saved settings were not loaded")
        if row["key"] and row["key"] in log:
            raise TestFailure("the key reached the log")
        status = await asyncio.to_thread(session.close_and_wait, window)
        if status != 0:
            raise TestFailure(f"exit status {status}, expected 0")
        with open(settings_path, encoding="utf-8") as f:
            if f.read() != text:
                raise TestFailure("settings.json was rewritten")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("executable")
    parser.add_argument("--rest-server", required=True, help="path of http_test_server.py")
    args = parser.parse_args()
    failed = 0
    for row in ROWS:
        with GuiSession("quistral-no-keyring-") as session:
            try:
                asyncio.run(check_row(session, args, row))
                print(f"ok: {row['name']}: keyring unreachable, WARN logged, settings loaded, "
                      f"key {'used from memory' if row['key'] else 'none'}, file kept, exit 0")
            except Exception as failure:  # noqa: BLE001 - any failure gets the logs
                if not isinstance(failure, TestFailure):
                    traceback.print_exc()
                print(f"row: {row['name']}", file=sys.stderr)
                session.report_failure(failure, [("REST server",
                                                  os.path.join(session.tmp, "rest.log"))])
                failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
