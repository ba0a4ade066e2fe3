#!/usr/bin/python3
"""The page holds what the native side holds when its answers and the feed's events cross.

The real quistral-gui executable runs on a private Xvfb display against the loopback origin of
gui_delivery_e2e_test.py (alert, news and pattern feeds over aiohttp, an empty history). The page
is driven and read through WebKitGTK's remote inspector.

Scenarios, each ending with the page equal to the native side (get_alerts and the connection
states: each alert once, in order, counters and badges right), checked once the page shows the
last alert sent, so that a row listed twice or missing fails at once:
1. The application starts while the alert feed sends 20 alerts a second, from the moment it
   connects until the page has started and a while after.
2. Clear is pressed twice while 500 alerts a second arrive.
3. The application starts again while 400 alerts a second arrive.
4. With max_alerts 500, 8,000 alerts arrive at 2,000 a second and the settings dialog raises
   max_alerts to 5,000 after 2.5 s of them: the page ends equal to the native list, which holds
   more than 500 rows.
5. With max_alerts 5000 and 1,500 alerts held, the page is reloaded while 200 alerts a second
   arrive: every alert stays, none twice. Then five reloads in a row over 300 alerts, and five
   while 200 alerts a second arrive: each new page starts whole (settings read, Pause wired, rows,
   counters and badges equal to the native side), and Clear works after them. Then max_alerts is
   lowered to 200 and the page reloaded at once: it lists the newest 200. Then 1,000 alerts of
   50 KB: a reload shows them all (an answer of about 50 MB).
6. The page stalls for 1.5 s while news contexts arrive at 1,000 a second over 10 symbols, each
   with one new article (and its symbol's two before, as a look-back window holds them), and an
   alert of one of the symbols arrives in the middle while the table is paused: the news pane
   ends with the 200 newest articles, newest first, as a page that kept up would, and the held
   alert carries the mark of the context that was latest for its symbol when it arrived.
7. News contexts arrive at 1,000 a second for --context-seconds seconds over 300 symbols while
   the page stalls for --context-stall seconds of them: the application's private memory growth
   is printed (checked against --growth-mb when the application is not built with
   AddressSanitizer).

usage: gui_order_e2e_test.py PATH_TO_QUISTRAL_GUI [--context-stall SECONDS]
                             [--context-seconds SECONDS] [--growth-mb MB]
"""

import argparse
import asyncio
import sys
import time

from gui_delivery_e2e_test import STALL, Origin, sanitized
from gui_harness import TestFailure, run_in_session
from page_vs_native import differences, memory, snapshot
from webkit_inspector import InspectorError, start_with_inspector

MIB = 1024 * 1024
START_TIMEOUT = 180
# Deadlines that only catch a hang, on a loaded two-core machine under AddressSanitizer.
CATCH_UP_TIMEOUT = 300
# How long the header's counters may take to follow the list once the last alert is shown.
FIGURES_TIMEOUT = 30

STARTED = "document.getElementById('startup-tip')?.style.display === 'flex'"
# The details of the page's newest alert, or null.
NEWEST = ("import('/store.js').then((m) => { window.__newest = m.state.alerts[0]?.details ?? null; });"
          " window.__newest ?? null")


# Opens the settings dialog, waits for the form to show the settings read, puts `cap` into
# Maximum Alerts and saves; window.__capSaved turns true once the dialog has closed.
SAVE_CAP = """(() => {
  window.__capSaved = false;
  (async () => {
    const tick = () => new Promise((resolve) => { requestAnimationFrame(() => resolve()); });
    document.getElementById('settings-btn').click();
    const field = document.getElementById('max-alerts');
    while (field.value !== String(%d)) await tick();
    field.value = String(%d);
    document.getElementById('settings-form').requestSubmit();
    const modal = document.getElementById('settings-modal');
    while (!modal.classList.contains('hidden')) await tick();
    window.__capSaved = true;
  })();
  return true;
})()"""

# The ids of the news pane's items, top first, and the held alert's news mark.
PANE = "[...document.querySelectorAll('#news-list .news-item')].map((n) => n.dataset.articleId)"


