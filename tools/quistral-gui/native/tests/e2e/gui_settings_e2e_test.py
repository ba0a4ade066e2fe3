#!/usr/bin/python3
"""A new user configures the real quistral-gui from its window, and the choices outlive a restart.

Starts with no settings file and an empty, unlocked keyring (GNOME Keyring on the test's private
session bus). On the window, with real X pointer and key input (xdotool):
- a click on "Settings" opens the dialog; the address of the loopback server and a key are typed
  and "Save" is clicked;
- settings.json then holds the address and no key; the keyring holds the key;
- the three feeds connect again to the loopback server and present the key; an alert sent over
  the new alert feed shows in the table;
- a drag of the horizontal handle 100 px upward makes the bottom panes 300 px high and is saved.
After the window is closed and the application started again: the feeds connect with the key at
once, the history requests carry it as X-API-Key, the panes come back at 300 px and the dialog
shows the address with an empty key field. Saved with that field untouched, the keyring still
holds the key; saved after a key was typed into the field and deleted again, the keyring holds no
key and the three feeds connect again without one.

The loopback server is the one of gui_feed_e2e_test.py (Python's websockets and the canned REST
server behind one front door); the page is read through WebKitGTK's remote inspector.

usage: gui_settings_e2e_test.py PATH_TO_QUISTRAL_GUI --rest-server PATH_TO_HTTP_TEST_SERVER_PY
"""

import asyncio
import datetime
import json
import os
import re
import signal
import subprocess
import sys
import time

from gui_feed_e2e_test import ALERT, FEED_PATHS, PAGE_TIMEOUT, FeedServer, header, wait_until
from gui_harness import DIE_WITH_TEST, TestFailure, run, stop_process
from loopback_run import loopback_origin, run_script
from webkit_inspector import InspectorError, page_console, start_with_inspector

API_KEY = "k3y-typed-by-a-new-user"
KEYRING_ATTRIBUTES = ["service", "sorrendal-quistral-gui", "user", "api-key"]
SYMBOL = "NUSR"
DRAG_PIXELS = 100
FEED_TIMEOUT = 90


class KeyedFeedServer(FeedServer):
    """The feed server, taking an alert feed whose address carries a key query as well."""

    async def _handle(self, connection):
        self.paths.append(connection.path)
        if connection.path.split("?")[0] == FEED_PATHS[0]:
            self._alert_feed = connection
            self.alert_connected.set()
        await connection.wait_closed()


SECRETS_NAME = "org.freedesktop.secrets"


def bus_name_owner(session, name):
    """The process id of the connection that owns `name` on the session's bus, or None."""
    answer = run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                  "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                  "string:" + name], session.env)
    found = re.search(r"uint32 (\d+)", answer.stdout)
    return int(found.group(1)) if found else None


def end_foreign_owner(session, pid):
    """Ends a keyring daemon that the bus started on its own, and waits until its name is free."""
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    deadline = time.monotonic() + 30
    while bus_name_owner(session, SECRETS_NAME) == pid:
        if time.monotonic() > deadline:
            raise TestFailure(f"the keyring daemon {pid} that the bus started kept its name")
        time.sleep(0.1)


