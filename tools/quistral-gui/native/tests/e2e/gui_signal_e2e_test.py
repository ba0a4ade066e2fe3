#!/usr/bin/python3
"""The real quistral-gui ended by a signal, as a session's logout, a service manager or Ctrl+C in
a terminal ends it, against loopback servers and a private GNOME Keyring.

Each check runs in a session of its own, with settings.json pointing the application at the
loopback origin of gui_feed_e2e_test.py:
- term: ten alerts arrive over the feed and show in the page's counter; with the keyring
  stopped (SIGSTOP), the page saves a key; then SIGTERM. The keyring goes on once the
  application has logged the signal. The process ends with status 0, as after its close button:
  the ten alerts are in alert_cache.json (the cache writer's own delay is far longer than the
  test takes) and the keyring holds the key.
- int, hup: SIGINT and SIGHUP end the process with status 0 and the alerts in the cache.
- twice: with the keyring stopped and a key save pending, so that the end waits for it, SIGHUP
  and then SIGTERM: the second signal ends the process at once, by that signal.

usage: gui_signal_e2e_test.py PATH_TO_QUISTRAL_GUI --rest-server PATH_TO_HTTP_TEST_SERVER_PY
                              CHECK
"""

import asyncio
import datetime
import json
import os
import signal
import sys

from gui_feed_e2e_test import ALERT, ALERTS_LIMIT, FEED_TIMEOUT, PAGE_TIMEOUT, wait_until
from gui_harness import EXIT_TIMEOUT, TestFailure, stop_process
from gui_late_keyring_e2e_test import key_in_keyring, log_shows
from gui_settings_e2e_test import start_and_inspect, start_keyring
from gui_startup_faults_e2e_test import KEYRING_TIMEOUT, timed_update
from loopback_run import loopback_origin, run_named_check

ALERTS = 10
SAVED_KEY = "saved-before-the-signal"
# A save never waits for the keyring.
SAVE_LIMIT = KEYRING_TIMEOUT - 2


def settings(address):
    return {"min_tier": "C", "max_alerts": 1000, "audio_alerts": False, "api_url": address,
            "startup_alerts_limit": ALERTS_LIMIT}


def symbol(n):
    return f"SIG{chr(ord('A') + n)}"


async def total(inspector):
    return await inspector.evaluate(
        "(() => { const t = document.getElementById('stat-total-count');"
        " return t ? t.textContent : null; })()")


async def ten_alerts_arrive(session, feeds, inspector):
    """Waits for the page's start-up history, sends ten alerts over the feed and waits until the
    page counts them: they have passed through the native side."""

    def counted(n):
        async def probe():
            return await total(inspector) == str(n)
        return probe

    async def feed_up():
        return feeds.alert_connected.is_set()

    await wait_until(session, "the alert feed", FEED_TIMEOUT, feed_up)
    await wait_until(session, f"the page's {ALERTS_LIMIT} history alerts", PAGE_TIMEOUT,
                     counted(ALERTS_LIMIT))
    now = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")
    for n in range(ALERTS):
        await feeds.send_alert(dict(ALERT, symbol=symbol(n), timestamp=now.replace("+00:00", "Z")))
    try:
        await wait_until(session, f"the page to count the {ALERTS} alerts", PAGE_TIMEOUT,
                         counted(ALERTS_LIMIT + ALERTS))
    except TestFailure as failure:
        raise TestFailure(f"{failure}; the counter shows {await total(inspector)}")


def cached_symbols(session):
    path = os.path.join(session.config_dir, "alert_cache.json")
    if not os.path.exists(path):
        return set()
    with open(path, encoding="utf-8") as f:
        return {row.get("symbol") for row in json.load(f)}


def check_cache(session):
    missing = {symbol(n) for n in range(ALERTS)} - cached_symbols(session)
    if missing:
        raise TestFailure(f"alert_cache.json lacks {sorted(missing)}")


async def ended(session):
    """The exit status, once the process has ended without a warning or error of the toolkit."""
    return await asyncio.to_thread(session.wait_for_exit, "the signal", EXIT_TIMEOUT)


async def signalled_window(session, args, keyring, first, second=None):
    """Starts the window, lets ten alerts arrive and saves a key with the keyring stopped; then
    sends `first` (and `second` once the first has been logged). Returns the exit status; the
    keyring goes on once the application has logged `first` unless `second` is given."""
    async with loopback_origin(session, args.rest_server) as (rest, feeds, door):
        address = f"http://127.0.0.1:{door.port}"
        os.makedirs(session.config_dir, exist_ok=True)
        with open(os.path.join(session.config_dir, "settings.json"), "w", encoding="utf-8") as f:
            json.dump(settings(address), f)
        window, inspector = await start_and_inspect(session, args.executable)
        try:
            await ten_alerts_arrive(session, feeds, inspector)
            os.kill(keyring.pid, signal.SIGSTOP)
            await timed_update(inspector, session, dict(settings(address), api_key=SAVED_KEY),
                               "the keyed save", SAVE_LIMIT)
        finally:
            await inspector.close()
        name = signal.Signals(first).name
        os.kill(session.app.pid, first)
        await log_shows(session, f"the {name} line", f"INFO quistral_gui: {name} received")
        if second is not None:
            os.kill(session.app.pid, second)
            status = await ended(session)
            os.kill(keyring.pid, signal.SIGCONT)
            return status
        os.kill(keyring.pid, signal.SIGCONT)
        return await ended(session)


async def check_one_signal(session, args, first):
    keyring = start_keyring(session)
    try:
        status = await signalled_window(session, args, keyring, first)
        if status != 0:
            raise TestFailure(f"exit status {status} after {first.name}, expected 0")
        check_cache(session)
        await key_in_keyring(session, SAVED_KEY)
    finally:
        os.kill(keyring.pid, signal.SIGCONT)
        stop_process(keyring)
    return (f"{first.name} ends with status 0, the {ALERTS} alerts cached and the key saved just "
            "before in the keyring")


async def check_term(session, args):
    return await check_one_signal(session, args, signal.SIGTERM)


async def check_int(session, args):
    return await check_one_signal(session, args, signal.SIGINT)


async def check_hup(session, args):
    return await check_one_signal(session, args, signal.SIGHUP)


async def check_twice(session, args):
    keyring = start_keyring(session)
    try:
        status = await signalled_window(session, args, keyring, signal.SIGHUP, signal.SIGTERM)
        if status != -signal.SIGTERM:
            raise TestFailure(f"exit status {status} after a second signal, expected the end by "
                              "SIGTERM")
    finally:
        os.kill(keyring.pid, signal.SIGCONT)
        stop_process(keyring)
    return "a second signal ends the process at once"


CHECKS = {
    "term": check_term,
    "int": check_int,
    "hup": check_hup,
    "twice": check_twice,
}


def main():
    return run_named_check(__doc__, "quistral-signal-", CHECKS)


if __name__ == "__main__":
    sys.exit(main())