class Stream:
    """Alerts at a steady rate from the moment the alert feed is up until stopped; `sent` counts
    them."""

    def __init__(self, origin, rate):
        self.origin = origin
        self.rate = rate
        self.sent = 0
        self.started = asyncio.Event()
        self._stop = asyncio.Event()
        self._task = asyncio.create_task(self._run())

    async def _run(self):
        await self.origin.up["alerts"].wait()
        self.started.set()
        loop = asyncio.get_running_loop()
        start = loop.time()
        while not self._stop.is_set():
            due = int((loop.time() - start) * self.rate) + 1
            for _ in range(due - self.sent):
                await self.origin.alert()
            self.sent = max(self.sent, due)
            await asyncio.sleep(0.005)

    async def run_for(self, alerts):
        """Waits until `alerts` more have been sent."""
        target = self.sent + alerts
        while self.sent < target:
            if self._task.done():
                self._task.result()
                raise TestFailure("the alert stream ended early")
            await asyncio.sleep(0.01)

    async def stop(self):
        self._stop.set()
        await self._task


class App:
    """One run of the application with its inspector."""

    def __init__(self, session, executable):
        self.session = session
        self.executable = executable
        self.inspector = None

    async def start(self, origin):
        _, self.inspector = await start_with_inspector(self.session, self.executable,
                                                       START_TIMEOUT)
        await self.until("the page and the three feeds", lambda: self._up(origin))

    async def _up(self, origin):
        return all(e.is_set() for e in origin.up.values()) and await self.evaluate(STARTED)

    async def stop(self):
        if self.inspector is not None:
            await self.inspector.close()
            self.inspector = None
        self.session.kill_app()

    async def evaluate(self, expression):
        return await self.inspector.evaluate(expression)

    async def until(self, what, probe, timeout=CATCH_UP_TIMEOUT):
        """Polls the page until `probe` (a coroutine function) gives something true."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while True:
            try:
                value = await probe()
                if value:
                    return value
            except InspectorError:
                pass  # busy, or between documents
            if self.session.app.poll() is not None:
                raise TestFailure(f"quistral-gui ended (status {self.session.app.returncode}) "
                                  f"before {what}")
            if loop.time() > deadline:
                raise TestFailure(f"did not see {what} within {timeout} s")
            await asyncio.sleep(0.1)

    async def equal_once_settled(self, origin, what):
        """Once the page shows the last alert sent, the page must equal the native side; returns
        the snapshot."""
        last = f"Delivery alert {origin.seq}"

        async def newest_is_last():
            return await self.evaluate(NEWEST) == last

        await self.until(f"{what}: the last alert on the page", newest_is_last)
        # The counters follow the list within a quarter of a second (a stream's figures are
        # written at most that often), so only they may be waited for.
        loop = asyncio.get_running_loop()
        deadline = loop.time() + FIGURES_TIMEOUT
        while True:
            shot = await snapshot(self.inspector)
            found = differences(shot)
            if not found:
                return shot
            if loop.time() > deadline or not all(f.startswith("counters ") for f in found):
                raise TestFailure(f"{what}: the page differs from the native side: " + "; ".join(found))
            await asyncio.sleep(0.05)


async def feeds_down(origin):
    """Waits until the origin has seen the last application's feeds close."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + CATCH_UP_TIMEOUT
    while any(e.is_set() for e in origin.up.values()):
        if loop.time() > deadline:
            raise TestFailure("the feeds of the ended application never closed")
        await asyncio.sleep(0.05)


async def start_under_stream(session, args, origin, rate, report):
    """Starts the application while alerts arrive at `rate`; keeps them coming for two seconds'
    worth after the page has started. Returns the running App."""
    app = App(session, args.executable)
    stream = Stream(origin, rate)
    try:
        await app.start(origin)
        before_start = stream.sent
        await stream.run_for(int(rate * 2))
    finally:
        await stream.stop()
    if before_start == 0:
        raise TestFailure(f"no alert arrived before the page had started at {rate:g}/s")
    shot = await app.equal_once_settled(origin, f"start at {rate:g}/s")
    report.append(f"start under {rate:g} alerts/s: {before_start} sent before the page had started, "
                  f"{stream.sent} in all; page equal to the native side with "
                  f"{len(shot['page']['alerts'])} alerts")
    return app


