#!/usr/bin/python3
"""Socket-to-screen benchmark: quistral-gui beside a bare WebKitGTK window fed the same alerts.

A benchmark, not a test: it prints figures and never fails on them unless --check is given.

Each run starts both windows one after the other (the order alternates from run to run, so a
machine whose load drifts favours neither), each on its own private Xvfb display and launched the
same way, and feeds each the same alerts from a loopback aiohttp origin (the alert feed of
alert_soak.py, no history): first 5,000 alerts at 1,000/s to fill the table, then the phases, by
default 1/s for 60 s, 10/s for 30 s, 100/s for 10 s and a 1,000/s burst for 3 s. The feed carries
the demo market's mix: one alert in eight comes after a news context of its symbol (four in five
of them with breaking news), one message in forty is a ping; rates count alerts, and
--alerts-only sends alerts alone.

The reference window is bare-window (bare_window.cpp, built with the project: no interpreter in
its launch or its memory): a WebKitGTK window set up like the application's (size, developer
extras, the application's hardware-acceleration rule) whose page reads the feed over its own
WebSocket, parses each envelope and puts the alert's rows on top of a plain table, placed and
sized like the application's table. A news context with breaking news it handles as a plain page
would: the alerts of its symbol in its list take the headline, those in the table get their news
row in place (its text replaced, or the row added), later alerts of the symbol take it too, and
the articles go on top of a plain list of at most 200 where the application's news pane is. Its
table keeps as many alerts as the application's table has in its document once full, counted in
the application's last run (the first run starts with it), since each row in the document costs
every insertion its layout. With --bare-flash the bare window's
new rows flash as the application's do (bare-window --flash): its web CPU then includes what the
flash costs WebKit, which shows how much of the application's own figure is the flash's. Every
new row flashes there, also in a stream, where the application holds the highlight without fading
instead; the goals (--check) are against the plain bare window.

What is measured, the same way in both windows:
- latency of each alert: from the moment the server writes it to the feed socket (its write time,
  kept beside its number; every alert's details read "Soak alert N") to the end of the first frame
  that shows its row or the row of a later alert (a windowed table leaves rows out of the document
  that a plain one puts below the view). A script in the page watches the table body with a
  MutationObserver; for the rows that came it asks for an animation frame and, from inside that
  callback, posts a message, which the page handles once the frame has been laid out and painted:
  that moment is the row's. The application gets the script through WebKitGTK's remote inspector
  as soon as its page has the table (a script placed after the first row is reported); the bare
  window runs it as a user script once its document is parsed, before its feed connects. Both
  read the system clock (Date.now() there, time.time() here). Its part until the row entered the
  table is given beside it: the observer's callback ends the task that took the alert in and
  drew it, so that part is delivery and the page's script, the rest the frame's layout and paint.
- CPU per alert: CPU time of all the window's processes (its own, its web processes, its network
  process and anything else below it) from a phase's start until 1.5 s after its last alert was
  shown (so that a highlight still fading is counted), divided by the alerts; beside it the same
  net of the idle load of all those processes, measured before the phases and shown, and the
  split by process. Only the sum compares the two windows: the application reads the feed in its
  own process, the bare page in WebKit's.
- the page's script per batch (the application only): from the moment the bridge is handed a
  batch of events to the end of the drawing it brought, which the observer's callback closes.
- launch to first row: from the start of the process to the end of the first frame showing an
  alert. The server feeds the window as soon as its feed connects.
- PSS of all processes: the window's process and its descendants (web and network processes),
  once the table is full and quiet and after the last phase.
- frames with new rows per second: how many frames brought a phase's rows, so how many alerts
  each frame took on.

The summary gives, for each figure, the median over the runs with the spread (lowest to highest
run), for latencies also the percentile over all runs' alerts together, beside the bare window's,
and the ratios of the application's figures to the bare window's, with the spread of the ratios
of the pairs of runs. Then the goals, each met or MISSED (with, for a missed one, where the time
goes: the part until the row is in the table and the frame's part, or the CPU by process); --check
exits 1 when one is missed: p99 socket to frame at most 1.25 x the bare window's in every phase,
CPU per alert of all processes net of idle at most 1.5 x at 1/s and 1.0 x at 100/s and faster,
launch to first row at most 1.2 x and PSS of all processes after the phases at most 1.3 x.

It needs what scripts/install-deps installs and starts its own Xvfb; a run of the default phases
takes about five minutes a run on an idle machine.

examples:
  socket_to_screen.py build/dev/tools/quistral-gui/native/src/app/quistral-gui
  socket_to_screen.py APP --runs 5 --json figures.json --check
  socket_to_screen.py APP --runs 1 --phase 1:20 --phase 100:5 --verbose
  socket_to_screen.py APP --runs 5 --phase 1:60 --bare-flash
"""

