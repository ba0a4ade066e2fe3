#!/usr/bin/python3
"""Every way out of the real window ends cleanly: exit status 0 and no warning or error of GLib,
GTK or WebKit in the output (the harness checks every exit for those).

The real quistral-gui executable runs on a private Xvfb display against one loopback origin (the
three feeds and an empty history, as in gui_delivery_e2e_test.py); the page is read through
WebKitGTK's remote inspector. A check is a way out and the state the window is in:

ways:   term, int, hup (the signal), close (the title bar's close button: WM_DELETE_WINDOW),
        ctrl-w (the page's key, which sends close_window)
states: page (the page has run its start-up),
        stopped (the page's web process killed three times: the window shows its own message
        with the Reload button instead of the page),
        reloaded (stopped, then Enter on Reload: the page is back)

Ctrl+W is the page's own key, so it has no stopped state: the window's message leaves the page
out. One more check, nohup, starts the application as `nohup` and a shell's background job do,
with SIGHUP and SIGINT ignored: both stay ignored (the kernel's record of the process says so),
neither ends it, and SIGTERM then does.

Two ways out are not the user's: the display goes away under the window, with alerts arriving
at 1,000 a second. display: the X server is killed (a crashed session); xkill: the window's
connection is killed by another client (xkill, xdotool windowkill). The process ends with status 1
(the session did not end normally) and one ERROR line that says why, and alert_cache.json holds
the newest alerts, up to the newest one the native list held just before the display went (the
list is read once it holds the alert sent a second earlier).

usage: gui_exit_e2e_test.py PATH_TO_QUISTRAL_GUI WAY STATE
       gui_exit_e2e_test.py PATH_TO_QUISTRAL_GUI nohup
       gui_exit_e2e_test.py PATH_TO_QUISTRAL_GUI display|xkill
"""

import argparse
import asyncio
import json
import os
import signal
import sys

from gui_harness import TestFailure, run, run_in_session
from gui_delivery_e2e_test import alert_number
from gui_web_process_e2e_test import CATCH_UP_TIMEOUT, USER_RELOAD, started_app

SIGNALS = {"term": signal.SIGTERM, "int": signal.SIGINT, "hup": signal.SIGHUP}
WAYS = list(SIGNALS) + ["close", "ctrl-w"]
STATES = ["page", "stopped", "reloaded"]
# As nohup and a shell's background job start a program; exec keeps the process id.
IGNORING_HUP_AND_INT = ["nohup", "sh", "-c", 'trap "" INT; exec "$0"']


def xdotool(session, *command):
    result = run(["xdotool", *command], session.env)
    if result.returncode != 0:
        raise TestFailure(f"xdotool {' '.join(command)} failed: {result.stderr}")


async def stop_the_page(app):
    """Kills the page's web process three times, each time once the new page is there, until
    the window shows its own message."""
    await app.kill_until_stopped()
    await app.inspector.close()
    app.inspector = None


async def reload_the_page(app):
    """Enter on the window's focused Reload button, as the user would press it."""
    xdotool(app.session, "windowfocus", "--sync", app.window)
    xdotool(app.session, "key", "Return")
    await app.log_line(USER_RELOAD, 1, "the Reload button")
    await app.page_started("the page after Reload")


async def leave(app, way):
    """Ends the application `way`; returns its exit status."""
    session = app.session
    if way in SIGNALS:
        sig = SIGNALS[way]
        os.kill(session.app.pid, sig)
        await app.log_line(f"INFO quistral_gui: {sig.name} received, closing the window", 1,
                           f"the {sig.name} line")
        return await asyncio.to_thread(session.wait_for_exit, sig.name)
    if way == "close":
        return await asyncio.to_thread(session.close_and_wait, app.window)
    xdotool(session, "windowfocus", "--sync", app.window)
    xdotool(session, "key", "ctrl+w")
    return await asyncio.to_thread(session.wait_for_exit, "Ctrl+W")


def ignored_signals(pid):
    """The signals the kernel discards for process pid (SigIgn in /proc/PID/status)."""
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("SigIgn:"):
                mask = int(line.split()[1], 16)
                return {sig for sig in signal.Signals if mask & (1 << (sig - 1))}
    raise TestFailure(f"no SigIgn line for process {pid}")


async def way_out(session, args):
    async with started_app(session, args) as app:
        if args.state in ("stopped", "reloaded"):
            await stop_the_page(app)
        if args.state == "reloaded":
            await reload_the_page(app)
        await app.close()
        status = await leave(app, args.way)
        if status != 0:
            raise TestFailure(f"exit status {status} after {args.way}, expected 0")
    print(f"ok: {args.way} with the window in state {args.state} ends with status 0 and no "
          "warning or error of the toolkit")


