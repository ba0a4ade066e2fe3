#!/usr/bin/python3
"""Page-event delivery in the real window: nothing is lost while the page is busy, of any size.

The real quistral-gui executable runs on a private Xvfb display against one loopback origin
served by aiohttp (a WebSocket and HTTP implementation independent of the application's): the
alert, news and pattern feeds and an empty history. The page is made busy through WebKitGTK's
remote inspector (a loop injected into its main thread), and the page is read through it too.

Scenarios, one after the other in one run of the application:
1. The page is busy for 3 s, then 10 s, while 20 alerts a second arrive and the three feeds'
   states go down and up: afterwards the page's list, counters and badges equal the native side's
   (get_alerts and the connection-state commands), so every alert is there in order and every
   badge shows the last state.
2. The page is busy for 30 s while 1,000 alerts a second arrive, with the list full from the
   start: the application's and the web process's private memory stay within --growth-mb of their
   level before (the application's only when it is not built with AddressSanitizer), and
   afterwards the page equals the native side.
3. An alert carrying 4 MiB of details, then five ordinary ones: all six reach the page's list
   (the deadline only catches a hang; the delay is printed).
4. The web process is killed: the application says so in a WARN line and goes on taking alerts
   (gui_web_process_e2e_test.py checks the page that replaces it).

Timings are printed, not asserted: they belong to benchmarks (tools/soak).

usage: gui_delivery_e2e_test.py PATH_TO_QUISTRAL_GUI [--stall RATE:SECONDS] [--growth-mb MB]
"""

import argparse
import asyncio
import json
import os
import signal
import sys
import time

from aiohttp import WSMsgType, web

from gui_harness import TestFailure, run_in_session
from page_vs_native import memory, wait_until_equal, web_processes
from webkit_inspector import InspectorError, page_console, start_with_inspector

MIB = 1024 * 1024
START_TIMEOUT = 180
# Deadlines that only catch a hang, on a loaded two-core machine under AddressSanitizer.
CATCH_UP_TIMEOUT = 300
MAX_ALERTS = 1000
TYPES = ["hod_break", "lod_break", "volume_acceleration", "top_reversal", "bottom_reversal",
         "squeeze", "micro_squeeze"]

WEB_PROCESS_ENDED = "WARN quistral_gui: The page's web process ended (it crashed or was killed)"

STARTED = "document.getElementById('startup-tip')?.style.display === 'flex'"

# Runs a busy loop on the page's main thread for `ms`, from its next task on; the page notes when
# it started and ended, so the test can tell that the stall covered the feed.
STALL = """(() => {
  window.__stall = { ms: %d };
  setTimeout(() => {
    window.__stall.started = Date.now();
    const until = window.__stall.started + window.__stall.ms;
    while (Date.now() < until) { /* busy, as a page laying out a huge table */ }
    window.__stall.ended = Date.now();
  }, 0);
  return true;
})()"""


def alert_number(key):
    """The number an alert's key ends with ("... Delivery alert N"), or 0."""
    last = key.rsplit(" ", 1)[-1]
    return int(last) if last.isdigit() else 0


def sanitized(pid):
    """Whether the running process has AddressSanitizer's runtime mapped."""
    with open(f"/proc/{pid}/maps", encoding="utf-8", errors="replace") as maps:
        return any("libasan.so" in line for line in maps)


def parse_stall(text):
    rate, seconds = text.split(":")
    return float(rate), float(seconds)