import argparse
import asyncio
import dataclasses
import json
import math
import os
import statistics
import subprocess
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from aiohttp import web  # noqa: E402

from alert_soak import (CPU_KINDS, DETAILS_PREFIX, DRAWN_ROWS, LATENCY_RATIO_GOAL,  # noqa: E402
                        LAUNCH_RATIO_GOAL, QUIET, SETTLE_TRIES, SETTLED_LOAD, AlertSource,
                        CpuMeter, LoopbackOrigin, cpu_between, cpu_ratio_goal, find_bare_window,
                        free_port, ratio_text, spread)
from gui_harness import DIE_WITH_TEST, GuiSession, TestFailure  # noqa: E402
from page_vs_native import descendants, read_rollup  # noqa: E402
from webkit_inspector import Inspector, InspectorError, _page_sockets  # noqa: E402

MIB = 1024 * 1024
FILL_RATE = 1000.0
TICK = 0.005
START_TIMEOUT = 180
CATCH_UP_TIMEOUT = 60.0
# After a phase: time for the last highlight to fade before its CPU time is read.
TAIL = 1.5
DEFAULT_PHASES = [(1.0, 60.0), (10.0, 30.0), (100.0, 10.0), (1000.0, 3.0)]
# The goals (alert_soak.py holds those shared with it), and PSS of all processes after the phases
# at most this many times the bare window's.
PSS_RATIO_GOAL = 1.3
# The split of CPU by process printed for each window: (name, kinds).
CPU_SPLIT = (("UI process", ("ui",)), ("web processes", ("web",)),
             ("network and other", ("network", "other")))

# Placed in the page (with the table body's selector for SELECTOR): records, for each alert number
# whose row enters the table body, when it entered and the end of the frame that first shows it,
# as [number, entered, shown]. The entry is the observer's callback, which ends the task that took
# the alert in and drew its row.
# The time is Date.now(): the system's clock, which time.time() here reads too. Answers "waiting"
# until the page has its table, then "watching", or "late" when alert rows were there before it
# (the first row then counts from the end of the next frame, an upper bound).
RECORDER = r"""((selector) => {
  if (window.__s2s) return window.__s2s.state;
  const tbody = document.querySelector(selector);
  if (!tbody) return 'waiting';
  const prefix = /^PREFIX(\d+)/;
  const seqOf = (tr) => {
    const cell = tr.querySelector('td.details');
    const match = cell ? prefix.exec(cell.textContent) : null;
    return match ? Number(match[1]) : null;
  };
  const rec = { state: 'watching', shown: [], last: 0, pending: [], asked: false, batches: [],
    batchStart: null };
  // The page's script per batch of events (the application only): from the moment the batch's
  // answer is handed to the page's bridge to the end of the task's drawing, which the observer
  // below closes when the batch changed the table.
  const ipc = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
  if (ipc) {
    const post = ipc.postMessage.bind(ipc);
    ipc.postMessage = (message) => {
      const reply = post(message);
      if (!message || message.command !== '@events') return reply;
      return reply.then((value) => {
        rec.batchStart = performance.now();
        return value;
      });
    };
  }
  const seen = new Set();
  const channel = new MessageChannel();
  channel.port1.onmessage = () => {
    const t = Date.now();
    for (const [seq, entered] of rec.pending) {
      rec.shown.push([seq, entered, t]);
      rec.last = Math.max(rec.last, seq);
    }
    rec.pending = [];
  };
  const frame = () => {
    rec.asked = false;
    channel.port2.postMessage(null);
  };
  const take = (tr, entered) => {
    const seq = seqOf(tr);
    if (seq === null || seen.has(seq)) return;
    seen.add(seq);
    rec.pending.push([seq, entered]);
  };
  for (const tr of tbody.rows) take(tr, Date.now());
  if (rec.pending.length > 0) rec.state = 'late';
  new MutationObserver((records) => {
    const entered = Date.now();
    if (rec.batchStart !== null) {
      rec.batches.push([entered, performance.now() - rec.batchStart]);
      rec.batchStart = null;
    }
    for (const record of records) {
      for (const node of record.addedNodes) if (node.nodeName === 'TR') take(node, entered);
    }
    if (rec.pending.length > 0 && !rec.asked) {
      rec.asked = true;
      requestAnimationFrame(frame);
    }
  }).observe(tbody, { childList: true });
  if (rec.pending.length > 0) {
    rec.asked = true;
    requestAnimationFrame(frame);
  }
  window.__s2s = rec;
  return rec.state;
})(SELECTOR)""".replace("PREFIX", DETAILS_PREFIX.replace(" ", "\\x20"))

