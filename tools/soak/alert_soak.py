#!/usr/bin/python3
"""Soak run of the real quistral-gui window under a loopback alert feed at market-open rates.

The application runs on a private Xvfb display (the end-to-end harness of
tools/quistral-gui/native/tests/e2e) with a 5,000-alert list and audio alerts off, pointed at one
loopback origin served by aiohttp (a WebSocket and HTTP implementation independent of the
application's): the alert feed, idle news and pattern feeds, and a three-row alert history whose
arrival tells that the page has finished starting.

Phases run one after the other: each sends alerts at a steady rate for some seconds, in small
groups per 5 ms tick, and counts what actually went out. The feed carries the demo market's mix:
one alert in eight comes after a news context of its symbol (four in five of them with breaking
news), one message in forty is a ping (--alerts-only sends alerts alone); a phase's rate counts
alerts. Every alert is unique ("Soak alert N" in its details, a strictly later timestamp), so the
page's top row tells which alert it shows. After each phase the script reads that row through
WebKitGTK's remote inspector until it shows the last alert sent, and reports how long that took.
Every second it samples, from /proc, the PSS and USS (private memory) of the application and of
its web processes, the application's Private_Dirty, and the CPU time of all the window's
processes (its own, its web processes, its network process and anything else below it); before
the first phase it measures their CPU load with no alert coming. CPU per alert counts from a
phase's start until the table is current, over all those processes, and also net of that idle
load; the split by process shows where it goes.

Memory over a long run: the lowest PSS of the web processes and of the application in each window
of --memory-window minutes (5) is printed, and the least-squares slope of those lows in MB an
hour from minute --slope-from (20) on, the garbage a process holds for a while left out; the same
slopes of their private dirty memory, which other processes sharing their libraries do not move.

--close-every N makes the server close the alert feed every N seconds; the window connects again
on its own, and alerts that fall due while it is away are counted as skipped, not sent.
--reference EXE runs the same phases against a second executable and prints both summaries side
by side; --bare runs them against the bare window of socket_to_screen.py instead (bare-window,
which reads the same feed itself and marks the rows of a news context's symbol in place), holding
as many alerts in its table as the application's last run had in its document, and prints the
goals for CPU per alert (all processes, net of idle: at most 1.5 x the bare window's at 1/s and
1.0 x at 100/s and faster). --runs N repeats every window N times, the order alternating, and
prints each figure as the median with the lowest and highest run in brackets. --check turns the
limits below into the exit status: by default only what must hold on any machine (every phase's
last alert reaches the table, the page ends with the list, counters and badges of the native
side, memory stays within --growth-mb: with --baseline-phase K the web process's at rest, its
garbage collected, after phase K and after the last); the speed limits (--catch-up-limit,
--min-pacing, --max-web-cpu-ratio) only when given, and with --bare the goals.

examples:
  alert_soak.py build/dev/tools/quistral-gui/native/src/app/quistral-gui \
      --phase 1000:60 --phase 10000:10 --check --catch-up-limit 1 --min-pacing 0.9 --verbose
  alert_soak.py NEW_EXE --reference OLD_EXE --phase 100:30 --max-web-cpu-ratio 0.25 --check
  alert_soak.py APP --bare --runs 3 --phase 1:60 --phase 100:30 --check
  alert_soak.py APP --phase 50:4200 --close-every 300 --reference OLD_EXE --json day.json
"""

import argparse
import asyncio
import dataclasses
import json
import os
import random
import statistics
import subprocess
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "quistral-gui", "native", "tests", "e2e"))

from aiohttp import WSMsgType, web  # noqa: E402

from gui_feed_e2e_test import free_port  # noqa: E402
from gui_harness import DIE_WITH_TEST, GuiSession, TestFailure, listens_on  # noqa: E402
from page_vs_native import (descendants, read_rollup, unique_size,  # noqa: E402
                            wait_until_equal, web_processes)
from webkit_inspector import Inspector, InspectorError  # noqa: E402

MIB = 1024 * 1024
TICK = 0.005
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
HISTORY_ROWS = 3
# Generous: a loaded machine, more so under AddressSanitizer, starts the web processes slowly.
START_TIMEOUT = 180
DETAILS_PREFIX = "Soak alert "
UNREAD_LINE = "Failed to parse WebSocket message"
# The application's startup tip fades out 8 s after start-up; the phases start once the page has
# no animation left and the tip is gone (the bare page has neither).
QUIET = """(() => {
  const tip = document.getElementById('startup-tip');
  const tipGone = !tip || getComputedStyle(tip).display === 'none';
  return document.getAnimations().length === 0 && tipGone;
})()"""
# Before the idle load is read: the window's processes' load must fall below this for a second.
SETTLED_LOAD = 0.05
# After a forced garbage collection, how long WebKit is given to hand the freed pages back before
# the web process's memory is read at rest.
REST_SECONDS = 5
SETTLE_TRIES = 30
# The bare window's title (bare_window.cpp).
BARE_TITLE = "bare alert table"
# The figures whose lowest value per window gives a slope over a long run, with their names.
# Private dirty memory is what a process holds itself. PSS and USS also move with the other
# processes on the machine that map the same libraries: another WebKit process running beside it
# takes about 35 MB of WebKit's library pages out of a web process's USS, and gives them back when
# it ends.
SLOPE_KEYS = {"web_pss": "web PSS", "app_pss": "app PSS", "web_dirty": "web Private_Dirty",
              "app_dirty": "app Private_Dirty"}

# What the page shows: the first alert of the table (its details cell carries the alert's number),
# the total counter and the alert feed's badge. Rows come in twos or threes per alert;
# "alert-row-1" starts each alert and the details sit in the row after it.
PAGE_TOP = """(() => {
  const text = (node) => (node ? node.textContent : null);
  const first = document.querySelector('#alert-tbody tr.alert-row-1');
  const details = first && first.nextElementSibling &&
      first.nextElementSibling.querySelector('td.details');
  const match = /^%s(\\d+)/.exec(text(details) || '');
  return {
    seq: match ? Number(match[1]) : null,
    total: text(document.getElementById('stat-total-count')),
    badge: (document.getElementById('connection-status') || {}).className || '',
  };
})()""" % DETAILS_PREFIX.replace(" ", "\\x20")

ALERT_TYPES = [("hod_break", "H", "HOD Break"), ("lod_break", "L", "LOD Break"),
               ("volume_acceleration", "V", "Volume Accel"), ("top_reversal", "T", "Top Reversal"),
               ("bottom_reversal", "B", "Bottom Reversal"), ("squeeze", "S", "Squeeze"),
               ("micro_squeeze", "M", "Micro Squeeze")]
SECTORS = [("Technology", "Semiconductors"), ("Healthcare", "Biotechnology"),
           ("Financial Services", "Capital Markets"), ("Energy", "Oil & Gas E&P"),
           ("Consumer Cyclical", "Auto Manufacturers"), (None, None)]
COUNTRIES = ["US", "US", "US", "CN", "IL", "CA", "GB", None]
KEYWORDS = ["FDA", "Crypto", "AI", "Prediction Market", "Earnings"]
NEWS_PROVIDERS = ["BZ", "DJ", "PR", "GN", "AC"]
HEADLINES = ["announces a strategic update for its shareholders",
             "receives FDA clearance for its lead device",
             "reports quarterly revenue above estimates",
             "prices a registered direct offering",
             "enters a partnership to expand its AI platform"]
# The demo market's mix: one alert in CONTEXT_EVERY comes after a news context, one message in
# PING_EVERY is a ping.
CONTEXT_EVERY = 8
PING_EVERY = 40