async def nohup(session, args):
    async with started_app(session, args, IGNORING_HUP_AND_INT) as app:
        ignored = ignored_signals(session.app.pid)
        if not {signal.SIGHUP, signal.SIGINT} <= ignored:
            raise TestFailure(f"SIGHUP and SIGINT are not both ignored any more: the process "
                              f"ignores {sorted(s.name for s in ignored)}")
        os.kill(session.app.pid, signal.SIGHUP)
        os.kill(session.app.pid, signal.SIGINT)
        # Ignored, they are discarded as they come; the page still answers.
        if await app.inspector.evaluate("1 + 1") != 2:
            raise TestFailure("the page did not answer after SIGHUP and SIGINT")
        await app.close()
        status = await leave(app, "term")
        log = session.app_log()
        for name in ("SIGHUP", "SIGINT"):
            if f"{name} received" in log:
                raise TestFailure(f"the application took the ignored {name}")
        if status != 0:
            raise TestFailure(f"exit status {status} after SIGTERM, expected 0")
    print("ok: started with SIGHUP and SIGINT ignored, both stay ignored and leave the window "
          "open; SIGTERM then ends it with status 0")


LOST_DISPLAY = "ERROR quistral_gui: Lost the connection to the display "
DISPLAY_RATE = 1000.0


# The newest alert of the native list, read through the page's bridge into window.__newest.
NEWEST = """(() => {
  window.__newest = null;
  window.ipc_bridge.invoke('get_alerts').then(
    (alerts) => { window.__newest = alerts.length ? String(alerts[0].details) : ''; },
    () => { window.__newest = ''; });
  return true;
})()"""


async def newest_native(inspector):
    """The number of the newest alert the native list holds."""
    await inspector.evaluate(NEWEST)
    while (value := await inspector.evaluate("window.__newest")) is None:
        await asyncio.sleep(0.02)
    return alert_number(value)


def cached_numbers(session):
    """The numbers of the alerts in alert_cache.json, in file order (newest first)."""
    path = os.path.join(session.config_dir, "alert_cache.json")
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        rows = json.load(f)
    return [alert_number(str(row.get("details"))) for row in rows]


async def display_gone(session, args):
    async with started_app(session, args) as app:
        loop = asyncio.get_running_loop()
        app.feed.start(DISPLAY_RATE)
        # A second of alerts, then the mark; once the native list holds the mark (a loaded machine
        # under AddressSanitizer may lag the feed), the display goes at once. Every alert the
        # list held then must be in the cache, far newer than the writer's 5 s rhythm gives.
        started = app.origin.seq
        while app.origin.seq < started + DISPLAY_RATE:
            await asyncio.sleep(0.02)
        mark = app.origin.seq
        held = 0
        deadline = loop.time() + CATCH_UP_TIMEOUT
        while held < mark:
            if loop.time() > deadline:
                raise TestFailure(f"the native list never reached alert {mark}")
            held = await newest_native(app.inspector)
        await app.inspector.close()
        app.inspector = None
        gone_at = loop.time()
        if args.way == "display":
            session.xvfb.kill()
        else:
            xdotool(session, "windowkill", app.window)
        status = await asyncio.to_thread(session.wait_for_exit, f"the {args.way} loss")
        took = loop.time() - gone_at
        try:
            await app.feed.stop()
        except TestFailure:
            pass  # the feed's connection ended with the application
        if status != 1:
            raise TestFailure(f"exit status {status} after the {args.way} loss, expected 1")
        log = session.app_log()
        lines = [line for line in log.splitlines() if LOST_DISPLAY in line]
        if len(lines) != 1:
            raise TestFailure(f"{len(lines)} lines say the display was lost, expected one")
        numbers = cached_numbers(session)
        if not numbers or numbers[0] < held:
            raise TestFailure(f"alert_cache.json ends at alert {numbers[:1]}, before alert {held} "
                              "that the native list held just before the loss")
        if numbers != list(range(numbers[0], numbers[0] - len(numbers), -1)):
            raise TestFailure(f"alert_cache.json does not hold the newest alerts in order: "
                              f"{numbers}")
    print(f"ok: {args.way}: status 1 {took:.2f} s after the loss, under {DISPLAY_RATE:g} alerts a "
          f"second; the cache ends at alert {numbers[0]} of {app.origin.seq} sent (the list held "
          f"{held} just before); the log says {lines[0].split(': ', 1)[1]!r}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("executable")
    parser.add_argument("way", choices=WAYS + ["nohup", "display", "xkill"])
    parser.add_argument("state", nargs="?", choices=STATES)
    args = parser.parse_args()
    if args.way == "nohup":
        test, name = nohup, "nohup"
    elif args.way in ("display", "xkill"):
        test, name = display_gone, args.way
    else:
        if args.state is None:
            parser.error("a way out needs a state")
        if args.way == "ctrl-w" and args.state == "stopped":
            parser.error("Ctrl+W is the page's key: there is no page in the stopped state")
        test, name = way_out, f"{args.way}-{args.state}"
    # What App reads of the web-process test's arguments: one alert feed, not driven here.
    args.rate = args.restart_rate = 0.0
    ok = run_in_session(f"quistral-exit-{name}-", lambda session: test(session, args))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