TAKE_SHOWN = "window.__s2s ? window.__s2s.shown.splice(0) : []"
TAKE_BATCHES = "window.__s2s ? window.__s2s.batches.splice(0) : []"
LAST_SHOWN = "window.__s2s ? window.__s2s.last : 0"


class StampedOrigin(LoopbackOrigin):
    """The loopback origin of alert_soak.py with no alert history, so that every row the table
    shows is a live alert."""

    async def _history(self, request):
        return web.json_response([])


def percentile(values, q):
    """The q-th percentile (0-100) by the nearest rank; None for no values."""
    if not values:
        return None
    ordered = sorted(values)
    return ordered[max(1, math.ceil(len(ordered) * q / 100)) - 1]


@dataclasses.dataclass
class PhaseResult:
    rate: float
    seconds: float
    sent: int = 0
    latencies: list = dataclasses.field(default_factory=list)
    # The part of each latency until the row entered the table (the rest is the frame's).
    to_table: list = dataclasses.field(default_factory=list)
    # Alerts whose row never showed in time (also not by a later alert's).
    missing: int = 0
    # Frames that showed rows of the phase's alerts.
    frames: int = 0
    # CPU seconds of the window's processes by kind (CPU_KINDS) over `elapsed` seconds.
    cpu: dict = dataclasses.field(default_factory=lambda: dict.fromkeys(CPU_KINDS, 0.0))
    elapsed: float = 0.0
    # The page's script per batch of events, ms (the application only).
    script_ms: list = dataclasses.field(default_factory=list)

    def cpu_ms(self, kinds=CPU_KINDS, idle=None):
        """CPU per alert of these kinds of process, ms; net of the idle load when given."""
        if not self.sent:
            return None
        seconds = sum(self.cpu[kind] for kind in kinds)
        if idle is not None:
            seconds -= sum(idle[kind] for kind in kinds) * self.elapsed
        return 1000.0 * seconds / self.sent


@dataclasses.dataclass
class WindowResult:
    label: str
    launch_ms: float | None = None
    launch_late: bool = False
    # CPU load of each kind of process (CPU_KINDS) with no alert coming, in cores.
    idle_load: dict = dataclasses.field(default_factory=lambda: dict.fromkeys(CPU_KINDS, 0.0))
    # The table's rows in the document once full, and the alerts they are.
    drawn_rows: int = 0
    drawn_alerts: int = 0
    # PSS of the window's process and all its descendants (web, network), bytes: once the table
    # is full and quiet, and after the last phase.
    pss_full: int = 0
    pss_end: int = 0
    phases: list = dataclasses.field(default_factory=list)


