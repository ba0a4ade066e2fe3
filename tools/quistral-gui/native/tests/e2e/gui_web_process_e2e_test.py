#!/usr/bin/python3
"""A web process that ends is replaced: the real window under a live alert feed.

The real quistral-gui executable runs on a private Xvfb display against one loopback origin
served by aiohttp (the three feeds and an empty history, as in gui_delivery_e2e_test.py); the page
is read through WebKitGTK's remote inspector. Alerts arrive at --rate a second throughout.

1. kill -9 of the page's web process: the application names the end in a WARN line and loads the
   page again at once; the new page ends equal to the native side (get_alerts and the three
   connection states: every alert once, in order, counters and badges right), and the native list
   holds every alert sent, the ones sent while no page was there among them.
2. A fresh run: the web process killed three times, each time once the new page is there; after
   the third end the window shows its own message with a Reload button (a WARN line says so) and
   no web process is started; Enter on the focused Reload button brings the page back, equal to
   the native side, with every alert sent meanwhile.

Every wait is for an event (a log line, a page that answers, the page equal to the native side),
never for a fixed time. --restart-rate sets the feed's rate from the kill until the check (the
issue's case is the same rate as before; 0 stops the feed at the kill, which sets the page's
start-up under a live feed apart from the restart itself).

usage: gui_web_process_e2e_test.py PATH_TO_QUISTRAL_GUI [--rate N] [--restart-rate N]
"""

import argparse
import asyncio
import contextlib
import os
import signal
import sys

from gui_delivery_e2e_test import Origin, alert_number
from gui_harness import TestFailure, run, run_in_session
from page_vs_native import wait_until_equal, web_processes
from webkit_inspector import Inspector, InspectorError, start_with_inspector

START_TIMEOUT = 180
# Deadlines that only catch a hang, on a loaded two-core machine under AddressSanitizer.
CATCH_UP_TIMEOUT = 300
MAX_ALERTS = 1000

RELOADED = "WARN quistral_gui: The page's web process ended (it crashed or was killed); " \
    "loading the page again"
STOPPED = "WARN quistral_gui: The page's web process ended (it crashed or was killed), 3 times " \
    "within a minute; the window shows a Reload button instead of loading the page again"
USER_RELOAD = "INFO quistral_gui: Loading the page again at the user's request"

# True once the page has run its start-up to the end; a page that carries the mark of an earlier
# document is not the new one.
STARTED = ("window.__oldPage === undefined && "
           "document.getElementById('startup-tip')?.style.display === 'flex'")
MARK = "window.__oldPage = true"


class Feed:
    """Alerts at a steady rate in the background, on schedule from its start."""

    def __init__(self, origin):
        self.origin = origin
        self._task = None
        self.rate = 0.0

    def start(self, rate):
        self.stop_now()
        self.rate = rate
        if rate > 0:
            self._task = asyncio.create_task(self._send(rate))

    async def _send(self, rate):
        loop = asyncio.get_running_loop()
        start, sent = loop.time(), 0
        while True:
            due = int((loop.time() - start) * rate) + 1
            for _ in range(due - sent):
                await self.origin.alert()
            sent = due
            await asyncio.sleep(0.005)

    def stop_now(self):
        if self._task is not None:
            self._task.cancel()
            self._task = None

    async def stop(self):
        task, self._task = self._task, None
        if task is not None:
            task.cancel()
            try:
                await task
            except asyncio.CancelledError:
                pass


