#!/usr/bin/python3
"""The real quistral-gui with a GNOME Keyring that answers late, against loopback servers.

Each check runs in a session of its own, with a private GNOME Keyring that holds the key and a
settings.json that points the application at the loopback origin (the feed server and the canned
REST server of gui_feed_e2e_test.py behind one front door):
- stopped keyring: the daemon is stopped (SIGSTOP) before the start. The three feeds connect at
  once without the key and the read's time-out is logged; once the daemon goes on (SIGCONT) the
  key is taken: its INFO line, the three feeds again with the key, and a history request that
  carries it as X-API-Key. Then, with the daemon stopped again, two keyed saves and a filter save
  from the page each answer well within the keyring's time-out, and once the daemon goes on the
  keyring holds the last save's key and the feeds carry it.
- locked collection: the login collection is locked before the start; the desktop's unlock prompt
  shows on the display and is answered (the password typed into it) only after the read's
  time-out has been logged; then the key is taken as above.
- the page's key wins: with the daemon stopped past the read's time-out, the page saves a key of
  its own; once the daemon goes on, the keyring holds the page's key, the feeds and the REST calls
  carry it, and the stored key is never taken.
Each run ends by closing the window, with exit status 0.

usage: gui_late_keyring_e2e_test.py PATH_TO_QUISTRAL_GUI --rest-server PATH_TO_HTTP_TEST_SERVER_PY
"""

import asyncio
import contextlib
import json
import os
import signal
import subprocess
import sys

from gui_feed_e2e_test import FEED_PATHS, FEED_TIMEOUT, PAGE_TIMEOUT, header, wait_until
from gui_harness import TestFailure, run, stop_process
from gui_settings_e2e_test import (KEYRING_ATTRIBUTES, KeyedFeedServer, page_value,
                                   start_and_inspect, start_keyring, stored_key)
from gui_startup_faults_e2e_test import KEYRING_TIMEOUT, SILENT_READ_WARN, timed_update
from loopback_run import loopback_origin, run_named_check

STORED_KEY = "stored-key"
LATE_KEY_INFO = "INFO quistral_gui: API key read from the keyring, connecting the feeds again with it"
# A save never waits for the keyring: each answers well within the keyring's time-out.
SAVE_LIMIT = KEYRING_TIMEOUT - 2
PROMPT_TITLE = "Unlock Login Keyring"
PROMPT_PASSWORD = "pw"
PROMPT_TIMEOUT = 60


def store_key(session, key):
    stored = subprocess.run(["secret-tool", "store", "--label=quistral test key"] +
                            KEYRING_ATTRIBUTES, input=key, text=True, env=session.env,
                            capture_output=True, timeout=30)
    if stored.returncode != 0:
        raise TestFailure(f"secret-tool store failed: {stored.stderr}")