def parse_phase(text):
    try:
        rate, seconds = text.split(":")
        rate, seconds = float(rate), float(seconds)
    except ValueError:
        raise argparse.ArgumentTypeError(f"phase {text!r}: expected RATE:SECONDS")
    if rate <= 0 or seconds <= 0:
        raise argparse.ArgumentTypeError(f"phase {text!r}: rate and seconds must be positive")
    return rate, seconds


def compact(count):
    for limit, suffix in ((1e9, "B"), (1e6, "M"), (1e3, "K")):
        if count >= limit:
            return f"{count / limit:.1f}{suffix}"
    return str(count)


class AlertSource:
    """Makes the alert feed's messages: a fixed set of varied alerts (symbols from a pool of a few
    hundred, every alert type, two- and three-row alerts) stamped with a running number and a
    strictly increasing time, and among them the feed's other messages at the share the demo
    market sends them: one alert in eight comes after a news context of its own symbol (four in
    five of them with breaking news, each with one or two articles never seen before), and one
    message in forty is a keep-alive ping. Each variant's JSON text is made once; a message only
    fills in its number and times, so the sender stays cheap at 10,000 alerts a second."""

    _MARKS = ("\x00ts\x00", "\x00bar\x00", "\x00seq\x00")
    _CONTEXT_MARKS = ("\x00ts\x00", "\x00id\x00", "\x00at\x00")
    PING = '{"type":"Ping"}'

    def __init__(self, seed=1, contexts=True):
        rng = random.Random(seed)
        letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
        symbols = sorted({"".join(rng.choice(letters) for _ in range(rng.choice((2, 3, 4, 4))))
                          for _ in range(400)})
        self._variants = [self._variant(rng, symbols) for _ in range(2000)]
        self._contexts = {symbol: [self._context(rng, symbol) for _ in range(4)]
                          for symbol in sorted({symbol for symbol, _ in self._variants})}
        self._pick = random.Random(seed + 1)
        self.with_contexts = contexts
        self.seq = 0
        # Messages of any kind handed out, and of them news contexts.
        self.messages = 0
        self.contexts = 0
        self._last_us = 0
        self._second = None
        self._second_text = ""

    @classmethod
    def _split(cls, text, marks):
        pieces = []
        for mark in marks:
            before, text = text.split(json.dumps(mark)[1:-1], 1)
            pieces.append(before)
        pieces.append(text)
        return pieces

    def _variant(self, rng, symbols):
        name, code, display = rng.choice(ALERT_TYPES)
        tier = rng.choice("AABBBCCCC")
        sector, industry = rng.choice(SECTORS)
        price = round(rng.uniform(0.5, 120.0), 2)
        move = round(rng.uniform(-25.0, 40.0), 2)
        volume = rng.randrange(20_000, 40_000_000)
        float_shares = rng.choice([None, rng.randrange(500_000, 200_000_000)])
        symbol = rng.choice(symbols)
        breaking = rng.random() < 0.15
        alert = {
            "timestamp": self._MARKS[0],
            "bar_timestamp": self._MARKS[1],
            "symbol": symbol,
            "alert_type": name,
            "alert_type_code": code,
            "alert_type_display": display,
            "price": price,
            "move_amount": round(price * move / 100.0, 4),
            "move_percent": move,
            "volume": volume,
            "volume_display": compact(volume),
            "volume_ratio": round(rng.uniform(0.8, 25.0), 2),
            "tier": tier,
            "tier_display": tier,
            "details": DETAILS_PREFIX + self._MARKS[2],
            "country": rng.choice(COUNTRIES),
            "float_display": compact(float_shares) if float_shares else None,
            "float_shares": float_shares,
            "short_percent": rng.choice([None, round(rng.uniform(1, 40), 2)]),
            "reverse_split_date": rng.choice([None, None, None, "2026-03-17T00:00:00Z"]),
            "market_cap_display": rng.choice([None, "12.4M", "310.2M", "2.1B"]),
            "company_name": f"{symbol} Holdings Inc",
            "sector": sector,
            "industry": industry,
            "data_source": rng.choice(["polygon", "alpaca", None]),
            "recommendation": rng.choice(["TAKE", "CAUTION", "PASS"]),
            "confidence_score": round(rng.uniform(0.2, 0.95), 3),
            "historical_win_rate": rng.choice([None, round(rng.uniform(0.3, 0.8), 3)]),
            "sample_size": rng.choice([None, rng.randrange(5, 900)]),
            "reasoning": rng.sample(["Volume surge", "Low float", "Above VWAP", "Gap up",
                                     "Sector strength", "Halt risk"], rng.randrange(1, 4)),
            "has_breaking_news": breaking,
        }
        if breaking:
            alert.update({
                "breaking_news_keywords": rng.sample(KEYWORDS, rng.randrange(1, 4)),
                "news_sentiment": round(rng.uniform(-1, 1), 2),
                "latest_news_ts": "2026-12-15T14:31:07Z",
                "news_headline": f"{symbol} announces a strategic update for its shareholders",
            })
        if name == "hod_break":
            alert.update({"subscription_type": "premium", "break_count": rng.randrange(1, 8),
                          "acceleration_ratio": round(rng.uniform(0.5, 8), 2),
                          "break_velocity": round(rng.uniform(0.1, 4), 2),
                          "move_from_close": move})
        text = json.dumps({"type": "Alert", "data": alert}, separators=(",", ":"))
        return symbol, self._split(text, self._MARKS)

    def _context(self, rng, symbol):
        """A news context of symbol as JSON text: its time, its articles' ids (made unique by the
        alert's number) and their times are filled in when it is sent."""
        keywords = rng.sample(KEYWORDS, rng.randrange(1, 3))
        articles = [{"provider": rng.choice(NEWS_PROVIDERS),
                     "article_id": f"soak-{self._CONTEXT_MARKS[1]}-{i}",
                     "headline": f"{symbol} {rng.choice(HEADLINES)}",
                     "article_time": self._CONTEXT_MARKS[2],
                     "matched_keywords": [keyword]}
                    for i, keyword in enumerate(keywords)]
        context = {"symbol": symbol, "timestamp": self._CONTEXT_MARKS[0],
                   "has_breaking_news": rng.random() < 0.8, "articles": articles,
                   "lookback_minutes": 60, "keywords": keywords}
        if rng.random() < 0.7:
            context["news_sentiment"] = round(rng.uniform(-1, 1), 2)
        return json.dumps({"type": "NewsContext", "data": context}, separators=(",", ":"))

    def _timestamp(self):
        """UTC time of now with microseconds, strictly later than the one before."""
        now_us = max(time.time_ns() // 1000, self._last_us + 1)
        self._last_us = now_us
        second, micros = divmod(now_us, 1_000_000)
        if second != self._second:
            self._second = second
            self._second_text = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(second))
        return f"{self._second_text}.{micros:06d}Z", self._second_text[:-2] + "00Z"

    def next(self):
        """The texts that go out for the next alert, in order: now and then a ping or a news
        context of the alert's symbol, then the alert; the alert's number is self.seq."""
        self.seq += 1
        symbol, (a, b, c, d) = self._variants[self._pick.randrange(len(self._variants))]
        texts = []
        if self.with_contexts and self.seq % CONTEXT_EVERY == CONTEXT_EVERY // 2:
            stamp, _ = self._timestamp()
            # The articles are a minute old; the whole second keeps the text simple.
            article_at = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - 60))
            text = self._contexts[symbol][self.seq % 4]
            for mark, value in zip(self._CONTEXT_MARKS, (stamp, str(self.seq), article_at)):
                text = text.replace(json.dumps(mark)[1:-1], value)
            texts.append(text)
            self.contexts += 1
        if self.with_contexts and (self.messages + len(texts)) % PING_EVERY == PING_EVERY - 1:
            texts.append(self.PING)
        stamp, bar = self._timestamp()
        texts.append(f"{a}{stamp}{b}{bar}{c}{self.seq}{d}")
        self.messages += len(texts)
        return texts


