#!/usr/bin/python3
"""The alert table in the real window: rows of any height, and news contexts beside alerts.

The real quistral-gui executable runs on a private Xvfb display (its 1,200 x 800 window, default
panes) against one loopback origin served by aiohttp (the alert, news and pattern feeds of
gui_delivery_e2e_test.py and an empty history); the page is read through WebKitGTK's remote
inspector. A script placed in the page checks the table at the end of every frame that lays out
rows a drawing put in: the spacers that stand for the rows not drawn keep out of the table's view
and its margins (one view height above and below), and the alerts on screen are the newest ones,
one after the other.

1. An alert with 4,000 characters of details, then 12 short ones at 10 a second: at every such
   frame every alert that fits in the view is on screen; at the end the newest fill the view.
2. An alert with 4 MiB of details, then five short ones: the five are on screen.
3. Alerts at one a second with a breaking-news context of a symbol in view beside each, for a
   few seconds under WebKit's timeline: the marked alerts show the news mark, and no layout is
   forced by the page's script (a read of the layout between its writes).

usage: gui_table_e2e_test.py PATH_TO_QUISTRAL_GUI
"""

import argparse
import asyncio
import json
import sys
import time

from gui_delivery_e2e_test import Origin
from gui_harness import TestFailure, run_in_session
from webkit_inspector import InspectorError, page_console, start_with_inspector
from webkit_timeline import TimelineInspector, count

MIB = 1024 * 1024
START_TIMEOUT = 180
# Deadlines that only catch a hang, on a loaded two-core machine under AddressSanitizer.
SHOWN_TIMEOUT = 120
STARTED = "document.getElementById('startup-tip')?.style.display === 'flex'"

# Placed in the page once: after every drawing of the table body, a ResizeObserver made after
# the table's own (so its callback runs after the table's in the same frame) records the table as
# it stands at the end of the frame that lays the drawing out: how many spacers reach into the
# view or its margins, and the numbers of the alerts whose first row is in view, top to bottom.
CHECKER = r"""(() => {
  if (window.__frames) return true;
  const tbody = document.getElementById('alert-tbody');
  const box = document.getElementById('table-container');
  if (!tbody || !box) return false;
  window.__frames = [];
  import('/store.js').then((store) => { window.__store = store; });
  const numberOf = (tr) => {
    const details = tr.nextElementSibling && tr.nextElementSibling.querySelector('td.details');
    const match = /^Delivery alert (\d+)/.exec(details ? details.textContent : '');
    return match ? Number(match[1]) : null;
  };
  const check = () => {
    const view = box.getBoundingClientRect();
    const height = box.clientHeight;
    const intruding = [...tbody.querySelectorAll('tr.table-spacer')]
      .filter((tr) => tr.style.display !== 'none')
      .map((tr) => tr.getBoundingClientRect())
      .filter((r) => r.height > 0 && r.bottom > view.top - height + 1 && r.top < view.top + 2 * height - 1)
      .length;
    const inView = [...tbody.querySelectorAll('tr.alert-row-1')]
      .filter((tr) => {
        const r = tr.getBoundingClientRect();
        return r.bottom > view.top + 1 && r.top < view.top + height - 1;
      })
      .map(numberOf);
    window.__frames.push({ intruding, inView });
  };
  new MutationObserver(() => {
    const first = tbody.querySelector('tr:not(.table-spacer)');
    if (!first) return;
    const observer = new ResizeObserver(() => {
      observer.disconnect();
      check();
    });
    observer.observe(first);
  }).observe(tbody, { childList: true });
  return true;
})()"""

# The frames checked since the last call, and the numbers of the newest listed alerts.
TAKE_FRAMES = r"""(() => {
  const listed = window.__store ? window.__store.state.alerts.slice(0, 40).map((a) => {
    const match = /^Delivery alert (\d+)/.exec(String(a.details).slice(0, 40));
    return match ? Number(match[1]) : null;
  }) : [];
  return [window.__frames.splice(0), listed];
})()"""

# The symbol cell of each listed alert on screen with the news mark, by alert number.
MARKED = r"""(() => {
  const marked = {};
  for (const tr of document.querySelectorAll('#alert-tbody tr.alert-row-1')) {
    const details = tr.nextElementSibling && tr.nextElementSibling.querySelector('td.details');
    const match = /^Delivery alert (\d+)/.exec(details ? details.textContent : '');
    if (match) marked[match[1]] = tr.cells[2].classList.contains('has-breaking-news');
  }
  return marked;
})()"""