async def clear_under_stream(app, origin, rate, report):
    stream = Stream(origin, rate)
    try:
        for _ in range(2):
            await stream.run_for(int(rate * 1.5))
            await app.evaluate("document.getElementById('clear-btn').click(), true")
        await stream.run_for(int(rate * 1))
    finally:
        await stream.stop()
    shot = await app.equal_once_settled(origin, f"Clear at {rate:g}/s")
    listed = len(shot["page"]["alerts"])
    if listed >= stream.sent // 2:
        raise TestFailure(f"{listed} of {stream.sent} alerts listed: the clears did not take")
    report.append(f"two clears under {rate:g} alerts/s: {stream.sent} sent, page equal to the "
                  f"native side with the {listed} that came after the last clear")


async def reload_under_stream(app, origin, rate, held, report):
    await app.evaluate("document.getElementById('clear-btn').click(), true")
    await app.until("the cleared list", lambda: app.evaluate(
        "document.getElementById('stat-total-count').textContent === '0'"))
    await origin.alerts_at(2000, held / 2000)
    shot = await app.equal_once_settled(origin, f"{held} alerts held")
    if len(shot["page"]["alerts"]) != held:
        raise TestFailure(f"{len(shot['page']['alerts'])} alerts held, expected {held}")
    stream = Stream(origin, rate)
    try:
        await stream.run_for(int(rate * 1))
        await app.evaluate("window.__beforeReload = true; location.reload(), true")

        async def reloaded():
            return await app.evaluate(f"!window.__beforeReload && {STARTED}")

        await app.until("the reloaded page", reloaded)
        at_reload = stream.sent
        await stream.run_for(int(rate * 2))
    finally:
        await stream.stop()
    shot = await app.equal_once_settled(origin, f"reload at {rate:g}/s")
    listed = len(shot["page"]["alerts"])
    if listed != held + stream.sent:
        raise TestFailure(f"{listed} alerts listed after the reload, expected {held} held and "
                          f"{stream.sent} sent")
    report.append(f"reload under {rate:g} alerts/s with {held} held and max_alerts 5000: "
                  f"{at_reload} sent when the new page had started, {stream.sent} in all; page "
                  f"equal to the native side with {listed} alerts")


# What a page that started whole shows beside its list: the settings read (the cap named) and
# controls wired (Pause answers a click). window.__whole turns into the findings, or [] when whole.
WHOLE = """(() => {
  window.__whole = null;
  (async () => {
    const { state } = await import('/store.js');
    const found = [];
    if (state.currentSettings?.max_alerts !== %d) {
      found.push(`settings read: ${JSON.stringify(state.currentSettings?.max_alerts)}`);
    }
    const pause = document.getElementById('pause-btn');
    pause.click();
    const paused = state.isPaused;
    pause.click();
    if (!paused || state.isPaused) found.push('Pause not wired');
    window.__whole = found;
  })();
  return true;
})()"""


async def reload_page(app):
    """Reloads the page and waits until the new document has run its start-up to the end."""
    await app.evaluate("window.__beforeReload = true; location.reload(), true")

    async def reloaded():
        return await app.evaluate(f"!window.__beforeReload && {STARTED}")

    await app.until("the reloaded page", reloaded)


async def check_whole(app, origin, cap, what):
    """The reloaded page read its settings, wired its controls and shows what the native side
    holds (rows, counters, badges). Returns the number of rows."""
    await app.evaluate(WHOLE % cap)
    done = await app.until(f"{what}: the start-up checks", lambda: app.evaluate(
        "window.__whole === null ? null : { found: window.__whole }"))
    found = done["found"]
    if found:
        raise TestFailure(f"{what}: the page did not start whole: " + "; ".join(found))
    shot = await app.equal_once_settled(origin, what)
    return len(shot["page"]["alerts"])