class WindowRun:
    """One window (the application or the bare one) from its launch to the last phase."""

    def __init__(self, args, window):
        self.args = args
        self.window = window
        self.label = window.label
        self.source = AlertSource(contexts=not args.alerts_only)
        self.sent_at = {}
        self.shown_at = {}
        self.entered_at = {}
        self.session = None
        self.origin = None
        self.inspector = None
        self.cpu_meter = None
        self.result = WindowResult(window.label)

    def log(self, text):
        if self.args.verbose:
            print(f"  [{self.label}] {text}", flush=True)

    async def run(self, session):
        self.session = session
        self.origin = StampedOrigin()
        await self.origin.start()
        try:
            await self.launch()
            await self.fill()
            await self.wait_quiet()
            self.result.drawn_rows, self.result.drawn_alerts = await self.evaluate(
                DRAWN_ROWS.replace("SELECTOR", json.dumps(self.window.selector)))
            self.log(f"{self.result.drawn_rows} rows of {self.result.drawn_alerts} alerts drawn")
            self.result.pss_full = await asyncio.to_thread(self.pss)
            await self.measure_idle()
            for rate, seconds in self.args.phase:
                self.result.phases.append(await self.phase(rate, seconds))
            self.result.pss_end = await asyncio.to_thread(self.pss)
        finally:
            if self.inspector is not None:
                await self.inspector.close()
            session.kill_app()
            await self.origin.stop()
        return self.result

    def start_process(self, extra_env):
        """Starts the window as GuiSession.start_app starts the application, with arguments."""
        env = dict(self.session.env)
        env.update(extra_env)
        recorder = os.path.join(self.session.tmp, "recorder.js")
        with open(recorder, "w", encoding="utf-8") as f:
            f.write(self.recorder())
        with open(self.session.stdout_path, "wb") as out, \
                open(self.session.stderr_path, "wb") as err:
            self.session.app = subprocess.Popen(
                DIE_WITH_TEST + self.window.command(self.origin.port, recorder), env=env,
                stdout=out, stderr=err, start_new_session=True)

    def recorder(self):
        return RECORDER.replace("SELECTOR", json.dumps(self.window.selector))

    async def evaluate(self, expression, timeout=10):
        return await self.inspector.evaluate(expression, timeout)

    async def launch(self):
        if self.window.settings is not None:
            os.makedirs(self.session.config_dir)
            with open(os.path.join(self.session.config_dir, "settings.json"), "w",
                      encoding="utf-8") as f:
                json.dump(dict(self.window.settings,
                               api_url=f"http://127.0.0.1:{self.origin.port}"), f)
        port = free_port()
        loop = asyncio.get_running_loop()
        launched = time.time()
        self.start_process({"WEBKIT_INSPECTOR_HTTP_SERVER": f"127.0.0.1:{port}"})
        self.cpu_meter = CpuMeter(self.session.app.pid)
        feeder = asyncio.create_task(self.feed_when_connected())
        try:
            deadline = loop.time() + START_TIMEOUT
            while not await asyncio.to_thread(_page_sockets, port):
                self.check_alive(deadline, "its page was listed")
                await asyncio.sleep(0.01)
            self.inspector = Inspector(port)
            await self.inspector.connect(START_TIMEOUT)
            while True:
                try:
                    state = await self.evaluate(self.recorder(), 5)
                except InspectorError:
                    state = "waiting"
                if state in ("watching", "late"):
                    break
                self.check_alive(deadline, "its table was there")
                await asyncio.sleep(0.01)
            self.result.launch_late = state == "late"
            while True:
                shown = await self.take_shown()
                if shown:
                    first = min(t for _, t in shown)
                    self.result.launch_ms = 1000.0 * (first - launched)
                    break
                self.check_alive(deadline, "it showed a row")
                await asyncio.sleep(0.02)
            late = " (recorder placed late: an upper bound)" if self.result.launch_late else ""
            self.log(f"first row {self.result.launch_ms:.0f} ms after launch{late}")
            await feeder
        except BaseException:
            feeder.cancel()
            raise

    def check_alive(self, deadline, what):
        app = self.session.app
        if app.poll() is not None:
            raise TestFailure(f"{self.label} ended (status {app.returncode}) before {what}")
        if asyncio.get_running_loop().time() > deadline:
            raise TestFailure(f"{self.label}: timed out waiting until {what}")

    async def take_shown(self):
        """Rows shown since the last call, as (alert number, our time in seconds)."""
        shown = []
        for seq, entered, t in await self.evaluate(TAKE_SHOWN):
            self.entered_at.setdefault(int(seq), entered / 1000.0)
            self.shown_at.setdefault(int(seq), t / 1000.0)
            shown.append((int(seq), t / 1000.0))
        return shown

    async def feed_when_connected(self):
        await asyncio.wait_for(self.origin.alert_up.wait(), START_TIMEOUT)
        self.log("feed connected: filling the table")
        await self.send(FILL_RATE, self.args.max_alerts / FILL_RATE)

    async def send(self, rate, seconds):
        """Sends rate x seconds alerts on schedule from now, stamping each as it is written; returns
        the numbers of the first and last alert sent."""
        loop = asyncio.get_running_loop()
        start = loop.time()
        total = int(round(rate * seconds))
        first = self.source.seq + 1
        done = 0
        while done < total:
            due = min(total, int((loop.time() - start) * rate) + 1)
            ws = self.origin.feed()
            if ws is None:
                raise TestFailure(f"{self.label}: the alert feed closed")
            while done < due:
                texts = self.source.next()
                for text in texts[:-1]:
                    await ws.send_str(text)
                # The alert itself, last, is the one timed.
                self.sent_at[self.source.seq] = time.time()
                await ws.send_str(texts[-1])
                done += 1
            if done < total:
                await asyncio.sleep(max(0.0, min(TICK, start + done / rate - loop.time())))
        return first, self.source.seq

    async def wait_shown(self, last):
        """Waits until the row of alert `last` (or a later one) was shown."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + CATCH_UP_TIMEOUT
        while await self.evaluate(LAST_SHOWN, CATCH_UP_TIMEOUT) < last:
            self.check_alive(deadline, f"alert {last} was shown")
            await asyncio.sleep(0.05)
        await self.take_shown()

    async def fill(self):
        await self.wait_shown(self.args.max_alerts)
        self.log("table full")

    async def wait_quiet(self):
        loop = asyncio.get_running_loop()
        deadline = loop.time() + START_TIMEOUT
        while not await self.evaluate(QUIET):
            self.check_alive(deadline, "its page was quiet")
            await asyncio.sleep(0.2)
        # The work the fill left behind (collecting garbage among it) dies down.
        for _ in range(SETTLE_TRIES):
            before = await asyncio.to_thread(self.cpu)
            await asyncio.sleep(1.0)
            if sum(cpu_between(before, await asyncio.to_thread(self.cpu)).values()) < \
                    SETTLED_LOAD:
                break

    def cpu(self):
        """{kind: CPU seconds so far} of all the window's processes."""
        return self.cpu_meter.read()

    def pss(self):
        root = self.session.app.pid
        return sum((read_rollup(pid) or {}).get("Pss", 0)
                   for pid in [root] + [pid for pid, _ in descendants(root)])

    async def measure_idle(self):
        before = await asyncio.to_thread(self.cpu)
        await asyncio.sleep(self.args.idle)
        after = await asyncio.to_thread(self.cpu)
        self.result.idle_load = {kind: seconds / self.args.idle
                                 for kind, seconds in cpu_between(before, after).items()}
        self.log("idle load " + ", ".join(f"{kind} {100 * load:.1f}%"
                                          for kind, load in self.result.idle_load.items()))

    async def phase(self, rate, seconds):
        loop = asyncio.get_running_loop()
        result = PhaseResult(rate, seconds)
        await self.evaluate(TAKE_BATCHES)
        cpu_before = await asyncio.to_thread(self.cpu)
        start = loop.time()
        first, last = await self.send(rate, seconds)
        result.sent = last - first + 1
        await self.wait_shown(last)
        await asyncio.sleep(TAIL)
        result.cpu = cpu_between(cpu_before, await asyncio.to_thread(self.cpu))
        result.elapsed = loop.time() - start
        await self.take_shown()
        result.script_ms = [ms for _, ms in await self.evaluate(TAKE_BATCHES)]
        result.frames = len({self.shown_at[seq] for seq in range(first, last + 1)
                             if seq in self.shown_at})
        # An alert counts as shown in the first frame that shows it or any later alert, and as in
        # the table once its row or a later alert's entered it.
        earliest = entered = None
        for seq in range(self.source.seq, first - 1, -1):
            t = self.shown_at.get(seq)
            if t is not None and (earliest is None or t < earliest):
                earliest = t
            t = self.entered_at.get(seq)
            if t is not None and (entered is None or t < entered):
                entered = t
            if seq > last:
                continue
            if earliest is None:
                result.missing += 1
            else:
                result.latencies.append(1000.0 * (earliest - self.sent_at[seq]))
                result.to_table.append(1000.0 * (entered - self.sent_at[seq]))
        idle = self.result.idle_load
        script = ""
        if result.script_ms:
            script = (f", script per batch p50 {percentile(result.script_ms, 50):.2f} "
                      f"p99 {percentile(result.script_ms, 99):.2f} ms")
        self.log(f"{rate:g}/s x {seconds:g} s: p50 {percentile(result.latencies, 50):.1f} ms "
                 f"({percentile(result.to_table, 50):.1f} to the table), "
                 f"p99 {percentile(result.latencies, 99):.1f} ms, CPU {result.cpu_ms():.2f} "
                 f"ms/alert ({result.cpu_ms(CPU_KINDS, idle):.2f} net of idle; UI "
                 f"{result.cpu_ms(('ui',)):.2f}, web {result.cpu_ms(('web',)):.2f}, network+other "
                 f"{result.cpu_ms(('network', 'other')):.2f}){script}")
        return result