class App:
    """One run of the application with its origin, feed and an inspector on its current page."""

    def __init__(self, session, args, origin):
        self.session = session
        self.args = args
        self.origin = origin
        self.feed = Feed(origin)
        self.inspector = None
        self.port = None
        self.window = None
        self.report = []

    async def start(self, wrapper=()):
        """Starts the application (through `wrapper`, see GuiSession.start_app) and waits for its
        page and its three feeds."""
        self.origin.write_settings(self.session, MAX_ALERTS)
        self.window, self.inspector = await start_with_inspector(
            self.session, self.args.executable, START_TIMEOUT, wrapper=wrapper)
        self.port = self.inspector.port
        await self.page_started("the first page")
        loop = asyncio.get_running_loop()
        deadline = loop.time() + START_TIMEOUT
        while not all(e.is_set() for e in self.origin.up.values()):
            if self.session.app.poll() is not None or loop.time() > deadline:
                raise TestFailure("the three feeds did not come up")
            await asyncio.sleep(0.25)

    async def close(self):
        await self.feed.stop()
        if self.inspector is not None:
            await self.inspector.close()
            self.inspector = None

    async def page_started(self, what):
        """Connects to the window's page once a new document has run its start-up; returns the
        seconds it took."""
        loop = asyncio.get_running_loop()
        start = loop.time()
        deadline = start + START_TIMEOUT
        while True:
            if self.inspector is None:
                inspector = Inspector(self.port)
                try:
                    await inspector.connect(max(1.0, deadline - loop.time()))
                    self.inspector = inspector
                except InspectorError:
                    await inspector.close()
            if self.inspector is not None:
                try:
                    if await self.inspector.evaluate(STARTED, timeout=5):
                        return loop.time() - start
                except InspectorError:
                    # The connection may have gone with the old process: start a new one.
                    await self.inspector.close()
                    self.inspector = None
            if self.session.app.poll() is not None:
                raise TestFailure(f"quistral-gui ended (status {self.session.app.returncode}) "
                                  f"before {what}")
            if loop.time() > deadline:
                raise TestFailure(f"{what} never started")
            await asyncio.sleep(0.25)

    async def log_line(self, line, count, what):
        """Waits until the application's log holds `line` `count` times."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + CATCH_UP_TIMEOUT
        while self.session.app_log().count(line) < count:
            if self.session.app.poll() is not None:
                raise TestFailure(f"quistral-gui ended (status {self.session.app.returncode}) "
                                  f"before {what}")
            if loop.time() > deadline:
                raise TestFailure(f"no log line for {what}: {line!r}")
            await asyncio.sleep(0.1)

    async def kill_web_process(self):
        """Marks the page as the old one and kills its web processes with SIGKILL."""
        await self.inspector.evaluate(MARK)
        pids = web_processes(self.session.app.pid)
        if not pids:
            raise TestFailure("no web process to kill")
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
        return pids

    async def kill_until_stopped(self):
        """Kills the page's web process three times, each time once the new page is there; returns
        once the application logs that the window shows its own message instead of the page."""
        for n in (1, 2):
            await self.kill_web_process()
            await self.log_line(RELOADED, n, f"kill {n}")
            await self.page_started(f"the page after kill {n}")
        await self.kill_web_process()
        await self.log_line(STOPPED, 1, "the third kill")

    async def equal_after(self, what, first):
        """Stops the feed, then waits until the page equals the native side; checks that the
        native list holds every alert sent since `first`, once and newest first."""
        await self.feed.stop()
        seconds, shot = await wait_until_equal(self.session, self.inspector, what,
                                               CATCH_UP_TIMEOUT)
        numbers = [alert_number(key) for key in shot["native"]["alerts"]]
        sent = list(range(self.origin.seq, first - 1, -1))[:MAX_ALERTS]
        if numbers[:len(sent)] != sent:
            lost = sorted(set(sent) - set(numbers))
            raise TestFailure(f"{what}: the native list lacks {len(lost)} of the {len(sent)} alerts "
                              f"sent (first {lost[:5]}) or holds them out of order")
        page = shot["page"]
        return seconds, (f"{len(page['alerts'])} alerts, badges {page['alertFeed']}/"
                         f"{page['newsFeed']}/{page['patternFeed']}")


async def one_kill(app):
    """Scenario 1: one kill -9 under the live feed."""
    first = app.origin.seq + 1
    app.feed.start(app.args.rate)
    # Some alerts on the page before the kill, so that the new page has a list to read.
    while app.origin.seq < first + 2 * app.args.rate:
        await asyncio.sleep(0.05)
    pids = await app.kill_web_process()
    killed_at = app.origin.seq
    if app.args.restart_rate != app.args.rate:
        app.feed.start(app.args.restart_rate)
    await app.log_line(RELOADED, 1, "the killed web process")
    started = await app.page_started("the page after the kill")
    # The new page takes alerts while it runs, as many as came before the kill.
    while app.args.restart_rate > 0 and app.origin.seq < 2 * killed_at - first:
        await asyncio.sleep(0.05)
    if app.session.app_log().count(RELOADED) != 1 or STOPPED in app.session.app_log():
        raise TestFailure("one kill was reported more than once")
    seconds, state = await app.equal_after("the page after the kill", first)
    app.report.append(
        f"kill -9 of web process {pids} at alert {killed_at - first + 1} under {app.args.rate:g}/s "
        f"(then {app.args.restart_rate:g}/s): new page started {started:.1f} s after, equal to "
        f"the native side {seconds:.2f} s after the feed stopped at alert "
        f"{app.origin.seq - first + 1}: {state}")


async def three_kills(app):
    """Scenario 2: three kills in a row, then the window's own message and its Reload."""
    first = app.origin.seq + 1
    app.feed.start(app.args.rate)
    loop = asyncio.get_running_loop()
    began = loop.time()
    await app.kill_until_stopped()
    took = loop.time() - began
    if took > 60:
        raise TestFailure(f"the three kills took {took:.0f} s, more than the minute they must "
                          "fall within; the check says nothing on this machine")
    # No process is started for a page that is not loaded: the window does not loop.
    await asyncio.to_thread(app.session.wait_for, "the killed web processes to go", 60,
                            lambda: not web_processes(app.session.app.pid))
    if app.session.app_log().count(RELOADED) != 2:
        raise TestFailure("the third end loaded the page again")
    shot = os.path.join(app.session.tmp, "stopped.png")
    await asyncio.to_thread(app.session.screenshot, shot)
    if app.args.screenshot:
        os.replace(shot, app.args.screenshot)
    # Alerts keep coming while the message shows; then Enter on the focused Reload button, as
    # the user would press it.
    shown_at = app.origin.seq
    while app.origin.seq < shown_at + app.args.rate:
        await asyncio.sleep(0.05)
    if web_processes(app.session.app.pid):
        raise TestFailure("a web process was started while the message showed")
    if app.args.restart_rate != app.args.rate:
        app.feed.start(app.args.restart_rate)
    await app.inspector.close()
    app.inspector = None
    for command in (["windowfocus", "--sync", app.window], ["key", "Return"]):
        result = run(["xdotool"] + command, app.session.env)
        if result.returncode != 0:
            raise TestFailure(f"xdotool {command} failed: {result.stderr}")
    await app.log_line(USER_RELOAD, 1, "the Reload button")
    started = await app.page_started("the page after Reload")
    seconds, state = await app.equal_after("the page after Reload", first)
    app.report.append(
        f"three kills in {took:.1f} s under {app.args.rate:g}/s: the window's message with "
        f"Reload, no web process meanwhile; Reload's page started {started:.1f} s after Enter and "
        f"was equal to the native side {seconds:.2f} s after the feed stopped: {state}")


