#!/usr/bin/python3
"""The real executable under start-up faults.

Checks, each in a session of its own:
- a folder named settings.json: a WARN line, the built-in settings, a window and exit status 0;
- standard output closed: the window comes up (the display connection must not take descriptor
  1 and receive log lines) and closing it ends the process with status 0; temporary files that
  a save killed earlier left behind are gone, other files stay;
- a Secret Service that owns its bus name but never answers: the window is titled and the feeds
  connect long before the keyring's time-out, update_settings with a key and a filter save after
  it each answer well within that time-out (neither waits for the keyring), the read's WARN names
  the time-out, and closing the window still ends the process with status 0 at once.

usage: gui_startup_faults_e2e_test.py PATH_TO_QUISTRAL_GUI
"""

import asyncio
import json
import os
import socket
import subprocess
import sys
import threading
import time

from gui_harness import DIE_WITH_TEST, GuiSession, TestFailure, stop_process
from webkit_inspector import InspectorError, page_console, start_with_inspector

KEYRING_TIMEOUT = 10
PAGE_TIMEOUT = 120
SILENT_READ_WARN = ("WARN quistral_gui: Failed to read API key from keyring: the keyring did not "
                    "answer within 10 s")

# Owns the Secret Service's bus name and drops every method call addressed to it unanswered,
# as a keyring stuck behind an unlock prompt that nobody sees does.
SILENT_SECRET_SERVICE = r"""
import sys
from gi.repository import Gio, GLib

# Clients address the name's owner by its unique name, so every incoming call is dropped.
def drop_calls(connection, message, incoming):
    if incoming and message.get_message_type() == Gio.DBusMessageType.METHOD_CALL:
        return None
    return message

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
bus.add_filter(drop_calls)
loop = GLib.MainLoop()
def acquired(*_):
    print("ready", flush=True)
def lost(*_):
    print("name lost", flush=True)
    loop.quit()
Gio.bus_own_name_on_connection(bus, "org.freedesktop.secrets", Gio.BusNameOwnerFlags.NONE,
                               acquired, lost)
loop.run()
"""


def write_settings(session, text):
    os.makedirs(session.config_dir, exist_ok=True)
    with open(os.path.join(session.config_dir, "settings.json"), "w", encoding="utf-8") as f:
        f.write(text)


def check_folder_named_settings(executable):
    with GuiSession("quistral-settings-folder-") as session:
        try:
            os.makedirs(os.path.join(session.config_dir, "settings.json"))
            session.start_app(executable)
            window = session.wait_for_window()
            log = session.app_log()
            if "cannot be read (Is a directory)" not in log:
                raise TestFailure("no WARN line for the folder named settings.json")
            if "No saved settings found, using built-in defaults." not in log:
                raise TestFailure("the built-in settings were not taken")
            status = session.close_and_wait(window)
            if status != 0:
                raise TestFailure(f"exit status {status}, expected 0")
            print("ok: a folder named settings.json is no settings file")
        except TestFailure as failure:
            session.report_failure(failure)
            return False
    return True


# Left by saves of settings.json and of the alert cache that a kill interrupted.
STALE_TEMPORARIES = (".settings.json.Ab3xZ9", ".alert_cache.json.Qw12er")
KEPT_FILES = ("settings.json.Ab3xZ9", "notes.txt")


def check_closed_stdout(executable):
    with GuiSession("quistral-closed-stdout-") as session:
        try:
            os.makedirs(session.config_dir)
            for name in STALE_TEMPORARIES + KEPT_FILES:
                with open(os.path.join(session.config_dir, name), "w", encoding="utf-8") as f:
                    f.write("{")
            env = dict(session.env)
            env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""),
                                                         "detect_leaks=0"]))
            with open(session.stderr_path, "wb") as err:
                session.app = subprocess.Popen(DIE_WITH_TEST + [executable], env=env,
                                               stdin=subprocess.DEVNULL, stdout=None, stderr=err,
                                               preexec_fn=lambda: os.close(1),
                                               start_new_session=True)
            window = session.wait_for_window()
            left = sorted(os.listdir(session.config_dir))
            if any(name in left for name in STALE_TEMPORARIES):
                raise TestFailure(f"stale temporary files survived the start: {left}")
            if not all(name in left for name in KEPT_FILES):
                raise TestFailure(f"the start removed files that are not its own: {left}")
            status = session.close_and_wait(window)
            if status != 0:
                raise TestFailure(f"exit status {status}, expected 0")
            print("ok: started with standard output closed, window up, stale temporaries gone, "
                  "exit 0")
        except TestFailure as failure:
            session.report_failure(failure)
            return False
    return True