def history_rows():
    """A short alert history, hours old, so that it stays below every live alert."""
    now = time.time()
    rows = []
    for i in range(HISTORY_ROWS):
        stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now - 3 * 3600 - 60 * i))
        rows.append({"alert_id": f"soak-history-{i}", "symbol": "HIST", "alert_type": "squeeze",
                     "timestamp": stamp, "price": 3.5, "volume": 120000, "volume_ratio": 2.0,
                     "percent_move": 4.2, "float_shares": None, "market_cap": None,
                     "sector": None, "industry": None, "country": "US", "quality_tier": "B",
                     "recommendation": "CAUTION", "confidence": 0.5, "company_name": None,
                     "data_source": None})
    return rows


class LoopbackOrigin:
    """The alert server's origin on 127.0.0.1: the three feeds and the REST history, all served
    by aiohttp. Alerts go to the newest alert feed connection."""

    def __init__(self):
        self._runner = None
        self.port = None
        self.alert_ws = None
        self.alert_connections = 0
        self.closes = 0
        self.alert_up = asyncio.Event()
        self._feeds = set()

    async def start(self):
        app = web.Application()
        app.router.add_get("/api/ws/alerts", self._alert_feed)
        app.router.add_get("/api/ws/news", self._idle_feed)
        app.router.add_get("/api/ws/patterns", self._idle_feed)
        app.router.add_get("/api/alerts/recent", self._history)
        app.router.add_get("/api/news/recent", self._no_news)
        self._runner = web.AppRunner(app, access_log=None, handle_signals=False)
        await self._runner.setup()
        site = web.TCPSite(self._runner, "127.0.0.1", 0)
        await site.start()
        self.port = self._runner.addresses[0][1]

    async def stop(self):
        for ws in list(self._feeds):
            await ws.close()
        if self._runner is not None:
            await self._runner.cleanup()

    async def _serve(self, request):
        # No heartbeat of ours: the application's own pings are answered by aiohttp.
        ws = web.WebSocketResponse(autoping=True, heartbeat=None, timeout=2.0)
        await ws.prepare(request)
        self._feeds.add(ws)
        return ws

    async def _drain(self, ws):
        try:
            async for message in ws:
                if message.type == WSMsgType.ERROR:
                    break
        finally:
            self._feeds.discard(ws)

    async def _alert_feed(self, request):
        ws = await self._serve(request)
        self.alert_ws = ws
        self.alert_connections += 1
        self.alert_up.set()
        await self._drain(ws)
        if self.alert_ws is ws:
            self.alert_ws = None
            self.alert_up.clear()
        return ws

    async def _idle_feed(self, request):
        ws = await self._serve(request)
        await self._drain(ws)
        return ws

    async def _history(self, request):
        return web.json_response(history_rows())

    async def _no_news(self, request):
        return web.json_response([])

    def feed(self):
        """The open alert feed connection, or None."""
        ws = self.alert_ws
        return ws if ws is not None and not ws.closed else None

    async def close_feed(self):
        ws = self.feed()
        if ws is None:
            return
        self.alert_ws = None
        self.alert_up.clear()
        self.closes += 1
        await ws.close(code=1001, message=b"soak: closing the feed")


# CPU time from /proc/PID/stat (ticks); memory from smaps_rollup (page_vs_native).

def read_cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


# The processes of a window by kind: its own ("ui"), WebKit's web and network processes, and
# whatever else runs below it. Where a window does its socket work differs (the application reads
# the feed in its own process, a plain page in WebKit's), so only the sum over all of them
# compares two windows.
CPU_KINDS = ("ui", "web", "network", "other")


def process_kind(name):
    # The kernel keeps 15 characters of a name: "WebKitWebProces", "WebKitNetworkPr".
    if name.startswith("WebKitWebProc"):
        return "web"
    if name.startswith("WebKitNetwork"):
        return "network"
    return "other"


class CpuMeter:
    """CPU seconds of all the processes of one window, by kind. A process that has ended keeps its
    last reading, so that the work of a web process that went away still counts."""

    def __init__(self, root_pid):
        self.root_pid = root_pid
        self._by_pid = {}

    def read(self):
        """{kind: CPU seconds so far} for every kind of CPU_KINDS."""
        found = [(self.root_pid, "ui")] + [(pid, process_kind(name))
                                           for pid, name in descendants(self.root_pid)]
        for pid, kind in found:
            seconds = read_cpu_seconds(pid)
            if seconds is not None:
                self._by_pid[pid] = (kind, seconds)
        totals = dict.fromkeys(CPU_KINDS, 0.0)
        for kind, seconds in self._by_pid.values():
            totals[kind] += seconds
        return totals


def cpu_between(before, after):
    return {kind: after[kind] - before[kind] for kind in CPU_KINDS}


# Goals of the alert monitor against the bare window in the same run (benchmark goals, printed by
# both harnesses; --check turns them into the exit status): CPU per alert of all processes, net of
# the idle load, at most CPU_RATIO_GOALS[r] times the bare window's for phases at r alerts a second
# (100/s also holds for faster bursts); p99 socket-to-frame at most LATENCY_RATIO_GOAL times the
# bare window's in every phase; launch to first row at most LAUNCH_RATIO_GOAL times.
CPU_RATIO_GOALS = {1.0: 1.5, 100.0: 1.0}
LATENCY_RATIO_GOAL = 1.25
LAUNCH_RATIO_GOAL = 1.2


def cpu_ratio_goal(rate):
    """The goal for CPU per alert at this rate, or None where none is set."""
    if rate >= 100.0:
        return CPU_RATIO_GOALS[100.0]
    return CPU_RATIO_GOALS.get(rate)


def spread(values, digits):
    """The median with the lowest and highest value, as text: "1.2 (1.0-1.9)"."""
    values = [v for v in values if v is not None]
    if not values:
        return "n/a"
    if len(values) == 1:
        return f"{values[0]:.{digits}f}"
    return (f"{statistics.median(values):.{digits}f} "
            f"({min(values):.{digits}f}-{max(values):.{digits}f})")


def ratio_text(ours, theirs, digits=2):
    """ours / theirs, both lists of the runs' values paired by run: the ratio of the medians and,
    in brackets, the lowest and highest ratio of a pair of runs."""
    pairs = [(a, b) for a, b in zip(ours, theirs) if a is not None and b]
    if not pairs:
        return "n/a", None
    median = statistics.median(a for a, _ in pairs) / statistics.median(b for _, b in pairs)
    if len(pairs) == 1:
        return f"{median:.{digits}f}", median
    ratios = [a / b for a, b in pairs]
    return f"{median:.{digits}f} ({min(ratios):.{digits}f}-{max(ratios):.{digits}f})", median


# The alert table's rows in the document: [all rows, alerts' first rows]; spacers left out. Each
# alert has one row with its details.
DRAWN_ROWS = """((selector) => {
  const rows = [...document.querySelectorAll(selector + ' > tr')]
    .filter((tr) => !tr.classList.contains('table-spacer') && !tr.classList.contains('empty-row'));
  return [rows.length, rows.filter((tr) => tr.querySelector('td.details') !== null).length];
})(SELECTOR)"""

# The bare window's top row, as PAGE_TOP reads the application's: the alert's first row and its
# details in the row after it.
BARE_TOP = """(() => {
  const first = document.querySelector('#rows tr.r1');
  const details = first && first.nextElementSibling &&
      first.nextElementSibling.querySelector('td.details');
  const match = /^%s(\\d+)/.exec(details ? details.textContent : '');
  return { seq: match ? Number(match[1]) : null };
})()""" % DETAILS_PREFIX.replace(" ", "\\x20")