class Run:
    def __init__(self, session, origin, inspector):
        self.session = session
        self.origin = origin
        self.inspector = inspector
        self.frames = []
        self.report = []

    async def take_frames(self):
        """Collects the frames checked so far; returns the newest listed alerts' numbers."""
        frames, listed = await self.inspector.evaluate(TAKE_FRAMES)
        self.frames.extend(frames)
        return listed

    async def until_shown(self, numbers, what):
        """Waits until the alerts `numbers` (newest first) are the newest listed ones and a frame
        checked after that shows the newest on top; returns that frame."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + SHOWN_TIMEOUT
        while True:
            try:
                listed = await self.take_frames()
                if listed[:len(numbers)] == numbers:
                    shown = [f for f in self.frames if f["inView"][:1] == numbers[:1]]
                    if shown:
                        return shown[-1]
            except InspectorError:
                pass  # busy laying out a large row
            if self.session.app.poll() is not None:
                raise TestFailure(f"quistral-gui ended before {what}")
            if loop.time() > deadline:
                raise TestFailure(f"{what}: never on screen; frames: {self.frames[-5:]}")
            await asyncio.sleep(0.1)

    def check_frames(self, what, first):
        """Every frame checked since alert `first` was sent: no spacer in the view or its margins,
        and the alerts on screen the newest ones, one after the other."""
        frames = [f for f in self.frames if f["inView"] and f["inView"][0] is not None and
                  f["inView"][0] >= first]
        if not frames:
            raise TestFailure(f"{what}: no frame was checked")
        for frame in frames:
            shown = frame["inView"]
            if frame["intruding"]:
                raise TestFailure(f"{what}: a spacer in the view or its margins, alerts {shown} on screen")
            if shown != list(range(shown[0], shown[0] - len(shown), -1)):
                raise TestFailure(f"{what}: alerts on screen {shown}, not the newest one after the other")
        return frames

    async def send(self, details=None):
        number = self.origin.seq + 1
        text = f"Delivery alert {number}" if details is None else f"Delivery alert {number} {details}"
        return await self.origin.alert(details=text)

    async def tall_first(self):
        self.frames.clear()
        first = await self.send("Breaks out above the range of the last sessions. " * 80)
        sent = [first]
        for _ in range(12):
            await asyncio.sleep(0.1)
            sent.append(await self.send())
        last = await self.until_shown(list(reversed(sent)), "the 12 alerts after a long one")
        frames = self.check_frames("a long alert, then 12 short ones", first)
        shown = last["inView"]
        if len(shown) < 4:
            raise TestFailure(f"only alerts {shown} on screen after 13 sent")
        self.report.append(f"4,000 characters, then 12 alerts at 10/s: {len(frames)} frames checked, "
                           f"{len(shown)} alerts on screen at the end ({shown[0]}..{shown[-1]})")

    async def large_first(self):
        self.frames.clear()
        started = time.monotonic()
        big = await self.send("x" * (4 * MIB))
        small = [await self.send() for _ in range(5)]
        last = await self.until_shown(list(reversed(small)) + [big], "five alerts after a 4 MiB one")
        self.check_frames("a 4 MiB alert, then five", big)
        if last["inView"][:5] != list(reversed(small)):
            raise TestFailure(f"alerts {last['inView']} on screen, expected the five {small} on top")
        self.report.append(f"4 MiB, then five alerts: the five on screen {time.monotonic() - started:.2f} s "
                           f"after the large one was sent")

    async def contexts_beside_alerts(self, seconds):
        self.frames.clear()
        timeline = self.inspector
        await timeline.start()
        marked = []
        sent = []
        for _ in range(seconds):
            sent.append(await self.send())
            # A symbol of an alert on screen: three alerts back.
            number = sent[-1] - 3
            symbol = f"D{number % 97}"
            await self.origin.send("alerts", {"type": "NewsContext", "data": {
                "symbol": symbol, "timestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                "has_breaking_news": True, "lookback_minutes": 60, "keywords": ["FDA"],
                "news_sentiment": 0.8,
                "articles": [{"provider": "BZ", "article_id": f"e2e-{number}", "headline": f"{symbol} news",
                              "article_time": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                              "matched_keywords": ["FDA"]}]}})
            marked.append(number)
            await asyncio.sleep(1.0)
        await self.until_shown(list(reversed(sent)), "the alerts beside news contexts")
        records = await timeline.stop()
        counts = count(records, 1200 * 800)
        self.check_frames("news contexts beside alerts", sent[0])
        shown = await self.inspector.evaluate(MARKED)
        unmarked = [n for n in marked if str(n) in shown and not shown[str(n)]]
        if unmarked:
            raise TestFailure(f"alerts {unmarked} on screen without the news mark of their context")
        self.report.append(f"{seconds} alerts and news contexts at 1/s: timeline {json.dumps(counts)}")
        if counts["forcedLayouts"]:
            raise TestFailure(f"{counts['forcedLayouts']} layouts forced by the page's script beside news "
                              "contexts")


async def run_test(session, args):
    origin = Origin()
    try:
        await origin.start()
        origin.write_settings(session, 1000)
        _, inspector = await start_with_inspector(session, args.executable, START_TIMEOUT,
                                                  inspector_type=TimelineInspector)
        async with page_console(inspector):
            loop = asyncio.get_running_loop()
            deadline = loop.time() + START_TIMEOUT
            while not (origin.up["alerts"].is_set() and await inspector.evaluate(STARTED) and
                       await inspector.evaluate(CHECKER)):
                if session.app.poll() is not None or loop.time() > deadline:
                    raise TestFailure("the page and the alert feed did not come up")
                await asyncio.sleep(0.25)
            run = Run(session, origin, inspector)
            try:
                await run.tall_first()
                await run.large_first()
                await run.contexts_beside_alerts(args.context_seconds)
            finally:
                print("\n".join(run.report), flush=True)
    finally:
        session.kill_app()
        await origin.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("executable")
    parser.add_argument("--context-seconds", type=int, default=4, metavar="N",
                        help="seconds of alerts and news contexts under the timeline (4)")
    args = parser.parse_args()
    if not run_in_session("quistral-table-e2e-", lambda session: run_test(session, args)):
        return 1
    print("ok: the table's view stayed covered by rows of any height, and news contexts beside "
          "alerts forced no layout")
    return 0


if __name__ == "__main__":
    sys.exit(main())
