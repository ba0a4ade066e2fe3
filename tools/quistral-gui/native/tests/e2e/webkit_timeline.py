"""WebKit's timeline of a page, read through the remote inspector: what the page made the engine
do, counted by kind of record (run-loop turns, style recalculations, layouts, paints, timers).

TimelineInspector is an inspector connection that also keeps the timeline's records; an asyncio
program (an end-to-end test) uses it directly. TimelineRecorder drives one from a thread of its
own for a program whose main loop is GTK's (the page benchmark in its own web view, which must be
created with developer extras on, after WEBKIT_INSPECTOR_HTTP_SERVER has named the inspector's
address).
"""

import asyncio
import threading

from webkit_inspector import Inspector

# Records inside which a layout is forced by the page's script rather than taken by the frame. A
# layout inside an observer's callback is counted apart: ResizeObserver callbacks run after the
# frame's own layout, where reading costs nothing unless the callback changed something first.
SCRIPT_RECORDS = {"FunctionCall", "TimerFire", "EventDispatch", "EvaluateScript", "FireAnimationFrame"}


class TimelineInspector(Inspector):
    """An inspector connection that keeps the page's timeline records between start() and
    stop()."""

    def __init__(self, port):
        super().__init__(port)
        self.records = []
        self.stopped = None

    def _from_page(self, message):
        method = message.get("method", "")
        if method == "Timeline.eventRecorded":
            self.records.append(message["params"]["record"])
        elif method == "Timeline.recordingStopped":
            if self.stopped is not None:
                self.stopped.set()
        else:
            super()._from_page(message)

    async def start(self):
        """Starts a recording (the first one enables the timeline)."""
        if self.stopped is None:
            await self.command("Timeline.enable")
        self.records = []
        self.stopped = asyncio.Event()
        await self.command("Timeline.start")

    async def stop(self, timeout=30):
        """Ends the recording; returns its records once the engine has handed over every one."""
        await self.command("Timeline.stop")
        await asyncio.wait_for(self.stopped.wait(), timeout)
        return self.records


class TimelineRecorder:
    """Starts and stops the timeline of the one page on the inspector's `port`; `done` callbacks
    run on the recorder's thread (hand them to GLib.idle_add to touch GTK). Nothing here blocks
    the caller: the inspector's server runs on the caller's main loop."""

    def __init__(self, port):
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._thread.start()
        self._inspector = TimelineInspector(port)
        self._connected = False

    def _run(self, coroutine):
        return asyncio.run_coroutine_threadsafe(coroutine, self._loop)

    def start(self, done):
        async def start():
            if not self._connected:
                await self._inspector.connect(60)
                self._connected = True
            await self._inspector.start()
        self._run(start()).add_done_callback(lambda future: done(future.exception()))

    def stop(self, done):
        """Stops the recording; done(records) once the engine has handed over every record."""
        self._run(self._inspector.stop()).add_done_callback(lambda future: done(future.result()))

    def close(self):
        """Drops the connection; call it before the main loop ends, which serves the inspector."""
        self._run(self._inspector.close())



def _quad_area(quad):
    xs, ys = quad[0::2], quad[1::2]
    return (max(xs) - min(xs)) * (max(ys) - min(ys))


def count(records, window_area):
    """Counts of what the records show: run-loop turns (each top-level record is one), style
    recalculations, layouts (those whose root box covers the whole window: the document's, or a
    contained box as large; those forced by the page's script; those in an observer's
    callback), paints with the area they covered, timers fired and observer callbacks."""
    counts = {"turns": len(records), "styleRecalcs": 0, "layouts": 0, "layoutsOfWholeWindow": 0,
              "forcedLayouts": 0, "observerLayouts": 0, "paints": 0, "paintedMegapixels": 0.0,
              "timersFired": 0, "observerCallbacks": 0}

    def walk(record, in_script, in_observer=False):
        kind = record.get("type")
        data = record.get("data", {})
        if kind == "RecalculateStyles":
            counts["styleRecalcs"] += 1
        elif kind == "Layout":
            counts["layouts"] += 1
            root = data.get("root")
            if root and _quad_area(root) >= 0.9 * window_area:
                counts["layoutsOfWholeWindow"] += 1
            if in_script:
                counts["forcedLayouts"] += 1
            elif in_observer:
                counts["observerLayouts"] += 1
        elif kind == "Paint":
            counts["paints"] += 1
            if data.get("clip"):
                counts["paintedMegapixels"] += _quad_area(data["clip"]) / 1e6
        elif kind == "TimerFire":
            counts["timersFired"] += 1
        elif kind == "ObserverCallback":
            counts["observerCallbacks"] += 1
        for child in record.get("children", []):
            walk(child, in_script or kind in SCRIPT_RECORDS, in_observer or kind == "ObserverCallback")

    for record in records:
        walk(record, False)
    counts["paintedMegapixels"] = round(counts["paintedMegapixels"], 2)
    return counts


def per_alert(run, idle, alerts):
    """A run's counts per alert, net of the idle run's per second."""
    scale = run["seconds"] / idle["seconds"] if idle["seconds"] else 0
    return {key: round((run["counts"][key] - idle["counts"][key] * scale) / alerts, 2)
            for key in run["counts"]}