@contextlib.asynccontextmanager
async def started_app(session, args, wrapper=()):
    """An App started (through `wrapper`) against a loopback origin of its own. A failure in the
    block carries the last console lines of the page the App was connected to; on the way out the
    feed, the inspector, the application and the origin stop."""
    origin = Origin()
    app = App(session, args, origin)
    try:
        await origin.start()
        await app.start(wrapper)
        yield app
    except (TestFailure, InspectorError) as failure:
        console = "\n".join(app.inspector.console[-40:]) if app.inspector else ""
        raise TestFailure(f"{failure}\n--- page console\n{console or '(nothing)'}")
    finally:
        await app.close()
        session.kill_app()
        await origin.stop()


async def run_scenario(session, args, scenario):
    async with started_app(session, args) as app:
        try:
            await scenario(app)
        finally:
            print("\n".join(app.report), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("executable")
    parser.add_argument("--rate", type=float, default=20.0, help="alerts a second (20)")
    parser.add_argument("--restart-rate", type=float, default=None,
                        help="alerts a second from the kill on (as --rate)")
    parser.add_argument("--screenshot", help="keep the screen with the window's message here")
    parser.add_argument("--only", choices=["one", "three"], help="run one scenario alone")
    args = parser.parse_args()
    if args.rate <= 0:
        parser.error("--rate must be above 0")
    if args.restart_rate is None:
        args.restart_rate = args.rate
    scenarios = [("one", one_kill), ("three", three_kills)]
    for name, scenario in scenarios:
        if args.only and args.only != name:
            continue
        prefix = f"quistral-web-process-{name}-"
        if not run_in_session(prefix, lambda session, s=scenario: run_scenario(session, args, s)):
            return 1
    print("ok: a killed web process was replaced by a page equal to the native side; three kills "
          "showed the window's message, and Reload brought the page back")
    return 0


if __name__ == "__main__":
    sys.exit(main())