def lock_login_collection(session):
    locked = run(["dbus-send", "--session", "--dest=org.freedesktop.secrets", "--print-reply",
                  "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                  "array:objpath:/org/freedesktop/secrets/collection/login"], session.env)
    if locked.returncode != 0:
        raise TestFailure(f"locking the login collection failed: {locked.stderr}")


def write_settings(session, address):
    os.makedirs(session.config_dir, exist_ok=True)
    with open(os.path.join(session.config_dir, "settings.json"), "w", encoding="utf-8") as f:
        json.dump(base_settings(address), f)


def base_settings(address):
    return {"min_tier": "C", "max_alerts": 100, "audio_alerts": False, "api_url": address}


async def log_shows(session, what, text, timeout=FEED_TIMEOUT):
    async def found():
        return text in session.app_log()

    await wait_until(session, what, timeout, found)


async def feeds_with(session, feeds, since, key):
    """Waits for the three feeds to connect after connection number `since`, with the key or,
    when key is None, without any."""
    suffix = f"?api_key={key}" if key else ""
    wanted = {path + suffix for path in FEED_PATHS}

    async def connected():
        return wanted <= set(feeds.paths[since:])

    try:
        await wait_until(session, f"the three feeds with {key or 'no key'}", FEED_TIMEOUT,
                         connected)
    except TestFailure as failure:
        raise TestFailure(f"{failure}; connections: {feeds.paths}")


async def rest_key(session, inspector, rest):
    """The X-API-Key of a history request the page makes now."""
    before = len(await rest.requests())
    await inspector.evaluate("(() => { window.ipc_bridge.invoke('fetch_recent_alerts', {limit: 3})"
                             ".catch(() => {}); return true; })()")

    async def made():
        requests = (await rest.requests())[before:]
        history = [r for r in requests if r["target"] == "/api/alerts/recent?limit=3"]
        return history[-1] if history else None

    request = await wait_until(session, "the page's history request", PAGE_TIMEOUT, made)
    return header(request, "X-API-Key")


async def key_in_keyring(session, key):
    async def holds():
        return await asyncio.to_thread(stored_key, session) == key

    try:
        await wait_until(session, f"the keyring to hold {key!r}", FEED_TIMEOUT, holds)
    except TestFailure as failure:
        raise TestFailure(f"{failure}; it holds {stored_key(session)!r}")


async def late_key_taken(session, feeds, rest, inspector, since):
    await log_shows(session, "the late key's INFO line", LATE_KEY_INFO)
    await feeds_with(session, feeds, since, STORED_KEY)
    sent = await rest_key(session, inspector, rest)
    if sent != [STORED_KEY]:
        raise TestFailure(f"a history request after the late key carried X-API-Key {sent}")


async def close(session, window):
    status = await asyncio.to_thread(session.close_and_wait, window)
    if status != 0:
        raise TestFailure(f"exit status {status}, expected 0")


async def saves_while_stopped(session, feeds, inspector, keyring, address):
    """Keyed saves and a filter save while the daemon is stopped; the last key is stored."""
    os.kill(keyring.pid, signal.SIGSTOP)
    try:
        settings = base_settings(address)
        for key in ("typed-1", "typed-2"):
            took = await timed_update(inspector, session, dict(settings, api_key=key),
                                      f"the save with {key}", SAVE_LIMIT)
            print(f"the save with {key} answered after {took:.1f} s, the keyring stopped")
        took = await timed_update(inspector, session,
                                  dict(settings, api_key=None, show_squeeze=False),
                                  "the filter save after them", SAVE_LIMIT)
        print(f"the filter save answered after {took:.1f} s")
    finally:
        os.kill(keyring.pid, signal.SIGCONT)
    await key_in_keyring(session, "typed-2")
    await feeds_with(session, feeds, 0, "typed-2")
    with open(os.path.join(session.config_dir, "settings.json"), encoding="utf-8") as f:
        saved = json.load(f)
    if saved.get("show_squeeze") is not False or "api_key" in saved:
        raise TestFailure(f"settings.json holds {saved}")


@contextlib.asynccontextmanager
async def stopped_keyring_window(session, args):
    """A stored key, the keyring stopped before the window starts on a keyed loopback origin.
    Yields (keyring, rest, feeds, address, inspector); closes the window and ends the keyring,
    continued first, at the end."""
    keyring = start_keyring(session)
    try:
        store_key(session, STORED_KEY)
        async with loopback_origin(session, args.rest_server, KeyedFeedServer()) as (rest, feeds,
                                                                                     door):
            address = f"http://127.0.0.1:{door.port}"
            write_settings(session, address)
            os.kill(keyring.pid, signal.SIGSTOP)
            window, inspector = await start_and_inspect(session, args.executable)
            try:
                yield keyring, rest, feeds, address, inspector
            finally:
                await inspector.close()
            await close(session, window)
    finally:
        os.kill(keyring.pid, signal.SIGCONT)
        stop_process(keyring)


async def check_stopped_keyring(session, args):
    async with stopped_keyring_window(session, args) as (keyring, rest, feeds, address, inspector):
        await feeds_with(session, feeds, 0, None)
        await log_shows(session, "the read's time-out", SILENT_READ_WARN,
                        KEYRING_TIMEOUT + FEED_TIMEOUT)
        if LATE_KEY_INFO in session.app_log():
            raise TestFailure("a key was taken while the keyring was stopped")
        since = len(feeds.paths)
        os.kill(keyring.pid, signal.SIGCONT)
        await late_key_taken(session, feeds, rest, inspector, since)
        await saves_while_stopped(session, feeds, inspector, keyring, address)
    return "a stopped keyring's key is taken when it goes on; saves never wait for it"


def answer_unlock_prompt(session):
    """Types the password into the desktop's unlock prompt, as the user would."""
    found = run(["xdotool", "search", "--onlyvisible", "--name", PROMPT_TITLE], session.env)
    ids = found.stdout.split()
    if not ids:
        return False
    for command in (["windowfocus", "--sync", ids[0]], ["type", "--delay", "30", PROMPT_PASSWORD],
                    ["key", "Return"]):
        done = run(["xdotool"] + command, session.env)
        if done.returncode != 0:
            raise TestFailure(f"xdotool {command} failed: {done.stderr}")
    return True


async def check_locked_collection(session, args):
    keyring = start_keyring(session, PROMPT_PASSWORD.encode())
    try:
        store_key(session, STORED_KEY)
        lock_login_collection(session)
        async with loopback_origin(session, args.rest_server, KeyedFeedServer()) as (rest, feeds,
                                                                                     door):
            write_settings(session, f"http://127.0.0.1:{door.port}")
            window, inspector = await start_and_inspect(session, args.executable)
            try:
                await feeds_with(session, feeds, 0, None)

                async def prompt_shown():
                    found = run(["xdotool", "search", "--onlyvisible", "--name", PROMPT_TITLE],
                                session.env)
                    return found.stdout.split()

                await wait_until(session, "the unlock prompt", PROMPT_TIMEOUT, prompt_shown)
                # The user answers only after the read has timed out.
                await log_shows(session, "the read's time-out", SILENT_READ_WARN,
                                KEYRING_TIMEOUT + FEED_TIMEOUT)
                since = len(feeds.paths)
                if not answer_unlock_prompt(session):
                    raise TestFailure("the unlock prompt went away unanswered")
                await late_key_taken(session, feeds, rest, inspector, since)
            finally:
                await inspector.close()
            await close(session, window)
    finally:
        stop_process(keyring)
    return "a locked collection's key is taken once its unlock prompt is answered, however late"


async def check_page_key_wins(session, args):
    async with stopped_keyring_window(session, args) as (keyring, rest, feeds, address, inspector):
        await log_shows(session, "the read's time-out", SILENT_READ_WARN,
                        KEYRING_TIMEOUT + FEED_TIMEOUT)
        await timed_update(inspector, session, dict(base_settings(address), api_key="page-key"),
                           "the page's keyed save", SAVE_LIMIT)
        os.kill(keyring.pid, signal.SIGCONT)
        # Written after the stopped read has ended: the read's answer came first.
        await key_in_keyring(session, "page-key")
        await feeds_with(session, feeds, 0, "page-key")
        sent = await rest_key(session, inspector, rest)
        if sent != ["page-key"]:
            raise TestFailure(f"a history request carried X-API-Key {sent}")
    if LATE_KEY_INFO in session.app_log():
        raise TestFailure("the stored key replaced the page's key")
    if any(STORED_KEY in path for path in feeds.paths):
        raise TestFailure(f"a feed connected with the stored key: {feeds.paths}")
    return "a key the page saves while the keyring is stopped wins over the stored one"


CHECKS = {
    "stopped": check_stopped_keyring,
    "locked": check_locked_collection,
    "page-wins": check_page_key_wins,
}


def main():
    return run_named_check(__doc__, "quistral-late-keyring-", CHECKS)


if __name__ == "__main__":
    sys.exit(main())