async def reloads_in_a_row(app, origin, report):
    """Five reloads over 300 alerts idle, five under 200 alerts a second: each starts whole, and
    Clear works after them."""
    await clear_list(app)
    await origin.alerts_at(2000, 300 / 2000)
    for n in range(1, 6):
        await reload_page(app)
        rows = await check_whole(app, origin, 5000, f"idle reload {n}")
    if rows != 300:
        raise TestFailure(f"{rows} rows after five idle reloads, expected 300")
    streamed = 0
    for n in range(5):
        stream = Stream(origin, 200)
        try:
            await stream.run_for(50)
            await reload_page(app)
            await stream.run_for(100)
        finally:
            await stream.stop()
        streamed += stream.sent
        rows = await check_whole(app, origin, 5000, f"reload {n + 1} under 200 alerts/s")
    if rows != min(5000, 300 + streamed):
        raise TestFailure(f"{rows} rows after five reloads under a stream of {streamed} alerts "
                          f"over 300, max_alerts 5000")
    await clear_list(app)
    shot = await snapshot(app.inspector)
    if shot["native"]["alerts"] or differences(shot):
        raise TestFailure(f"Clear after ten reloads: native {len(shot['native']['alerts'])} "
                          f"rows, differences {differences(shot)}")
    report.append(f"five idle reloads over 300 alerts and five under 200 alerts/s ({streamed} "
                  f"sent): each started whole (settings, rows, counters, badges, Pause wired); "
                  f"Clear emptied both lists after them")


async def reload_after_cap_change(app, origin, report):
    """max_alerts lowered from 5,000 to 200 and the page reloaded at once: the new page cuts by
    200, before and after the next alert; then raised back."""
    await origin.alerts_at(2000, 500 / 2000)
    await app.evaluate(SAVE_CAP % (5000, 200))
    await app.until("the saved settings", lambda: app.evaluate("window.__capSaved === true"))
    await reload_page(app)
    await origin.alert()

    newest = f"Delivery alert {origin.seq}"

    async def capped():
        shot = await snapshot(app.inspector)
        page = shot["page"]["alerts"]
        return shot if page and page[0].endswith(newest) else None

    shot = await app.until("the alert after the reload", capped)
    page, native = shot["page"]["alerts"], shot["native"]["alerts"]
    if page != native[:200]:
        raise TestFailure(f"reload right after max_alerts 200: the page lists {len(page)} rows "
                          f"of the native {len(native)}; expected its newest 200")
    await app.evaluate(SAVE_CAP % (200, 5000))
    await app.until("the saved settings", lambda: app.evaluate("window.__capSaved === true"))
    report.append(f"reload right after max_alerts 5,000 -> 200 with {len(native)} rows held: the "
                  f"page lists the newest 200, also after the next alert")


async def large_answer_after_reload(app, origin, report):
    """1,000 alerts of 50 KB with max_alerts 5,000: a reload shows them all (get_alerts answers
    about 50 MB)."""
    await clear_list(app)
    padding = "x" * 50_000
    for _ in range(1000):
        await origin.alert(details=f"Large alert {origin.seq + 1} {padding}")
    await origin.alert()
    await app.equal_once_settled(origin, "1,000 alerts of 50 KB")
    started = time.monotonic()
    await reload_page(app)
    rows = await check_whole(app, origin, 5000, "reload over 1,000 alerts of 50 KB")
    if rows != 1001:
        raise TestFailure(f"{rows} rows after the reload over 1,000 alerts of 50 KB, expected 1001")
    report.append(f"reload over 1,000 alerts of 50 KB (max_alerts 5,000): all 1,001 rows shown, "
                  f"started and equal {time.monotonic() - started:.1f} s after the reload")
    await clear_list(app)


async def clear_list(app):
    await app.evaluate("document.getElementById('clear-btn').click(), true")
    await app.until("the cleared list", lambda: app.evaluate(
        "document.getElementById('stat-total-count').textContent === '0'"))


def news_context(symbol, articles):
    stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    return {"type": "NewsContext", "data": {
        "symbol": symbol, "timestamp": stamp, "has_breaking_news": True, "lookback_minutes": 60,
        "keywords": ["FDA"], "news_sentiment": 0.5, "articles": articles}}


def context_article(article_id, headline, when):
    return {"provider": "BZ", "article_id": article_id, "headline": headline,
            "article_time": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(when)),
            "matched_keywords": ["FDA"]}


async def at_rate(rate, total, send):
    """Calls `send(n)` for n = 0 .. total - 1 on schedule at `rate` a second."""
    loop = asyncio.get_running_loop()
    start = loop.time()
    sent = 0
    while sent < total:
        due = min(total, int((loop.time() - start) * rate) + 1)
        for n in range(sent, due):
            await send(n)
        sent = due
        await asyncio.sleep(0.005)
    return sent