@dataclasses.dataclass
class Window:
    label: str
    # The command line, given the origin's port and the path of the recorder script (for a
    # window that runs it itself).
    command: object
    # The table body the recorder watches.
    selector: str
    # settings.json for the application; None for the bare window.
    settings: dict | None = None


def app_window(args):
    settings = {"min_tier": "C", "max_alerts": args.max_alerts, "audio_alerts": False,
                "startup_alerts_limit": 3, "startup_news_limit": 5}
    return Window("quistral-gui", lambda port, recorder: [args.executable], "#alert-tbody",
                  settings)


def bare_window(args, drawn):
    """The bare window; its table keeps as many alerts as the application's last run drew
    (drawn["alerts"]), since each row in the document costs every insertion its layout."""
    flash = ["--flash"] if args.bare_flash else []
    return Window("bare window, flashing" if args.bare_flash else "bare window",
                  lambda port, recorder: [args.bare_window, f"ws://127.0.0.1:{port}/api/ws/alerts",
                                          "--max-alerts", str(args.max_alerts),
                                          "--rows", str(drawn["alerts"]),
                                          "--user-script", recorder] + flash,
                  "#rows")


def run_window(args, window):
    with GuiSession("quistral-s2s-") as session:
        try:
            return asyncio.run(WindowRun(args, window).run(session))
        except Exception as failure:  # noqa: BLE001 - any failure gets the logs
            if not isinstance(failure, TestFailure):
                traceback.print_exc()
            session.report_failure(failure)
            return None