def start_keyring(session, password=b"\n"):
    """An unlocked, empty login keyring on the session's bus, created with the password (by
    default one line end); returns the daemon's process, whose pid is the daemon's own and the
    owner of the Secret Service name, so that the daemon the test stops and continues is the one
    the application talks to. When the bus has started a daemon of its own meanwhile (a call to
    the name before ours took it starts one), that daemon is ended and ours started again."""
    env = dict(session.env, HOME=session.tmp)
    for _ in range(3):
        keyring = subprocess.Popen(
            DIE_WITH_TEST + ["gnome-keyring-daemon", "--foreground", "--unlock",
                             "--components=secrets"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        # The daemon reads the whole of its input as the password that creates and unlocks the
        # login keyring.
        keyring.stdin.write(password)
        keyring.stdin.close()

        deadline = time.monotonic() + 60
        owner = bus_name_owner(session, SECRETS_NAME)
        while owner is None:
            if time.monotonic() > deadline or keyring.poll() is not None:
                break
            time.sleep(0.1)
            owner = bus_name_owner(session, SECRETS_NAME)
        if owner == keyring.pid and keyring.poll() is None:
            return keyring
        stop_process(keyring)
        if owner is not None and owner != keyring.pid:
            end_foreign_owner(session, owner)
    raise TestFailure("the keyring daemon did not take its bus name")


def stored_key(session):
    found = run(["secret-tool", "lookup"] + KEYRING_ATTRIBUTES, session.env)
    return found.stdout if found.returncode == 0 else None


class Window:
    """The application's window as a user reaches it: X pointer and keys, and the page's layout
    read through the inspector to know where to point."""

    def __init__(self, session, window, inspector):
        self.session = session
        self.window = window
        self.inspector = inspector

    async def centre_of(self, selector):
        # Scrolled into view first (the dialog's footer may lie below its visible part), and
        # measured once the scroll has been painted.
        found = await self.inspector.evaluate(
            "(() => { const e = document.querySelector(%s); if (!e) return false;"
            " e.scrollIntoView({block: 'nearest'}); return true; })()" % json.dumps(selector))
        if not found:
            raise TestFailure(f"no element {selector} on the page")
        await asyncio.sleep(0.3)
        return await self.inspector.evaluate(
            "(() => { const r = document.querySelector(%s).getBoundingClientRect();"
            " return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; })()"
            % json.dumps(selector))

    def xdotool(self, *args):
        result = run(["xdotool"] + [str(a) for a in args], self.session.env)
        if result.returncode != 0:
            raise TestFailure(f"xdotool {args} failed: {result.stderr}")

    async def click(self, selector):
        """Clicks the element's centre; checks from the page that the press reached it, and
        tries again once (a layout change may move the element between measuring and clicking)."""
        await self.inspector.evaluate(
            "(() => { if (window.__pressed === undefined) document.addEventListener('pointerdown',"
            " (e) => { window.__pressed = e.target; }, true); window.__pressed = null; })()")
        for _ in range(2):
            x, y = await self.centre_of(selector)
            self.xdotool("mousemove", "--window", self.window, x, y, "click", "1")
            await asyncio.sleep(0.3)
            hit = await self.inspector.evaluate(
                "!!(window.__pressed && window.__pressed.closest(%s))" % json.dumps(selector))
            if hit:
                return
        raise TestFailure(f"a click on {selector} did not reach it")

    async def type_into(self, selector, text):
        await self.click(selector)
        self.xdotool("key", "ctrl+a", "BackSpace")
        self.xdotool("type", "--delay", "15", text)

    async def drag(self, selector, dy):
        x, y = await self.centre_of(selector)
        self.xdotool("mousemove", "--window", self.window, x, y, "mousedown", "1")
        for step in range(1, 11):
            await asyncio.sleep(0.05)
            self.xdotool("mousemove", "--window", self.window, x, y + dy * step // 10)
        self.xdotool("mouseup", "1")
        await asyncio.sleep(0.3)


async def page_value(inspector, expression):
    try:
        return await inspector.evaluate(expression)
    except (InspectorError, asyncio.TimeoutError):
        return None


async def start_and_inspect(session, executable):
    window, inspector = await start_with_inspector(session, executable, PAGE_TIMEOUT)

    # Start-up has ended and the startup tip, which covers the dialog's footer, has gone.
    async def tip_gone():
        return await page_value(inspector, "(() => { const t = document.getElementById("
                                "'startup-tip'); return t.classList.contains('hiding') &&"
                                " getComputedStyle(t).display === 'none'; })()")

    await wait_until(session, "the end of start-up", PAGE_TIMEOUT, tip_gone)
    return window, inspector


def read_settings_file(session):
    path = os.path.join(session.config_dir, "settings.json")
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as file:
        return json.load(file)


async def keyed_feeds(session, feeds, since):
    wanted = {f"{path}?api_key={API_KEY}" for path in FEED_PATHS}

    async def all_connected():
        return wanted <= set(feeds.paths[since:])

    try:
        await wait_until(session, "the three feeds with the key", FEED_TIMEOUT, all_connected)
    except TestFailure as failure:
        raise TestFailure(f"{failure}; connections: {feeds.paths}")


async def save_dialog(session, user):
    """Clicks Save; the dialog closes once update_settings has answered, which it does after
    the keyring has been written."""
    await user.click("#settings-form button[type=submit]")

    async def closed():
        return await page_value(user.inspector, "document.getElementById('settings-modal')"
                                ".classList.contains('hidden')")

    await wait_until(session, "the dialog to close after Save", 60, closed)


async def keyless_feeds(session, feeds, since):
    async def all_connected():
        return set(FEED_PATHS) <= set(feeds.paths[since:])

    try:
        await wait_until(session, "the three feeds without a key", FEED_TIMEOUT, all_connected)
    except TestFailure as failure:
        raise TestFailure(f"{failure}; connections: {feeds.paths[since:]}")


async def alert_shows(session, feeds, inspector):
    now = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")
    await feeds.send_alert(dict(ALERT, symbol=SYMBOL, timestamp=now.replace("+00:00", "Z")))
    probe = ("[...document.querySelectorAll('#alert-tbody td.symbol')].some((td) => "
             "td.textContent === %s)" % json.dumps(SYMBOL))

    async def shown():
        return await page_value(inspector, probe)

    await wait_until(session, f"a row for {SYMBOL}", PAGE_TIMEOUT, shown)


async def first_run(session, args, door, feeds):
    window, inspector = await start_and_inspect(session, args.executable)
    async with page_console(inspector):
        user = Window(session, window, inspector)
        await user.click("#settings-btn")
        opened = await page_value(inspector, "!document.getElementById('settings-modal')"
                                  ".classList.contains('hidden')")
        if not opened:
            raise TestFailure("a click on Settings did not open the dialog")
        address = f"http://127.0.0.1:{door.port}"
        await user.type_into("#api-url", address)
        await user.type_into("#api-key", API_KEY)
        since = len(feeds.paths)
        await user.click("#settings-form button[type=submit]")

        async def saved():
            return read_settings_file(session)

        try:
            settings = await wait_until(session, "settings.json", 60, saved)
        except TestFailure as failure:
            fields = await page_value(inspector, "[document.getElementById('api-url').value,"
                                      " document.getElementById('api-key').value.length,"
                                      " document.activeElement && document.activeElement.id]")
            raise TestFailure(f"{failure}; the form shows {fields}; page console: "
                              f"{inspector.console[-10:]}")
        if settings.get("api_url") != address:
            raise TestFailure(f"settings.json holds api_url {settings.get('api_url')!r}")
        if "api_key" in settings or API_KEY in json.dumps(settings):
            raise TestFailure("settings.json holds the key")
        if stored_key(session) != API_KEY:
            raise TestFailure(f"the keyring holds {stored_key(session)!r}, not the typed key")
        if await page_value(inspector, "!document.getElementById('settings-modal')"
                            ".classList.contains('hidden')"):
            raise TestFailure("the dialog stayed open after a successful Save")

        await keyed_feeds(session, feeds, since)
        await alert_shows(session, feeds, inspector)

        height = await page_value(inspector, "document.getElementById('bottom-panes').offsetHeight")
        await user.drag("#resize-handle-h", -DRAG_PIXELS)
        wanted = height + DRAG_PIXELS

        async def size_saved():
            stored = read_settings_file(session) or {}
            return stored if stored.get("bottom_panes_height") == wanted else None

        try:
            await wait_until(session, f"bottom_panes_height {wanted} in settings.json", 30,
                             size_saved)
        except TestFailure as failure:
            raise TestFailure(f"{failure}; the file holds {read_settings_file(session)}")
        return window, wanted, address


async def second_run(session, args, feeds, rest, height, address):
    since = len(feeds.paths)
    session.app = None
    window, inspector = await start_and_inspect(session, args.executable)
    async with page_console(inspector):
        await keyed_feeds(session, feeds, since)
        requests = await rest.requests()
        history = [r for r in requests if r["target"].startswith("/api/alerts/recent")]
        if not history or header(history[-1], "X-API-Key") != [API_KEY]:
            raise TestFailure(f"the history request after the restart carried "
                              f"{history and header(history[-1], 'X-API-Key')}")
        shown = await page_value(inspector, "document.getElementById('bottom-panes').offsetHeight")
        if shown != height:
            raise TestFailure(f"the bottom panes came back {shown} px high, expected {height}")
        user = Window(session, window, inspector)
        await user.click("#settings-btn")

        async def dialog_filled():
            fields = await page_value(inspector, "[document.getElementById('api-url').value,"
                                      " document.getElementById('api-key').value]")
            return fields if fields and fields[0] else None

        fields = await wait_until(session, "the dialog's fields", 30, dialog_filled)
        if fields != [address, ""]:
            raise TestFailure(f"the dialog shows {fields}, expected [{address!r}, '']")

        await save_dialog(session, user)
        if stored_key(session) != API_KEY:
            raise TestFailure(f"after a Save with the key field untouched the keyring holds "
                              f"{stored_key(session)!r}")

        # The fields keep their contents while the dialog is hidden; an address filled in again
        # tells that the opening's settings have arrived, which would empty a key typed before.
        await inspector.evaluate("document.getElementById('api-url').value = ''")
        await user.click("#settings-btn")
        await wait_until(session, "the dialog's fields", 30, dialog_filled)
        await user.type_into("#api-key", "typed-then-deleted")
        user.xdotool("key", "ctrl+a", "BackSpace")
        since = len(feeds.paths)
        await save_dialog(session, user)
        if stored_key(session) is not None:
            raise TestFailure(f"after a Save with the key field emptied the keyring holds "
                              f"{stored_key(session)!r}")
        await keyless_feeds(session, feeds, since)
        return window


async def run_test(session, args):
    keyring = start_keyring(session)
    try:
        async with loopback_origin(session, args.rest_server, KeyedFeedServer()) as (rest, feeds,
                                                                                     door):
            if read_settings_file(session) is not None or stored_key(session) is not None:
                raise TestFailure("the run did not start from nothing")
            window, height, address = await first_run(session, args, door, feeds)
            status = await asyncio.to_thread(session.close_and_wait, window)
            if status != 0:
                raise TestFailure(f"first run: exit status {status}")
            session.kill_app()
            window = await second_run(session, args, feeds, rest, height, address)
            status = await asyncio.to_thread(session.close_and_wait, window)
            if status != 0:
                raise TestFailure(f"second run: exit status {status}")
    finally:
        stop_process(keyring)
    return "configured from the window, key in the keyring only, feeds keyed, panes restored"


if __name__ == "__main__":
    sys.exit(run_script(__doc__, "quistral-settings-e2e-", run_test))