class Origin:
    """The alert server's origin on 127.0.0.1: the three feeds and an empty history."""

    def __init__(self):
        self._runner = None
        self.port = None
        self.feeds = {}
        self.up = {name: asyncio.Event() for name in ("alerts", "news", "patterns")}
        self.seq = 0

    async def start(self):
        app = web.Application()
        for name in self.up:
            app.router.add_get(f"/api/ws/{name}", self._feed(name))
        app.router.add_get("/api/alerts/recent", self._empty)
        app.router.add_get("/api/news/recent", self._empty)
        self._runner = web.AppRunner(app, access_log=None, handle_signals=False)
        await self._runner.setup()
        site = web.TCPSite(self._runner, "127.0.0.1", 0)
        await site.start()
        self.port = self._runner.addresses[0][1]

    async def stop(self):
        for ws in list(self.feeds.values()):
            await ws.close()
        if self._runner is not None:
            await self._runner.cleanup()

    def write_settings(self, session, max_alerts, history_limit=1):
        """Points the application in `session` at this origin, every tier shown, no sound, and
        `history_limit` alerts and articles read from the history at start-up."""
        os.makedirs(session.config_dir, exist_ok=True)
        with open(os.path.join(session.config_dir, "settings.json"), "w", encoding="utf-8") as f:
            json.dump({"min_tier": "C", "max_alerts": max_alerts, "audio_alerts": False,
                       "api_url": f"http://127.0.0.1:{self.port}",
                       "startup_alerts_limit": history_limit,
                       "startup_news_limit": history_limit}, f)

    def _feed(self, name):
        async def handle(request):
            # No heartbeat of ours: the application's own pings are answered by aiohttp.
            ws = web.WebSocketResponse(autoping=True, heartbeat=None, max_msg_size=0)
            await ws.prepare(request)
            self.feeds[name] = ws
            self.up[name].set()
            async for message in ws:
                if message.type == WSMsgType.ERROR:
                    break
            if self.feeds.get(name) is ws:
                del self.feeds[name]
                self.up[name].clear()
            return ws
        return handle

    async def _empty(self, request):
        return web.json_response([])

    async def send(self, feed, envelope):
        ws = self.feeds.get(feed)
        if ws is None:
            raise TestFailure(f"the {feed} feed is not connected")
        await ws.send_str(json.dumps(envelope, separators=(",", ":")))

    async def alert(self, details=None, symbol=None):
        """Sends one alert, unique by its number; returns the number."""
        self.seq += 1
        n = self.seq
        stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime()) + f".{n % 1000000:06d}Z"
        alert_type = TYPES[n % len(TYPES)]
        await self.send("alerts", {"type": "Alert", "data": {
            "timestamp": stamp, "symbol": symbol or f"D{n % 97}", "alert_type": alert_type,
            "alert_type_code": alert_type[0].upper(), "alert_type_display": alert_type,
            "price": 1.0 + n % 50, "move_amount": 0.1, "move_percent": 5.0, "volume": 10000 + n,
            "volume_display": "10K", "volume_ratio": 2.0, "tier": "ABC"[n % 3],
            "tier_display": "ABC"[n % 3],
            "details": details if details is not None else f"Delivery alert {n}",
            "recommendation": "TAKE", "confidence_score": 0.5, "reasoning": []}})
        return n

    async def status(self, feed, connected):
        await self.send(feed, {"type": "Status", "data": {"connected": connected}})

    async def alerts_at(self, rate, seconds, statuses=()):
        """Sends alerts at `rate` a second for `seconds`, on schedule from the start, in groups per
        5 ms tick; `statuses` are (fraction of the time, feed, connected) sent on their way.
        Returns (alerts sent, seconds it took)."""
        loop = asyncio.get_running_loop()
        start = loop.time()
        total = int(round(rate * seconds))
        pending = sorted(statuses)
        sent = 0
        while sent < total:
            due = min(total, int((loop.time() - start) * rate) + 1)
            while pending and pending[0][0] * total <= sent:
                _, feed, connected = pending.pop(0)
                await self.status(feed, connected)
            for _ in range(due - sent):
                await self.alert()
            sent = due
            await asyncio.sleep(0.005)
        for _, feed, connected in pending:
            await self.status(feed, connected)
        return sent, loop.time() - start