def pooled(results, n, q, field="latencies"):
    """The q-th percentile of phase n's latencies (or their parts until the table) over all runs'
    alerts."""
    return percentile([x for r in results for x in getattr(r.phases[n], field)], q)


def median_launch(results):
    return statistics.median(r.launch_ms for r in results)


def summary_rows(app, bare, args):
    """(figure, [application's text, bare window's text, ratio]) rows. A ratio is that of the
    medians (or of the percentiles over all runs' alerts) with, in brackets, the lowest and
    highest ratio of a pair of runs (the application's run n against the bare window's run n)."""
    both = (app, bare)

    def by_run(getter):
        return [[getter(r) for r in rs] for rs in both]

    def numbers(name, getter, digits, ratio=True):
        values = by_run(getter)
        return (name, [spread(v, digits) for v in values]
                + [ratio_text(*values)[0] if ratio else ""])

    rows = [numbers("launch to first row, ms", lambda r: r.launch_ms, 0),
            ("rows (alerts) drawn in the table, full",
             [spread([r.drawn_rows for r in rs], 0) + " (" + spread([r.drawn_alerts for r in rs], 0)
              + ")" for rs in both] + [""]),
            numbers("PSS of all processes, full table, MiB", lambda r: r.pss_full / MIB, 1),
            numbers("PSS of all processes, after the phases, MiB", lambda r: r.pss_end / MIB, 1),
            numbers("idle load, all processes, % of a core",
                    lambda r: 100 * sum(r.idle_load.values()), 1, False)]
    for split, kinds in CPU_SPLIT:
        rows.append(numbers(f"  of it {split}",
                            lambda r, k=kinds: 100 * sum(r.idle_load[x] for x in k), 1, False))
    for n, (rate, seconds) in enumerate(args.phase):
        name = f"{rate:g}/s x {seconds:g} s"
        for q in (50, 99):
            rows.append(numbers(f"{name} p{q}, ms (runs)",
                                lambda r, q=q: percentile(r.phases[n].latencies, q), 1))
            ours, theirs = pooled(app, n, q), pooled(bare, n, q)
            rows.append((f"{name} p{q}, ms (all alerts)",
                         [f"{v:.1f}" if v is not None else "n/a" for v in (ours, theirs)]
                         + [latency_ratio(app, bare, n, q)[0]]))
        parts = [[pooled(rs, n, q, "to_table") for q in (50, 99)] for rs in both]
        rows.append((f"{name} p50 / p99 of it until in the table, ms",
                     ["n/a" if None in p else f"{p[0]:.1f} / {p[1]:.1f}" for p in parts] + [""]))
        rows.append(numbers(f"{name} CPU/alert, all processes, ms",
                            lambda r: r.phases[n].cpu_ms(), 2))
        rows.append(numbers(f"{name} same, net of idle, ms",
                            lambda r: r.phases[n].cpu_ms(CPU_KINDS, r.idle_load), 2))
        for split, kinds in CPU_SPLIT:
            rows.append(numbers(f"{name}   of it {split}, ms",
                                lambda r, k=kinds: r.phases[n].cpu_ms(k), 2, False))
        scripts = [pooled(app, n, q, "script_ms") for q in (50, 99)]
        if None not in scripts:
            rows.append((f"{name} page script per batch p50 / p99, ms",
                         [f"{scripts[0]:.2f} / {scripts[1]:.2f}", "", ""]))
        rows.append(numbers(f"{name} frames with new rows /s",
                            lambda r: r.phases[n].frames / r.phases[n].seconds, 1, False))
        missing = [sum(r.phases[n].missing for r in rs) for rs in both]
        if any(missing):
            rows.append((f"{name} alerts never shown", [str(m) for m in missing] + [""]))
    late = [sum(r.launch_late for r in rs) for rs in both]
    if any(late):
        rows.append(("first row counted late (runs)", [str(n) for n in late] + [""]))
    return rows