def find_bare_window(executable):
    """The bare window built beside the application: tools/soak/bare-window of the build tree
    that holds the executable."""
    folder = os.path.dirname(os.path.abspath(executable))
    while True:
        if os.path.exists(os.path.join(folder, "CMakeCache.txt")):
            return os.path.join(folder, "tools", "soak", "bare-window")
        parent = os.path.dirname(folder)
        if parent == folder:
            return None
        folder = parent


@dataclasses.dataclass
class Sample:
    t: float
    sent: int
    phase: int
    app_pss: int
    app_uss: int
    app_dirty: int
    web_pss: int
    web_uss: int
    web_dirty: int
    app_cpu: float
    web_cpu: float
    # The network process and any other process below the window.
    net_cpu: float
    web_count: int


@dataclasses.dataclass
class Phase:
    rate: float
    seconds: float
    sent: int = 0
    skipped: int = 0
    send_seconds: float = 0.0
    first_seq: int = 0
    last_seq: int = 0
    catch_up: float | None = None
    shown_seq: int | None = None
    # The page left the last query for its top row unanswered (its main thread was busy).
    page_silent: bool = False
    # CPU seconds by kind (CPU_KINDS) from the phase's start until the table was current, over
    # `elapsed` seconds.
    cpu: dict = dataclasses.field(default_factory=lambda: dict.fromkeys(CPU_KINDS, 0.0))
    elapsed: float = 0.0

    @property
    def paced_rate(self):
        """Alerts that fell due per second of sending (sent or, with the feed away, skipped)."""
        return (self.sent + self.skipped) / self.send_seconds if self.send_seconds else 0.0

    def per_alert_ms(self, cpu):
        return 1000.0 * cpu / self.sent if self.sent else None

    def cpu_ms(self, kinds=CPU_KINDS, idle=None):
        """CPU per alert of these kinds of process, ms; net of the idle load when given."""
        seconds = sum(self.cpu[kind] for kind in kinds)
        if idle is not None:
            seconds -= sum(idle[kind] for kind in kinds) * self.elapsed
        return self.per_alert_ms(seconds)


class Meter:
    """Samples the window's processes every second."""

    def __init__(self, app_pid, verbose):
        self.app_pid = app_pid
        self.verbose = verbose
        self.samples = []
        self.cpu_meter = CpuMeter(app_pid)
        self.shown = None
        self.t0 = None

    def cpu(self):
        """{kind: CPU seconds so far} of every process of the window, also those that ended."""
        return self.cpu_meter.read()

    def take(self, t, sent, phase):
        webs = web_processes(self.app_pid)
        app = read_rollup(self.app_pid) or {}
        web_pss = web_uss = web_dirty = 0
        for pid in webs:
            web = read_rollup(pid) or {}
            web_pss += web.get("Pss", 0)
            web_uss += unique_size(web)
            web_dirty += web.get("Private_Dirty", 0)
        cpu = self.cpu()
        return Sample(t=t, sent=sent, phase=phase, app_pss=app.get("Pss", 0),
                      app_uss=unique_size(app), app_dirty=app.get("Private_Dirty", 0),
                      web_pss=web_pss, web_uss=web_uss, web_dirty=web_dirty,
                      app_cpu=cpu["ui"], web_cpu=cpu["web"],
                      net_cpu=cpu["network"] + cpu["other"], web_count=len(webs))

    def print_header(self):
        print(f"{'t s':>6} {'ph':>2} {'sent':>8} {'/s':>6} {'app PSS':>8} {'dirty':>7} "
              f"{'web PSS':>8} {'app cpu':>7} {'web cpu':>7} {'net cpu':>7} {'shown':>8}",
              flush=True)

    def print_sample(self, sample):
        before = self.samples[-2] if len(self.samples) > 1 else None
        span = sample.t - before.t if before else 0

        def load(key):
            return (getattr(sample, key) - getattr(before, key)) / span if span else 0

        rate = load("sent")
        shown = "-" if self.shown is None else str(self.shown)
        print(f"{sample.t:6.1f} {sample.phase:2d} {sample.sent:8d} {rate:6.0f} "
              f"{sample.app_pss / MIB:7.1f}M {sample.app_dirty / MIB:6.1f}M "
              f"{sample.web_pss / MIB:7.1f}M {100 * load('app_cpu'):6.0f}% "
              f"{100 * load('web_cpu'):6.0f}% {100 * load('net_cpu'):6.0f}% {shown:>8}",
              flush=True)