async def cap_raised_under_stream(app, origin, report):
    """max_alerts 500 raised to 5,000 by the settings dialog while 2,000 alerts a second arrive."""
    await app.evaluate("document.getElementById('clear-btn').click(), true")
    await app.until("the cleared list", lambda: app.evaluate(
        "document.getElementById('stat-total-count').textContent === '0'"))
    first = origin.seq
    task = asyncio.create_task(origin.alerts_at(2000, 4.0))
    while origin.seq < first + 5000 and not task.done():
        await asyncio.sleep(0.01)
    await app.evaluate(SAVE_CAP % (500, 5000))
    at_save = origin.seq - first
    sent, _ = await task
    await app.until("the saved settings", lambda: app.evaluate("window.__capSaved === true"))
    # Alerts after the save as well: on a loaded machine the dialog may close after the stream.
    tail, _ = await origin.alerts_at(2000, 0.3)
    sent += tail
    shot = await app.equal_once_settled(origin, "cap raised from 500 to 5,000 at 2,000 alerts/s")
    listed = len(shot["page"]["alerts"])
    if not 500 < listed <= 5000:
        raise TestFailure(f"{listed} alerts listed after the cap was raised to 5,000")
    report.append(f"max_alerts 500 -> 5,000 saved after {at_save} of {sent} alerts at 2,000/s: "
                  f"page equal to the native side with {listed} alerts")


async def contexts_over_stall(app, origin, report):
    """News contexts folded during a stall: every article of the pane's 200, in order, and a held
    alert with the mark of the context latest for its symbol when it arrived."""
    symbols = [f"F{i}" for i in range(10)]
    total = 1500
    held_at = 700
    base = time.time() - 3600
    headline = lambda n: f"Folded context {n}"  # noqa: E731

    async def send(n):
        if n == held_at:
            await origin.alert(details="Held alert", symbol=symbols[3])
        symbol = symbols[n % len(symbols)]
        window = [m for m in (n, n - 10, n - 20) if m >= 0]
        await origin.send("alerts", news_context(symbol, [
            context_article(f"fold-{m}", headline(m), base + m) for m in window]))

    await app.evaluate("document.getElementById('pause-btn').click(), true")
    await app.evaluate(STALL % 1500)
    await app.until("the page's stall", lambda: app.evaluate("window.__stall?.started !== undefined"))
    sent = await at_rate(1000, total, send)
    stall_ended = await app.evaluate("window.__stall?.ended !== undefined")

    async def pane_has_last():
        pane = await app.evaluate(PANE)
        return pane and pane[0] == f"fold-{total - 1}"

    await app.until("the last article in the news pane", pane_has_last)
    pane = await app.evaluate(PANE)
    expected = [f"fold-{m}" for m in range(total - 1, total - 201, -1)]
    if pane[:200] != expected:
        missing = [i for i in expected if i not in pane]
        raise TestFailure(f"the news pane differs from a page that kept up: {len(missing)} of the "
                          f"200 newest articles missing ({missing[:5]}), top {pane[:5]}")
    mark = await app.evaluate(
        "import('/store.js').then((m) => { const a = m.state.pausedAlerts.find((x) => "
        "x.details === 'Held alert'); window.__mark = a ? [a.has_breaking_news, a.news_headline] "
        ": null; }); window.__mark ?? null")
    mark = await app.until("the held alert", lambda: app.evaluate("window.__mark ?? null"))
    latest = max(m for m in range(held_at) if m % len(symbols) == 3)
    if mark != [True, headline(latest)]:
        raise TestFailure(f"the held alert carries {mark}, expected the mark of context {latest}")
    await app.evaluate("document.getElementById('pause-btn').click(), true")
    report.append(f"1.5 s stall under 1,000 news contexts/s over 10 symbols ({sent} sent, the "
                  f"stall {'over' if stall_ended else 'still on'} when the last was sent): the "
                  f"pane's 200 articles are the 200 newest in order; the held alert kept the "
                  f"mark of context {latest}")