def latency_ratio(app, bare, n, q):
    """The ratio of phase n's q-th percentile over all runs' alerts, as text with the spread of
    the runs' own ratios, and as a number."""
    ours, theirs = pooled(app, n, q), pooled(bare, n, q)
    if not ours or not theirs:
        return "n/a", None
    ratios = [a / b for a, b in ((percentile(x.phases[n].latencies, q),
                                  percentile(y.phases[n].latencies, q)) for x, y in zip(app, bare))
              if a is not None and b]
    text = f"{ours / theirs:.2f}"
    if len(ratios) > 1:
        text += f" ({min(ratios):.2f}-{max(ratios):.2f})"
    return text, ours / theirs


def print_summary(app, bare, args):
    """Medians over the runs with their spread (lowest-highest run), percentiles over all runs'
    alerts, and the application's figure divided by the bare window's."""
    rows = summary_rows(app, bare, args)
    labels = [app[0].label, bare[0].label, "ratio"]
    width = max(len(name) for name, _ in rows) + 2
    cell = max(len(text) for _, texts in rows for text in texts + labels) + 2
    print(f"\n{len(app)} runs\n" + " " * width + "".join(f"{x:>{cell}}" for x in labels))
    for name, texts in rows:
        print(f"{name:<{width}}" + "".join(f"{t:>{cell}}" for t in texts))


def goals(app, bare, args):
    """(text, missed) for each goal; a missed goal's text goes on with where the time goes."""
    lines = []

    def verdict(ratio, goal):
        missed = ratio is None or ratio > goal
        return missed, f"goal <= {goal:.2f}: {'MISSED' if missed else 'met'}"

    for n, (rate, _) in enumerate(args.phase):
        text, ratio = latency_ratio(app, bare, n, 99)
        missed, said = verdict(ratio, LATENCY_RATIO_GOAL)
        line = (f"{rate:g}/s p99 socket to frame: {pooled(app, n, 99) or 0:.1f} vs "
                f"{pooled(bare, n, 99) or 0:.1f} ms, ratio {text}, {said}")
        if missed:
            parts = []
            for rs in (app, bare):
                # Each alert's time from entering the table to the end of the frame showing it.
                frame = [x - t for r in rs for x, t in zip(r.phases[n].latencies,
                                                           r.phases[n].to_table)]
                values = [pooled(rs, n, q, "to_table") for q in (50, 99)] + \
                    [percentile(frame, q) for q in (50, 99)]
                parts.append(" / ".join("n/a" if v is None else f"{v:.1f}" for v in values))
            line += ("\n    where it goes, p50 / p99 until the row is in the table, then p50 / "
                     f"p99 of the frame's part, ms: {parts[0]} vs the bare window's {parts[1]}")
        lines.append((line, missed))
        goal = cpu_ratio_goal(rate)
        if goal is None:
            continue
        ours = [r.phases[n].cpu_ms(CPU_KINDS, r.idle_load) for r in app]
        theirs = [r.phases[n].cpu_ms(CPU_KINDS, r.idle_load) for r in bare]
        text, ratio = ratio_text(ours, theirs)
        missed, said = verdict(ratio, goal)
        line = (f"{rate:g}/s CPU/alert, all processes net of idle: {spread(ours, 2)} vs "
                f"{spread(theirs, 2)} ms, ratio {text}, {said}")
        if missed:
            parts = [" / ".join(spread([r.phases[n].cpu_ms(kinds) for r in rs], 2)
                                for _, kinds in CPU_SPLIT) for rs in (app, bare)]
            line += ("\n    where it goes, ms/alert gross (UI / web / network+other): "
                     f"{parts[0]} vs the bare window's {parts[1]}")
        lines.append((line, missed))
    text, ratio = ratio_text([r.launch_ms for r in app], [r.launch_ms for r in bare])
    missed, said = verdict(ratio, LAUNCH_RATIO_GOAL)
    lines.append((f"launch to first row: {median_launch(app):.0f} vs {median_launch(bare):.0f} ms,"
                  f" ratio {text}, {said}", missed))
    text, ratio = ratio_text([r.pss_end for r in app], [r.pss_end for r in bare])
    missed, said = verdict(ratio, PSS_RATIO_GOAL)
    lines.append((f"PSS of all processes after the phases: ratio {text}, {said}", missed))
    return lines