class SoakRun:
    """One run of the phases against one window: the application, or with bare_rows the bare
    window (bare-window, which reads the feed itself and keeps bare_rows alerts in its table)."""

    def __init__(self, args, executable, label, bare_rows=None):
        self.args = args
        self.executable = executable
        self.label = label
        self.bare_rows = bare_rows
        self.phases = [Phase(rate, seconds) for rate, seconds in args.phase]
        self.source = AlertSource(contexts=not args.alerts_only)
        self.sent = 0
        self.phase_index = 0
        self.meter = None
        self.inspector = None
        self.origin = None
        self.session = None
        self.feed_connections = 0
        self.feed_closes = 0
        self.unread = 0
        self.idle_load = None
        # Seconds after the last phase until the page equalled the native side, or why it did not.
        self.page_equal = None
        # Rows and alerts the table had in its document at the end (the application's).
        self.drawn = None
        # {phase number: Sample} read at rest after a forced garbage collection, after the
        # baseline phase and after the last (the application's, with --baseline-phase).
        self.rest = {}

    @property
    def bare(self):
        return self.bare_rows is not None

    async def top(self, timeout):
        try:
            return await asyncio.wait_for(
                self.inspector.evaluate(BARE_TOP if self.bare else PAGE_TOP, timeout), timeout)
        except (InspectorError, asyncio.TimeoutError):
            return None

    async def start(self, session):
        self.session = session
        self.origin = LoopbackOrigin()
        await self.origin.start()
        inspector_port = free_port()
        extra_env = {"WEBKIT_INSPECTOR_HTTP_SERVER": f"127.0.0.1:{inspector_port}"}
        if self.bare:
            session.env.update(extra_env)
            with open(session.stdout_path, "wb") as out, \
                    open(session.stderr_path, "wb") as err:
                session.app = subprocess.Popen(
                    DIE_WITH_TEST + [self.executable,
                                     f"ws://127.0.0.1:{self.origin.port}/api/ws/alerts",
                                     "--max-alerts", str(self.args.max_alerts),
                                     "--rows", str(self.bare_rows)],
                    env=session.env, stdout=out, stderr=err, start_new_session=True)
            await asyncio.to_thread(session.wait_for_window, BARE_TITLE, START_TIMEOUT)
        else:
            os.makedirs(session.config_dir)
            with open(os.path.join(session.config_dir, "settings.json"), "w",
                      encoding="utf-8") as f:
                json.dump({"min_tier": "C", "max_alerts": self.args.max_alerts,
                           "audio_alerts": False,
                           "api_url": f"http://127.0.0.1:{self.origin.port}",
                           "startup_alerts_limit": HISTORY_ROWS, "startup_news_limit": 5}, f)
            if self.args.asan_quarantine_mb is not None:
                extra_env["ASAN_OPTIONS"] = ":".join(filter(None, [
                    os.environ.get("ASAN_OPTIONS", ""),
                    f"quarantine_size_mb={self.args.asan_quarantine_mb}"]))
            session.start_app(self.executable, extra_env)
            await asyncio.to_thread(session.wait_for_window, timeout=START_TIMEOUT)
        self.inspector = Inspector(inspector_port)
        await self.inspector.connect(START_TIMEOUT)
        # The port was free a moment before the start; had another process taken it since, the
        # page read here would be someone else's.
        if not listens_on(session.app.pid, inspector_port):
            raise TestFailure(f"the inspector port {inspector_port} is not {self.label}'s")
        deadline = time.monotonic() + START_TIMEOUT
        # The history merge is the application's last start-up step that touches the alert list;
        # the badge shows the live alert feed. The bare page only connects its feed.
        while True:
            state = await self.top(10) or {}
            if self.origin.feed() is not None and (self.bare or (
                    state.get("total") == str(HISTORY_ROWS) and
                    state.get("badge", "").split() == ["status", "connected"])):
                break
            if session.app.poll() is not None:
                raise TestFailure(f"{self.label} ended (status {session.app.returncode}) "
                                  "while starting")
            if time.monotonic() > deadline:
                raise TestFailure(f"the page did not get ready: it shows {state}")
            await asyncio.sleep(0.25)
        self.meter = Meter(session.app.pid, self.args.verbose)
        if self.args.idle > 0:
            await self.wait_quiet(deadline)

    async def wait_quiet(self, deadline):
        """Waits until the page has no animation left (the application's startup tip among them)
        and the work of the start has died down, so that the idle load is the idle window's."""
        while not await self.inspector.evaluate(QUIET, 10):
            if time.monotonic() > deadline:
                raise TestFailure(f"{self.label}'s page kept animating")
            await asyncio.sleep(0.2)
        for _ in range(SETTLE_TRIES):
            before = await asyncio.to_thread(self.meter.cpu)
            await asyncio.sleep(1.0)
            if sum(cpu_between(before, await asyncio.to_thread(self.meter.cpu)).values()) < \
                    SETTLED_LOAD:
                break

    async def sampler(self):
        loop = asyncio.get_running_loop()
        next_at = loop.time()
        if self.args.verbose:
            self.meter.print_header()
        while True:
            t = loop.time() - self.meter.t0
            sample = await asyncio.to_thread(self.meter.take, t, self.sent, self.phase_index + 1)
            self.meter.samples.append(sample)
            if self.args.verbose:
                self.meter.print_sample(sample)
            next_at += 1.0
            await asyncio.sleep(max(0.0, next_at - loop.time()))

    async def watcher(self):
        """With --verbose: the number of the alert on top of the table, for the table's column."""
        while True:
            state = await self.top(5)
            if state is not None:
                self.meter.shown = state.get("seq")
            await asyncio.sleep(1.0)

    async def closer(self):
        while True:
            await asyncio.sleep(self.args.close_every)
            await self.origin.close_feed()

    async def send(self, phase):
        """Sends one phase's alerts, with the news contexts and pings among them, in small groups
        per tick, on schedule from the phase's start; alerts that fall due while the feed is away
        are skipped."""
        loop = asyncio.get_running_loop()
        start = loop.time()
        total = int(round(phase.rate * phase.seconds))
        due_so_far = 0
        phase.first_seq = self.source.seq + 1
        while True:
            now = loop.time()
            due = min(total, int((now - start) * phase.rate)) - due_so_far
            if due > 0:
                due_so_far += due
                ws = self.origin.feed()
                for i in range(due):
                    if ws is None:
                        phase.skipped += due - i
                        break
                    try:
                        for text in self.source.next():
                            await ws.send_str(text)
                    except (ConnectionError, RuntimeError):
                        phase.skipped += due - i
                        break
                    phase.sent += 1
                    phase.last_seq = self.source.seq
                    self.sent += 1
            if due_so_far >= total:
                break
            await asyncio.sleep(TICK)
        phase.send_seconds = loop.time() - start

    async def catch_up(self, phase, sent_at):
        """Seconds from the last send until the table's top row shows the last alert sent."""
        loop = asyncio.get_running_loop()
        deadline = sent_at + self.args.catch_up_timeout
        while True:
            state = await self.top(max(0.1, deadline - loop.time()))
            seen = loop.time()
            phase.page_silent = state is None
            if state is not None:
                phase.shown_seq = state.get("seq")
                if phase.shown_seq == phase.last_seq:
                    return seen - sent_at
                if phase.shown_seq is not None and phase.shown_seq > phase.last_seq:
                    raise TestFailure(f"the table shows alert {phase.shown_seq}, after the last "
                                      f"one sent ({phase.last_seq})")
            if seen >= deadline:
                return None
            if self.session.app.poll() is not None:
                raise TestFailure(f"{self.label} ended (status {self.session.app.returncode})")
            await asyncio.sleep(0.02)

    async def measure_idle(self):
        """CPU load of every process of the window with no alert coming: what the per-alert
        figures stand on (a page that keeps animating or polling costs CPU at any rate)."""
        if self.args.idle <= 0:
            return
        before = await asyncio.to_thread(self.meter.cpu)
        await asyncio.sleep(self.args.idle)
        after = await asyncio.to_thread(self.meter.cpu)
        self.idle_load = {kind: seconds / self.args.idle
                          for kind, seconds in cpu_between(before, after).items()}

    async def rest_sample(self, phase):
        """Reads the memory at rest, kept under `phase` and returned: the web process's garbage
        collected and given time to go. How high its memory reaches during a burst depends on
        when WebKit's collector runs, on a busy machine above all; what it keeps once collected
        does not."""
        loop = asyncio.get_running_loop()
        await self.inspector.command("Heap.gc")
        await asyncio.sleep(REST_SECONDS)
        self.rest[phase] = await asyncio.to_thread(self.meter.take, loop.time() - self.meter.t0,
                                                   self.sent, phase)
        return self.rest[phase]

    async def run_phases(self):
        loop = asyncio.get_running_loop()
        await self.measure_idle()
        self.meter.t0 = loop.time()
        tasks = [asyncio.create_task(self.sampler())]
        if self.args.verbose:
            tasks.append(asyncio.create_task(self.watcher()))
        if self.args.close_every:
            tasks.append(asyncio.create_task(self.closer()))
        try:
            for index, phase in enumerate(self.phases):
                self.phase_index = index
                before = await asyncio.to_thread(self.meter.cpu)
                start = loop.time()
                await self.send(phase)
                if phase.sent:
                    phase.catch_up = await self.catch_up(phase, loop.time())
                phase.cpu = cpu_between(before, await asyncio.to_thread(self.meter.cpu))
                phase.elapsed = loop.time() - start
                if not self.bare and index + 1 in (self.args.baseline_phase, len(self.phases)):
                    await self.rest_sample(index + 1)
                if self.args.verbose:
                    print(f"phase {index + 1} {self.describe(phase)}", flush=True)
            if not self.bare:
                try:
                    self.page_equal, _ = await wait_until_equal(
                        self.session, self.inspector, "the page after the last phase",
                        self.args.catch_up_timeout)
                except TestFailure as failure:
                    self.page_equal = str(failure)
                self.drawn = await self.inspector.evaluate(
                    DRAWN_ROWS.replace("SELECTOR", json.dumps("#alert-tbody")), 10)
            if self.args.settle > 0:
                await asyncio.sleep(self.args.settle)
            final = await asyncio.to_thread(self.meter.take, loop.time() - self.meter.t0,
                                            self.sent, len(self.phases))
            self.meter.samples.append(final)
        finally:
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
        self.feed_connections = self.origin.alert_connections
        self.feed_closes = self.origin.closes
        # Every envelope sent is a valid alert: one the application could not read is a fault of
        # the feed here or of the application's reader, and would go missing from the table.
        if not self.bare:
            self.unread = self.session.app_log().count(UNREAD_LINE)

    def describe(self, phase):
        if phase.catch_up is not None:
            shown = f"table current after {phase.catch_up:.2f} s"
        else:
            shown = f"table not current after {self.args.catch_up_timeout:g} s ({lag(phase)})"
        return (f"{phase.rate:g}/s x {phase.seconds:g} s: sent {phase.sent} in "
                f"{phase.send_seconds:.2f} s, skipped {phase.skipped}; {shown}; "
                f"CPU {phase.cpu_ms():.2f} ms/alert, all processes")

    async def stop(self):
        if self.inspector is not None:
            await self.inspector.close()
        if self.session is not None:
            self.session.kill_app()
        if self.origin is not None:
            await self.origin.stop()

    def result(self):
        return Result(self)