class FeedListener:
    """Accepts TCP connections on a loopback port on a thread of its own and notes whether the
    application's log held the keyring time-out's WARN when the first one came."""

    def __init__(self, log):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.log = log
        self.first = threading.Event()
        self.warn_before_first = None
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(connection)
            if not self.first.is_set():
                self.warn_before_first = SILENT_READ_WARN in self.log()
                self.first.set()

    def close(self):
        self.sock.close()
        for connection in self.held:
            connection.close()


async def timed_update(inspector, session, settings, what, limit):
    """Calls update_settings from the page; fails when no answer comes within limit seconds."""
    await inspector.evaluate(
        "(() => { window.__update = {}; const s = performance.now();"
        " window.ipc_bridge.invoke('update_settings', {settings: %s}).then("
        " r => { window.__update = {ok: true, ms: performance.now() - s}; },"
        " e => { window.__update = {error: String(e)}; }); return true; })()"
        % json.dumps(settings))
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        state = await inspector.evaluate("window.__update")
        if state and "error" in state:
            raise TestFailure(f"{what} was rejected: {state['error']}")
        if state and state.get("ok"):
            return state["ms"] / 1000
        if session.app.poll() is not None:
            raise TestFailure(f"quistral-gui ended before {what} answered")
        await asyncio.sleep(0.25)
    raise TestFailure(f"{what} did not answer within {limit} s")


async def silent_keyring_checks(session, executable, listener):
    window, inspector = await start_with_inspector(session, executable, PAGE_TIMEOUT)
    async with page_console(inspector):
        await asyncio.to_thread(session.wait_for, "a feed connection", 60, listener.first.is_set)
        if listener.warn_before_first:
            raise TestFailure("the feeds waited for the keyring's time-out")

        deadline = time.monotonic() + PAGE_TIMEOUT
        while not await inspector.evaluate("typeof window.ipc_bridge === 'object'"):
            if time.monotonic() > deadline:
                raise TestFailure("the page's bridge did not come up")
            await asyncio.sleep(0.25)
        settings = {"min_tier": "C", "max_alerts": 100, "audio_alerts": False,
                    "api_url": f"http://127.0.0.1:{listener.port}", "api_key": "typed-key"}
        # Well below the keyring's time-out: a keyed save never waits for the keyring either.
        took = await timed_update(inspector, session, settings, "update_settings with a key",
                                  KEYRING_TIMEOUT - 2)
        print(f"update_settings with a key answered after {took:.1f} s")
        settings["api_key"] = None
        settings["show_squeeze"] = False
        took = await timed_update(inspector, session, settings, "the filter save after it",
                                  KEYRING_TIMEOUT - 2)
        print(f"the filter save answered after {took:.1f} s")

    await asyncio.to_thread(session.wait_for, "the WARN of the silent read", KEYRING_TIMEOUT + 30,
                            lambda: SILENT_READ_WARN in session.app_log())
    closing = time.monotonic()
    status = session.close_and_wait(window)
    if status != 0:
        raise TestFailure(f"exit status {status}, expected 0")
    print(f"ended {time.monotonic() - closing:.1f} s after the close request")


def check_silent_keyring(executable):
    with GuiSession("quistral-silent-keyring-") as session:
        listener = FeedListener(session.app_log)
        keyring = None
        try:
            write_settings(session, json.dumps({
                "min_tier": "C", "max_alerts": 100, "audio_alerts": False,
                "api_url": f"http://127.0.0.1:{listener.port}"}))
            keyring = subprocess.Popen(DIE_WITH_TEST + ["/usr/bin/python3", "-c",
                                                        SILENT_SECRET_SERVICE],
                                       env=session.env, stdout=subprocess.PIPE, text=True)
            if keyring.stdout.readline().strip() != "ready":
                raise TestFailure("the silent Secret Service did not take its bus name")
            asyncio.run(silent_keyring_checks(session, executable, listener))
            print("ok: a silent keyring delays neither the window, the feeds nor the saves")
        except (TestFailure, InspectorError) as failure:
            session.report_failure(failure)
            return False
        finally:
            stop_process(keyring)
            listener.close()
    return True


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    results = [check(sys.argv[1]) for check in
               (check_folder_named_settings, check_closed_stdout, check_silent_keyring)]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