async def news_context_stall(app, args, origin, report):
    """A page stalled in a stream of 1,000 news contexts a second: the application's memory."""
    symbols = [f"N{i}" for i in range(300)]

    async def send(n):
        stamp = time.time()
        await origin.send("alerts", news_context(symbols[n % len(symbols)], [
            context_article(f"ctx-{n}-{k}", "Context headline " + "x" * 300, stamp)
            for k in range(5)]))

    pid = app.session.app.pid
    base = (await asyncio.to_thread(memory, pid))[0]
    peak = base
    total = int(1000 * args.context_seconds)
    task = asyncio.create_task(at_rate(1000, total, send))
    stall_at = time.monotonic() + max(0.0, (args.context_seconds - args.context_stall) / 2)
    stalled = False
    while not task.done():
        if not stalled and time.monotonic() >= stall_at:
            await app.evaluate(STALL % int(args.context_stall * 1000))
            stalled = True
        peak = max(peak, (await asyncio.to_thread(memory, pid))[0])
        await asyncio.sleep(0.5)
    sent = task.result()
    peak = max(peak, (await asyncio.to_thread(memory, pid))[0])
    growth = peak - base
    report.append(f"{args.context_seconds:g} s of 1,000 news contexts/s ({sent} sent, "
                  f"{len(symbols)} symbols) with a {args.context_stall:g} s stall: application "
                  f"{base / MIB:.1f} MB, peak {peak / MIB:.1f} MB (+{growth / MIB:.1f} MB)")
    # The startup tip hides itself after a few seconds, so it cannot tell that the page is back.
    await app.until("the end of the page's stall",
                    lambda: app.evaluate("window.__stall?.ended !== undefined"))
    if sanitized(pid):
        report.append("the application is built with AddressSanitizer: its growth is reported, "
                      "not checked")
    elif growth > args.growth_mb * MIB:
        raise TestFailure(f"the application's private memory grew {growth / MIB:.1f} MB over "
                          f"the stall, limit {args.growth_mb:g} MB")


async def run_test(session, args):
    origin = Origin()
    report = []
    app = None
    try:
        await origin.start()
        origin.write_settings(session, 1000, history_limit=0)
        app = await start_under_stream(session, args, origin, 20, report)
        await clear_under_stream(app, origin, 500, report)
        await app.stop()
        await feeds_down(origin)
        app = await start_under_stream(session, args, origin, 400, report)
        await app.stop()
        await feeds_down(origin)
        origin.write_settings(session, 500, history_limit=0)
        app = App(session, args.executable)
        await app.start(origin)
        await cap_raised_under_stream(app, origin, report)
        await app.stop()
        await feeds_down(origin)
        origin.write_settings(session, 5000, history_limit=0)
        app = App(session, args.executable)
        await app.start(origin)
        await reload_under_stream(app, origin, 200, 1500, report)
        await reloads_in_a_row(app, origin, report)
        await reload_after_cap_change(app, origin, report)
        await large_answer_after_reload(app, origin, report)
        await contexts_over_stall(app, origin, report)
        await news_context_stall(app, args, origin, report)
    except (TestFailure, InspectorError) as failure:
        console = "\n".join(app.inspector.console[-40:]) if app and app.inspector else ""
        raise TestFailure(f"{failure}\n--- page console\n{console or '(nothing)'}")
    finally:
        print("\n".join(report), flush=True)
        if app is not None:
            await app.stop()
        await origin.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("executable")
    parser.add_argument("--context-stall", type=float, default=3.0, metavar="SECONDS",
                        help="seconds the page stalls under 1,000 news contexts a second (3)")
    parser.add_argument("--context-seconds", type=float, default=30.0, metavar="SECONDS",
                        help="seconds the news contexts arrive (30)")
    parser.add_argument("--growth-mb", type=float, default=50.0, metavar="MB",
                        help="the most the application's private memory may grow over it (50)")
    args = parser.parse_args()
    if not run_in_session("quistral-order-e2e-", lambda session: run_test(session, args)):
        return 1
    print("ok: starts, clears, a raised cap and a reload under live feeds left the page equal to "
          "the native side; news contexts folded in a stall lost no article and no mark, and "
          "stayed bounded in a stalled page's backlog")
    return 0


if __name__ == "__main__":
    sys.exit(main())