def lag(phase):
    """How far behind the table was at the last look, as text."""
    if phase.page_silent:
        return "page not answering"
    if phase.shown_seq is None:
        return "no live alert shown"
    return f"{phase.last_seq - phase.shown_seq} alerts behind"


def memory_windows(samples, key, minutes):
    """(start minute, lowest value) of each whole window of this many minutes of the samples; the
    lowest value of a window is the memory the process keeps, whatever garbage it held for a
    while."""
    span = 60.0 * minutes
    lowest = {}
    for s in samples:
        n = int(s.t // span)
        lowest[n] = min(lowest.get(n, getattr(s, key)), getattr(s, key))
    end = samples[-1].t if samples else 0.0
    return [(n * minutes, value) for n, value in sorted(lowest.items()) if (n + 1) * span <= end]


def slope_per_hour(windows, from_minute):
    """Least-squares slope of the windows' lowest values from from_minute on, bytes an hour;
    None with fewer than two windows there."""
    points = [(m / 60.0, v) for m, v in windows if m >= from_minute]
    if len(points) < 2:
        return None
    mean_t = statistics.fmean(t for t, _ in points)
    mean_v = statistics.fmean(v for _, v in points)
    return sum((t - mean_t) * (v - mean_v) for t, v in points) / \
        sum((t - mean_t) ** 2 for t, _ in points)


class Result:
    """The figures of one run, derived from its phases and samples."""

    def __init__(self, run):
        args = run.args
        self.label = run.label
        self.executable = run.executable
        self.bare = run.bare
        self.phases = run.phases
        self.samples = run.meter.samples
        self.args = args
        self.connections = run.feed_connections
        self.closes = run.feed_closes
        self.unread = run.unread
        self.idle_load = run.idle_load
        self.page_equal = run.page_equal
        self.drawn = run.drawn
        self.contexts = run.source.contexts
        self.sent = sum(p.sent for p in self.phases)
        self.skipped = sum(p.skipped for p in self.phases)
        samples = self.samples
        keys = ("app_pss", "app_uss", "web_pss", "web_uss")
        if args.baseline_phase:
            # The level is the highest the first phases needed; growth is what the later ones
            # needed beyond it for the same kind of load.
            before = [s for s in samples if s.phase <= args.baseline_phase]
            after = [s for s in samples if s.phase > args.baseline_phase]
            self.baseline = before[-1] if before and after else None
            self.level = {key: max(getattr(s, key) for s in before) for key in keys} \
                if self.baseline else {}
        else:
            self.baseline = next((s for s in samples if s.sent >= args.baseline_alerts), None)
            after = [s for s in samples if self.baseline is not None and s.t >= self.baseline.t]
            self.level = {key: getattr(self.baseline, key) for key in keys} \
                if self.baseline else {}
        self.peak = {key: max((getattr(s, key) for s in after), default=None) for key in keys}
        rest_at = (args.baseline_phase, len(self.phases))
        self.rest = [run.rest[n] for n in rest_at] \
            if args.baseline_phase and all(n in run.rest for n in rest_at) else None
        self.dirty_at = next((s for s in samples if s.t >= args.dirty_at), None)
        self.end = samples[-1] if samples else None
        self.windows = {key: memory_windows(samples, key, args.memory_window)
                        for key in SLOPE_KEYS}
        self.slopes = {key: slope_per_hour(w, args.slope_from) for key, w in self.windows.items()}

    def growth(self, key):
        """How far the figure key ("web_pss", ...) rose above its level at the baseline."""
        if self.baseline is None:
            return None
        return self.peak[key] - self.level[key]

    def rest_growth(self, key):
        """How far the figure key rose at rest, from after the baseline phase to after the last."""
        if self.rest is None:
            return None
        return getattr(self.rest[1], key) - getattr(self.rest[0], key)

    def dirty_growth(self):
        if self.dirty_at is None or self.dirty_at is self.end:
            return None
        return self.end.app_dirty - self.dirty_at.app_dirty

    def figures(self):
        """(label, value, digits) of the summary, in order: a number to print with that many
        digits (and to take the median of over runs), or a text (digits None)."""
        mb = lambda v: None if v is None else v / MIB  # noqa: E731
        idle = self.idle_load
        rows = [("alerts sent", self.sent, 0),
                ("news contexts among them, skipped, unread",
                 f"{self.contexts}, {self.skipped}, {self.unread}", None),
                ("alert feed connections (closed by us)",
                 f"{self.connections} ({self.closes})", None),
                ("idle CPU, all processes, %",
                 None if idle is None else 100 * sum(idle.values()), 1),
                ("  of it UI process, %", None if idle is None else 100 * idle["ui"], 1),
                ("  of it web processes, %", None if idle is None else 100 * idle["web"], 1),
                ("  of it network and other, %",
                 None if idle is None else 100 * (idle["network"] + idle["other"]), 1)]
        for n, p in enumerate(self.phases, 1):
            name = f"phase {n} ({p.rate:g}/s x {p.seconds:g} s)"
            rows.append((f"{name} paced, /s", p.paced_rate, 0))
            rows.append((f"{name} catch-up, s", p.catch_up if p.catch_up is not None else
                         f">{self.args.catch_up_timeout:g} s, {lag(p)}", 2))
            # Without catch-up the page had not done all the phase's work: no per-alert figure.
            behind = p.catch_up is None
            for label, kinds, net in (("CPU/alert, all processes, ms", CPU_KINDS, False),
                                      ("same, net of idle, ms", CPU_KINDS, True),
                                      ("UI process CPU/alert, ms", ("ui",), False),
                                      ("web CPU/alert, ms", ("web",), False),
                                      ("network+other CPU/alert, ms", ("network", "other"),
                                       False)):
                value = p.cpu_ms(kinds, idle if net else None) if idle or not net else None
                rows.append((f"{name} {label}", "behind" if behind and value is not None
                             else value, 2))
        rows.append(("page equal to the native side, s",
                     "(bare window)" if self.bare else self.page_equal
                     if isinstance(self.page_equal, float) else "no", 2))
        rows.append(("rows (alerts) in the table's document at the end",
                     f"{self.drawn[0]} ({self.drawn[1]})" if self.drawn else "n/a", None))
        after = f"max to phase {self.args.baseline_phase}" if self.args.baseline_phase else \
            f"after {self.args.baseline_alerts} alerts"
        for key in ("app_pss", "web_pss", "app_uss", "web_uss"):
            name = key.replace("_", " ").replace("pss", "PSS").replace("uss", "USS")
            rows += [(f"{name} {after}, MB", mb(self.level.get(key)), 1),
                     (f"{name} max after, MB", mb(self.peak[key]), 1),
                     (f"{name} growth, MB", mb(self.growth(key)), 1)]
            if key.startswith("web_") and self.args.baseline_phase:
                rows += [(f"{name} at rest after phase {self.args.baseline_phase} / after the "
                          "last, MB", "n/a" if self.rest is None else
                          f"{mb(getattr(self.rest[0], key)):.1f} / "
                          f"{mb(getattr(self.rest[1], key)):.1f}", None),
                         (f"{name} growth at rest, MB", mb(self.rest_growth(key)), 1)]
        rows += [(f"app Private_Dirty at {self.args.dirty_at:g} s, MB",
                  mb(self.dirty_at and self.dirty_at.app_dirty), 1),
                 ("app Private_Dirty at end, MB", mb(self.end and self.end.app_dirty), 1)]
        for key, name in SLOPE_KEYS.items():
            rows.append((f"{name} slope of {self.args.memory_window:g}-min lows from minute "
                         f"{self.args.slope_from:g}, MB/h", mb(self.slopes[key]), 1))
        return rows

    def to_json(self):
        return {"label": self.label, "executable": self.executable, "bare": self.bare,
                "phases": [dict(dataclasses.asdict(p), paced_rate=p.paced_rate)
                           for p in self.phases],
                "samples": [dataclasses.asdict(s) for s in self.samples],
                "sent": self.sent, "contexts": self.contexts, "skipped": self.skipped,
                "unread": self.unread, "idle_load": self.idle_load,
                "page_equal": self.page_equal, "drawn": self.drawn,
                "baseline_t": self.baseline.t if self.baseline else None,
                "growth": {key: self.growth(key) for key in self.peak},
                "rest_growth": {key: self.rest_growth(key) for key in self.peak},
                "dirty_growth": self.dirty_growth(),
                "memory_windows": self.windows, "slopes": self.slopes}


def summary_cell(values, digits):
    """One window's cell: the figure of its runs, as the median with the spread when numbers."""
    if digits is not None and all(isinstance(v, (int, float)) or v is None for v in values):
        return spread(values, digits)
    texts = [v if isinstance(v, str) else "n/a" if v is None else f"{v:.{digits or 0}f}"
             for v in values]
    return texts[0] if len(set(texts)) == 1 else " / ".join(texts)


def print_summary(columns):
    """columns: (label, [Result of each run]); figures as the median with the lowest and highest
    run in brackets."""
    tables = [[r.figures() for r in results] for _, results in columns]
    labels = [label for label, _, _ in tables[0][0]]
    cells = []
    for i in range(len(labels)):
        digits = tables[0][0][i][2]
        cells.append([summary_cell([runs[i][1] for runs in table], digits) for table in tables])
    heads = [f"{label} ({len(results)} runs)" if len(results) > 1 else label
             for label, results in columns]
    width = max(len(label) for label in labels) + 2
    cell = max(len(text) for row in cells + [heads] for text in row) + 2
    print("\n" + " " * width + "".join(f"{h:>{cell}}" for h in heads))
    for label, row in zip(labels, cells):
        print(f"{label:<{width}}" + "".join(f"{text:>{cell}}" for text in row))


def print_memory_windows(columns, minutes):
    """The lowest PSS of the web processes and the application in each window, per run."""
    heads, series = [], []
    for label, results in columns:
        for n, result in enumerate(results, 1):
            run = f" {n}" if len(results) > 1 else ""
            heads.append(f"{label}{run} web/app")
            series.append({m: (result.windows["web_pss"][i][1],
                               result.windows["app_pss"][i][1])
                           for i, (m, _) in enumerate(result.windows["web_pss"])})
    starts = sorted({m for s in series for m in s})
    if not starts:
        print(f"\nno whole {minutes:g}-minute window of memory samples")
        return
    cell = max(len(h) for h in heads) + 2
    print(f"\nlowest PSS in each {minutes:g} minutes, MB (web processes / application)")
    print(f"{'from minute':<12}" + "".join(f"{h:>{cell}}" for h in heads))
    for m in starts:
        texts = [f"{s[m][0] / MIB:.1f} / {s[m][1] / MIB:.1f}" if m in s else "" for s in series]
        print(f"{m:<12g}" + "".join(f"{t:>{cell}}" for t in texts))


def check(result, reference, args):
    """The limits broken by result; an empty list when it holds them all."""
    failures = []
    if result.unread:
        failures.append(f"the application could not read {result.unread} alert envelopes")
    for n, p in enumerate(result.phases, 1):
        if p.sent == 0:
            failures.append(f"phase {n}: no alert was sent")
            continue
        if args.min_pacing is not None and p.paced_rate < args.min_pacing * p.rate:
            failures.append(f"phase {n}: the feed reached only {p.paced_rate:.0f}/s of "
                            f"{p.rate:g}/s (the application did not read fast enough)")
        if p.catch_up is None:
            failures.append(f"phase {n}: the table did not show the last alert within "
                            f"{args.catch_up_timeout:g} s ({lag(p)})")
        elif args.catch_up_limit is not None and p.catch_up > args.catch_up_limit:
            failures.append(f"phase {n}: the table showed the last alert after "
                            f"{p.catch_up:.2f} s, limit {args.catch_up_limit:g} s")
        if reference is not None and args.max_web_cpu_ratio is not None:
            ours = p.cpu_ms(("web",))
            theirs = reference.phases[n - 1].cpu_ms(("web",))
            if ours is not None and theirs and ours > args.max_web_cpu_ratio * theirs:
                failures.append(f"phase {n}: web CPU {ours:.2f} ms per alert, above "
                                f"{args.max_web_cpu_ratio:g} x the reference's {theirs:.2f} ms")
    for which in ("app", "web"):
        key = f"{which}_{args.memory}"
        # The web process's peaks follow its garbage collector's timing: with a baseline phase
        # its memory is compared at rest, collected, after the baseline phase and after the last.
        if which == "web" and result.rest is not None:
            growth = result.rest_growth(key)
            what = f"at rest from after phase {args.baseline_phase} to after the last phase"
        else:
            growth = result.growth(key)
            what = f"above its highest to phase {args.baseline_phase}" if args.baseline_phase \
                else f"above its level after {args.baseline_alerts} alerts"
        if growth is not None and growth > args.growth_mb * MIB:
            failures.append(f"{which} {args.memory.upper()} grew {growth / MIB:.1f} MB {what}, "
                            f"limit {args.growth_mb:g} MB")
    if not isinstance(result.page_equal, float):
        failures.append(result.page_equal or "the page was not compared with the native side")
    if result.baseline is None and args.require_baseline:
        failures.append("too few alerts or phases for the memory check's baseline "
                        f"({result.sent} alerts sent)")
    dirty = result.dirty_growth()
    if dirty is not None and dirty > args.dirty_growth_mb * MIB:
        failures.append(f"app Private_Dirty grew {dirty / MIB:.1f} MB after "
                        f"{args.dirty_at:g} s, limit {args.dirty_growth_mb:g} MB")
    return failures


def cpu_goals(app, bare):
    """With --bare: (line, missed) for each phase with a goal for CPU per alert (all processes,
    net of the idle load), with where the CPU goes when the goal is missed."""
    lines = []

    def net(results, n):
        # A run whose table was not current when the phase's wait ran out had not done all the
        # phase's work: it has no figure to compare.
        return [r.phases[n].cpu_ms(CPU_KINDS, r.idle_load) if r.phases[n].catch_up is not None
                else None for r in results]

    for n, p in enumerate(app[0].phases):
        goal = cpu_ratio_goal(p.rate)
        ours, theirs = net(app, n), net(bare, n)
        text, ratio = ratio_text(ours, theirs)
        name = f"phase {n + 1} ({p.rate:g}/s)"
        behind = sum(v is None for v in theirs)
        if behind:
            name += (f" (the bare window's table was behind at the end of {behind} of "
                     f"{len(theirs)} runs; only runs where both caught up compare)")
        if text == "n/a" and ours.count(None) < len(ours):
            lines.append((f"{name}: no pair of runs to compare", False))
            continue
        if goal is None:
            lines.append((f"{name}: CPU/alert net of idle {spread(ours, 2)} vs {spread(theirs, 2)}"
                          f" ms, ratio {text} (no goal at this rate)", False))
            continue
        missed = ratio is None or ratio > goal
        line = (f"{name}: CPU/alert net of idle {spread(ours, 2)} vs {spread(theirs, 2)} ms, "
                f"ratio {text}, goal <= {goal:.2f}: {'MISSED' if missed else 'met'}")
        if missed:
            parts = []
            for results in (app, bare):
                split = [spread([r.phases[n].cpu_ms(kinds) for r in results], 2)
                         for kinds in (("ui",), ("web",), ("network", "other"))]
                parts.append(" / ".join(split))
            line += (f"\n    where it goes, ms/alert (UI / web / network+other): "
                     f"{parts[0]} vs the bare window's {parts[1]}")
        lines.append((line, missed))
    return lines


async def soak(session, args, executable, label, bare_rows):
    run = SoakRun(args, executable, label, bare_rows)
    try:
        await run.start(session)
        await run.run_phases()
    except BaseException:
        if run.inspector is not None and run.inspector.console:
            print("--- page console\n" + "\n".join(run.inspector.console[-40:]),
                  file=sys.stderr)
        raise
    finally:
        await run.stop()
    return run.result()


def run_one(args, executable, label, bare_rows=None):
    """Runs the phases against one window in a fresh session; None after a failure."""
    print(f"== {label}: {executable}", flush=True)
    with GuiSession("quistral-soak-") as session:
        try:
            return asyncio.run(soak(session, args, executable, label, bare_rows))
        except Exception as failure:  # noqa: BLE001 - any failure gets the logs
            if not isinstance(failure, TestFailure):
                traceback.print_exc()
            session.report_failure(failure)
            return None


def parse_args(argv=None):
    parser = argparse.ArgumentParser(
        description=__doc__.splitlines()[0], epilog="\n".join(__doc__.splitlines()[1:]),
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("executable", help="the quistral-gui executable to measure")
    parser.add_argument("--phase", action="append", type=parse_phase, metavar="RATE:SECONDS",
                        help="alerts per second and seconds; repeat for phases in order "
                             "(default: 1000:60 then 10000:10)")
    parser.add_argument("--runs", type=int, default=1,
                        help="runs of each window, the order alternating from run to run (1)")
    parser.add_argument("--close-every", type=float, metavar="S",
                        help="the server closes the alert feed every S seconds")
    reference = parser.add_mutually_exclusive_group()
    reference.add_argument("--reference", metavar="EXE",
                           help="run the same phases against EXE too and print both summaries")
    reference.add_argument("--bare", action="store_true",
                           help="run the same phases against the bare window (tools/soak/"
                                "bare-window of the executable's build tree) too, holding as "
                                "many alerts in its table as the application's last run had in "
                                "its document, and print the goals")
    parser.add_argument("--bare-window", metavar="EXE",
                        help="with --bare: the bare window executable (default: tools/soak/"
                             "bare-window of the application's build tree)")
    parser.add_argument("--alerts-only", action="store_true",
                        help="send alerts alone, without the news contexts and pings among them")
    parser.add_argument("--max-alerts", type=int, default=5000, help="the list's cap (5000)")
    parser.add_argument("--baseline-alerts", type=int,
                        help="PSS growth counts from the sample after this many alerts "
                             "(default: the list's cap)")
    parser.add_argument("--baseline-phase", type=int, metavar="K",
                        help="instead, growth counts above the highest level of phases 1 to K: "
                             "what repeating the same load needs beyond the first time")
    parser.add_argument("--dirty-at", type=float, default=120.0, metavar="S",
                        help="Private_Dirty growth counts from this second (120)")
    parser.add_argument("--memory-window", type=float, default=5.0, metavar="MIN",
                        help="the lowest PSS is printed for each window of MIN minutes (5)")
    parser.add_argument("--slope-from", type=float, default=20.0, metavar="MIN",
                        help="the slope of those lows counts windows from this minute on (20)")
    parser.add_argument("--catch-up-timeout", type=float, default=60.0, metavar="S",
                        help="how long to wait for the table after a phase (60)")
    parser.add_argument("--idle", type=float, default=3.0, metavar="S",
                        help="seconds of CPU measured with no alert, before the phases, once the "
                             "page is quiet and the start's work has died down; 0 starts the "
                             "phases at once (3)")
    parser.add_argument("--settle", type=float, default=0.0, metavar="S",
                        help="seconds to go on sampling after the last phase (0)")
    parser.add_argument("--verbose", action="store_true",
                        help="print a line per second (adds one page query per second)")
    parser.add_argument("--json", metavar="PATH", help="write the figures and samples here")
    parser.add_argument("--asan-quarantine-mb", type=int, metavar="MB",
                        help="AddressSanitizer's quarantine for the application: freed memory "
                             "held back would otherwise read as growth")
    limits = parser.add_argument_group("limits for --check")
    limits.add_argument("--check", action="store_true", help="exit 1 when a limit is broken")
    limits.add_argument("--catch-up-limit", type=float, metavar="S",
                        help="a speed limit: the table must show each phase's last alert "
                             "within S seconds (none: it must only do so before "
                             "--catch-up-timeout)")
    limits.add_argument("--growth-mb", type=float, default=50.0, metavar="MB",
                        help="memory of either process above its level after the baseline (50)")
    limits.add_argument("--memory", choices=("pss", "uss"), default="pss",
                        help="the memory figure --growth-mb limits: PSS, or USS (private "
                             "memory, which other processes' shared libraries do not move)")
    limits.add_argument("--dirty-growth-mb", type=float, default=10.0, metavar="MB",
                        help="Private_Dirty at the end above its level at --dirty-at (10)")
    limits.add_argument("--max-web-cpu-ratio", type=float, metavar="R",
                        help="with --reference: web CPU per alert at most R x the reference's")
    limits.add_argument("--min-pacing", type=float, metavar="F",
                        help="a speed limit: each phase must reach F x its rate (none)")
    limits.add_argument("--require-baseline", action="store_true",
                        help="fail when fewer alerts than the baseline were sent")
    args = parser.parse_args(argv)
    args.phase = args.phase or [(1000.0, 60.0), (10000.0, 10.0)]
    if args.runs < 1:
        parser.error("--runs must be at least 1")
    if args.baseline_alerts is None:
        args.baseline_alerts = args.max_alerts
    if args.bare_window and not args.bare:
        parser.error("--bare-window goes with --bare")
    if args.bare:
        args.reference = args.bare_window or find_bare_window(args.executable)
        if not args.reference or not os.access(args.reference, os.X_OK):
            parser.error(f"no bare window at {args.reference}: build the bare-window target "
                         "or give --bare-window")
    return args


def main():
    args = parse_args()
    measured = (args.executable, "measured")
    reference = (args.reference, "bare window" if args.bare else "reference")
    results = {"measured": [], reference[1]: []}
    drawn_alerts = None
    for run in range(args.runs):
        # The first run starts with the application, so that the bare window has its count.
        order = [measured] + ([reference] if args.reference else [])
        for executable, label in order if run % 2 == 0 else order[::-1]:
            bare_rows = None
            if args.bare and label == reference[1]:
                bare_rows = drawn_alerts or 12
            result = run_one(args, executable, label, bare_rows)
            if result is None:
                return 1
            results[label].append(result)
            if label == "measured" and result.drawn:
                drawn_alerts = result.drawn[1]
    columns = [(label, rs) for label, rs in results.items() if rs][::-1]
    print_summary(columns)
    print_memory_windows(columns, args.memory_window)
    goals = cpu_goals(results["measured"], results[reference[1]]) if args.bare else []
    if goals:
        print("\ngoals against the bare window (ratios of medians; per pair of runs in brackets)")
        for line, _ in goals:
            print(line)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as out:
            json.dump({label: [r.to_json() for r in rs] for label, rs in columns}, out,
                      indent=1)
    if not args.check:
        return 0
    failures = []
    for n, result in enumerate(results["measured"]):
        paired = results[reference[1]][n] if args.reference and not args.bare else None
        where = f"run {n + 1}: " if args.runs > 1 else ""
        failures += [where + f for f in check(result, paired, args)]
    failures += [line.split("\n")[0] for line, missed in goals if missed]
    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    if not failures:
        print("ok: every limit held")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