class Run:
    def __init__(self, session, args, origin, inspector):
        self.session = session
        self.args = args
        self.origin = origin
        self.inspector = inspector
        self.report = []

    async def stall(self, ms):
        await self.inspector.evaluate(STALL % ms)

    async def stall_times(self):
        """(started, ended) of the last stall in the page's clock, once it has ended."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + CATCH_UP_TIMEOUT
        while True:
            try:
                stall = await self.inspector.evaluate("window.__stall", timeout=10)
                if stall and stall.get("ended"):
                    return stall["started"], stall["ended"]
            except InspectorError:
                pass  # busy: the page does not answer meanwhile
            if loop.time() > deadline:
                raise TestFailure("the injected stall never ended")
            await asyncio.sleep(0.25)

    async def busy_page(self, seconds, rate, statuses):
        """Stalls the page for `seconds` while alerts and the feeds' states arrive; checks that
        the page then equals the native side and that the stall covered the feed."""
        before = self.origin.seq
        await self.stall(int(seconds * 1000))
        sent_from = time.time() * 1000
        sent, took = await self.origin.alerts_at(rate, seconds, statuses)
        sent_until = time.time() * 1000
        started, ended = await self.stall_times()
        # The page's clock and ours are the same machine's.
        if not (started <= sent_until and ended >= sent_from):
            raise TestFailure(f"the {seconds:g} s stall ({started:.0f}..{ended:.0f}) missed the "
                              f"feed ({sent_from:.0f}..{sent_until:.0f})")
        catch_up, shot = await wait_until_equal(
            self.session, self.inspector, f"the page after a {seconds:g} s stall",
            CATCH_UP_TIMEOUT)
        page = shot["page"]
        received = sum(1 for key in page["alerts"] if before < alert_number(key) <= self.origin.seq)
        expected = min(sent, MAX_ALERTS)
        if received != expected:
            raise TestFailure(f"{received} of the {sent} alerts sent during the stall are listed, "
                              f"expected {expected}")
        self.report.append(
            f"stall {seconds:g} s at {rate:g}/s: {sent} alerts in {took:.1f} s, page equal to "
            f"the native side {catch_up:.2f} s after the stall was seen to end "
            f"(badges {page['alertFeed']}/{page['newsFeed']}/{page['patternFeed']})")
        return catch_up

    async def fill_list(self):
        """Brings the list to its cap, so that memory counts from a full list."""
        await self.origin.alerts_at(2000, (MAX_ALERTS + 200) / 2000)
        await wait_until_equal(self.session, self.inspector, "the full list", CATCH_UP_TIMEOUT)

    async def peak_memory(self, work):
        """The highest private memory of the application and of the web processes, sampled twice
        a second while `work` (a coroutine) runs; returns (peak, work's result)."""
        pid = self.session.app.pid
        peak = list(await asyncio.to_thread(memory, pid))
        done = asyncio.Event()

        async def sample():
            while not done.is_set():
                now = await asyncio.to_thread(memory, pid)
                peak[0], peak[1] = max(peak[0], now[0]), max(peak[1], now[1])
                try:
                    await asyncio.wait_for(done.wait(), 0.5)
                except asyncio.TimeoutError:
                    pass

        sampler = asyncio.create_task(sample())
        try:
            result = await work
        finally:
            done.set()
            await sampler
        return peak, result

    async def memory_under_load(self, rate, seconds):
        # The level to compare with is the peak of the same work with a short stall, on a full
        # list: what the page holds, and its garbage between collections, at that rate. One long
        # stall goes first, unmeasured: the allocators and caches of both processes grow to their
        # working size on the first one, on a slow machine by tens of megabytes, which is no
        # backlog.
        await self.fill_list()
        await self.busy_page(seconds, rate, [])
        base, _ = await self.peak_memory(self.busy_page(2, rate, []))
        peak, catch_up = await self.peak_memory(
            self.busy_page(seconds, rate, [(0.3, "alerts", False), (0.6, "alerts", True),
                                           (0.9, "news", False)]))
        growth = (peak[0] - base[0], peak[1] - base[1])
        self.report.append(
            f"memory over the {seconds:g} s stall at {rate:g}/s, above a 2 s one: application "
            f"{base[0] / MIB:.1f} MB +{growth[0] / MIB:.1f} MB, web process "
            f"{base[1] / MIB:.1f} MB +{growth[1] / MIB:.1f} MB (limit +{self.args.growth_mb:g} MB)")
        checked = [("web process", growth[1])]
        if sanitized(self.session.app.pid):
            # AddressSanitizer's allocator warms up over minutes of this load (size-class regions,
            # quarantine, shadow pages) by more than a bounded backlog could ever hold, and not
            # always within the short stall. Its figure says nothing about the backlog, which the
            # EventQueue tests bound; the web process is not instrumented and stays checked.
            self.report.append("the application is built with AddressSanitizer: its growth is "
                               "reported, not checked")
        else:
            checked.insert(0, ("application", growth[0]))
        for which, grew in checked:
            if grew > self.args.growth_mb * MIB:
                raise TestFailure(f"the {which}'s private memory grew {grew / MIB:.1f} MB over "
                                  f"the stall, limit {self.args.growth_mb:g} MB")
        return catch_up

    async def large_alert(self):
        loop = asyncio.get_running_loop()
        start = loop.time()
        big = await self.origin.alert(details="x" * (4 * MIB))
        small = [await self.origin.alert() for _ in range(5)]

        async def listed():
            # The page's own list, newest first: the five on top, the large one under them.
            top = await self.inspector.evaluate(
                "import('/store.js').then((m) => { window.__top = m.state.alerts.slice(0, 6)"
                ".map((a) => String(a.details).slice(0, 40)); }); window.__top || null")
            wanted = [f"Delivery alert {n}" for n in reversed(small)] + ["x" * 40]
            return top == wanted

        while True:
            try:
                if await listed():
                    break
            except InspectorError:
                pass  # busy laying out the large row
            if self.session.app.poll() is not None:
                raise TestFailure("quistral-gui ended before the five alerts after a large one")
            if loop.time() - start > CATCH_UP_TIMEOUT:
                raise TestFailure("the five alerts after a 4 MiB one never reached the page")
            await asyncio.sleep(0.1)
        delay = loop.time() - start
        self.report.append(f"alert {big} with 4 MiB of details and five after it: the five "
                           f"listed {delay:.2f} s after the large one was sent")
        await wait_until_equal(self.session, self.inspector, "the page after the large alert",
                               CATCH_UP_TIMEOUT)

    async def web_process_killed(self):
        for pid in web_processes(self.session.app.pid):
            os.kill(pid, signal.SIGKILL)
        loop = asyncio.get_running_loop()
        deadline = loop.time() + CATCH_UP_TIMEOUT
        while WEB_PROCESS_ENDED not in self.session.app_log():
            if self.session.app.poll() is not None or loop.time() > deadline:
                raise TestFailure("no WARN line for the killed web process")
            await asyncio.sleep(0.25)
        await self.origin.alerts_at(1000, 2)
        # The alert cache, written a few seconds after the last alert, shows that it was taken.
        last = f"Delivery alert {self.origin.seq}"
        cache = os.path.join(self.session.config_dir, "alert_cache.json")
        while True:
            try:
                with open(cache, encoding="utf-8") as f:
                    if last in f.read():
                        break
            except OSError:
                pass
            if self.session.app.poll() is not None:
                raise TestFailure(f"quistral-gui ended (status {self.session.app.returncode}) "
                                  "after its web process was killed")
            if loop.time() > deadline:
                raise TestFailure("alerts sent after the web process was killed never reached "
                                  "the alert cache")
            await asyncio.sleep(0.25)
        self.report.append("web process killed: WARN line logged, later alerts still taken")


async def run_test(session, args):
    origin = Origin()
    try:
        await origin.start()
        origin.write_settings(session, MAX_ALERTS)
        # AddressSanitizer's quarantine would hold freed memory back and read as growth.
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS", ""),
                                      "quarantine_size_mb=16"]))
        _, inspector = await start_with_inspector(session, args.executable, START_TIMEOUT,
                                                  {"ASAN_OPTIONS": asan})
        async with page_console(inspector):
            loop = asyncio.get_running_loop()
            deadline = loop.time() + START_TIMEOUT
            while not (all(e.is_set() for e in origin.up.values()) and
                       await inspector.evaluate(STARTED)):
                if session.app.poll() is not None or loop.time() > deadline:
                    raise TestFailure("the page and the three feeds did not come up")
                await asyncio.sleep(0.25)

            run = Run(session, args, origin, inspector)
            try:
                await run.busy_page(3, 20, [(0.2, "alerts", False), (0.4, "news", True),
                                            (0.5, "patterns", True), (0.7, "alerts", True),
                                            (0.8, "patterns", False), (0.9, "alerts", False)])
                await run.busy_page(10, 20, [(0.1, "news", False), (0.3, "alerts", True),
                                             (0.6, "patterns", True), (0.95, "news", True)])
                rate, seconds = args.stall
                await run.memory_under_load(rate, seconds)
                await run.large_alert()
                await run.web_process_killed()
            finally:
                print("\n".join(run.report), flush=True)
    finally:
        session.kill_app()
        await origin.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("executable")
    parser.add_argument("--stall", type=parse_stall, default=(1000.0, 30.0), metavar="RATE:SECONDS",
                        help="alerts a second and seconds of the long stall (1000:30)")
    parser.add_argument("--growth-mb", type=float, default=50.0, metavar="MB",
                        help="the most either process's private memory may grow over it (50)")
    args = parser.parse_args()
    if not run_in_session("quistral-delivery-e2e-", lambda session: run_test(session, args)):
        return 1
    print("ok: every alert and feed state reached the busy page, memory stayed bounded, "
          "alerts after a 4 MiB one were shown, a killed web process was logged")
    return 0


if __name__ == "__main__":
    sys.exit(main())