def parse_phase(text):
    try:
        rate, seconds = (float(x) for x in text.split(":"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"phase {text!r}: expected RATE:SECONDS")
    if rate <= 0 or seconds <= 0:
        raise argparse.ArgumentTypeError(f"phase {text!r}: rate and seconds must be positive")
    return rate, seconds


def parse_args(argv=None):
    parser = argparse.ArgumentParser(
        description=__doc__.splitlines()[0], epilog="\n".join(__doc__.splitlines()[1:]),
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("executable", help="the quistral-gui executable to measure")
    parser.add_argument("--runs", type=int, default=5, help="runs of both windows (5)")
    parser.add_argument("--phase", action="append", type=parse_phase, metavar="RATE:SECONDS",
                        help="alerts per second and seconds; repeat for phases in order "
                             "(default: 1:60, 10:30, 100:10, 1000:3)")
    parser.add_argument("--max-alerts", type=int, default=5000,
                        help="the rows present: the table is filled to this many alerts (5000)")
    parser.add_argument("--idle", type=float, default=5.0, metavar="S",
                        help="seconds of web CPU measured with no alert coming (5)")
    parser.add_argument("--alerts-only", action="store_true",
                        help="send alerts alone, without the news contexts and pings among them")
    parser.add_argument("--bare-flash", action="store_true",
                        help="the bare window's new rows flash as the application's do")
    parser.add_argument("--bare-window", metavar="EXE",
                        help="the bare window executable (default: tools/soak/bare-window of the "
                             "application's build tree)")
    parser.add_argument("--json", metavar="PATH", help="write every run's figures here")
    parser.add_argument("--verbose", action="store_true", help="print each step")
    parser.add_argument("--check", action="store_true",
                        help="exit 1 when the application misses a target")
    args = parser.parse_args(argv)
    if args.check and args.bare_flash:
        parser.error("--check holds the application to the goals against the plain bare window: "
                     "leave out --bare-flash")
    args.phase = args.phase or DEFAULT_PHASES
    args.bare_window = args.bare_window or find_bare_window(args.executable)
    if not args.bare_window or not os.access(args.bare_window, os.X_OK):
        parser.error(f"no bare window at {args.bare_window}: build the bare-window target "
                     "or give --bare-window")
    return args


def main():
    args = parse_args()
    # The first run starts with the application, and its count of alerts in the document holds
    # for every run of the bare window: runs that differ only in the application's drawing
    # compare against one and the same reference.
    drawn = {"alerts": None}
    windows = (app_window(args), bare_window(args, drawn))
    results = ([], [])
    for run in range(args.runs):
        for index in ((0, 1) if run % 2 == 0 else (1, 0)):
            print(f"== run {run + 1}/{args.runs}: {windows[index].label}", flush=True)
            result = run_window(args, windows[index])
            if result is None:
                return 1
            results[index].append(result)
            if index == 0 and drawn["alerts"] is None:
                drawn["alerts"] = result.drawn_alerts
    app, bare = results
    print_summary(app, bare, args)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as out:
            json.dump({w.label: [dataclasses.asdict(r) for r in rs]
                       for w, rs in zip(windows, results)}, out, indent=1)
    lines = goals(app, bare, args)
    print("\ngoals against the bare window (ratios of medians or of percentiles over all runs' "
          "alerts; per pair of runs in brackets)")
    for line, _ in lines:
        print(line)
    if not args.check:
        return 0
    failures = [line.split("\n")[0] for line, missed in lines if missed]
    for failure in failures:
        print("MISSED:", failure, file=sys.stderr)
    if not failures:
        print("ok: every goal met")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
