#!/usr/bin/python3
"""Memory of the window under a burst, two builds interleaved in one session.

Each run: the application starts on its own Xvfb (tools/soak/alert_soak.py's harness: 5,000-alert
cap, the real message mix), sends RATE alerts/s for LOAD s, waits until the page equals the native
side, then stays idle AFTER s. Samples every second: PSS and Private_Dirty of the web process(es)
and of the application. Per run, per figure: the lowest during the load, the lowest in the idle
window, the highest overall, the end figure. Printed per run and as median (min-max) per build.

usage:
  web_memory_pair.py NEW_EXE OLD_EXE [--runs 5] [--rate 1000] [--load 60] [--after 90] [--json PATH]
           [--soak-dir DIR] [--diag] [--gc]
  NEW_EXE / OLD_EXE may also be build directories (build/dev): the executable is found inside.
  --diag: at the end of each run, the page's DOM/JS counts and the web process's smaps by kind.
  --gc: at the end of each run, ask the page's JS engine for a full collection (inspector
        Heap.gc), wait 5 s and take one more sample ("gc" column).
  --timeline: WebKit's timeline while the alerts come (run with a short --load, e.g. 100/s for
        10 s): layouts and how many of them were rooted at a box as large as the window, paints
        and the area they covered, per second and per frame that painted.
"""

import argparse
import asyncio
import json
import os
import statistics
import sys
import time

MIB = 1024 * 1024


def find_exe(path):
    if os.path.isdir(path):
        exe = os.path.join(path, "tools", "quistral-gui", "native", "src", "app", "quistral-gui")
        if not os.path.exists(exe):
            sys.exit(f"no quistral-gui under {path}")
        return exe
    return path


def parse():
    p = argparse.ArgumentParser()
    p.add_argument("new", nargs="?")
    p.add_argument("old", nargs="?")
    p.add_argument("--report", metavar="JSON", help="print the table of an earlier --json file")
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--rate", type=float, default=1000)
    p.add_argument("--load", type=float, default=60)
    p.add_argument("--after", type=float, default=90)
    p.add_argument("--json")
    p.add_argument("--soak-dir", help="tools/soak of this tree drives both (default: NEW's tree)")
    p.add_argument("--diag", action="store_true")
    p.add_argument("--gc", action="store_true")
    p.add_argument("--webkit-mem", action="store_true",
                   help="WebKit's memory categories (inspector Memory domain) during the run")
    p.add_argument("--heap-snapshot", action="store_true",
                   help="at the end, a JS heap snapshot summarised by class")
    p.add_argument("--timeline", action="store_true",
                   help="WebKit's timeline during the load: layouts, paints and their area")
    p.add_argument("--only", choices=("new", "old"), help="run one build only")
    p.add_argument("--extra", action="append", default=[], help="extra alert_soak.py argument")
    return p.parse_args()


ARGS = parse()
if not ARGS.report:
    ARGS.new, ARGS.old = find_exe(ARGS.new), find_exe(ARGS.old)
SOAK = ARGS.soak_dir or os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, SOAK)
import alert_soak as S  # noqa: E402
from page_vs_native import read_rollup, web_processes  # noqa: E402
import webkit_timeline  # noqa: E402  (beside page_vs_native, on the soak harness's path)

# --- extra figures per sample: the web processes' Private_Dirty --------------------------------
_take = S.Meter.take


def take(self, t, sent, phase):
    sample = _take(self, t, sent, phase)
    sample.web_dirty = sum((read_rollup(pid) or {}).get("Private_Dirty", 0)
                           for pid in web_processes(self.app_pid))
    return sample


S.Meter.take = take

DIAG_JS = """(() => {
  const out = { nodes: document.getElementsByTagName('*').length,
                rows: document.querySelectorAll('#alert-tbody > tr').length,
                news: document.querySelectorAll('#news-list > *').length };
  try {
    const b = window.__quistralBridge || window.quistralBridge || window.bridge;
    if (b) out.bridge = Object.fromEntries(Object.entries(b).filter(([k, v]) =>
        v instanceof Map || Array.isArray(v)).map(([k, v]) => [k, v.size ?? v.length]));
  } catch (e) { out.bridge_error = String(e); }
  return out;
})()"""


def smaps_by_kind(pid):
    """{kind: [pss, private_dirty]} bytes: kind is the mapping's file name, [heap], [anon] ..."""
    kinds = {}
    kind = None
    try:
        with open(f"/proc/{pid}/smaps", encoding="utf-8", errors="replace") as f:
            for line in f:
                parts = line.split()
                if not parts:
                    continue
                if "-" in parts[0] and len(parts) >= 5 and not parts[0].endswith(":"):
                    name = parts[5] if len(parts) > 5 else "[anon]"
                    if name.startswith("/"):
                        name = os.path.basename(name)
                    kind = kinds.setdefault(name, [0, 0])
                elif parts[0] == "Pss:" and kind is not None:
                    kind[0] += int(parts[1]) * 1024
                elif parts[0] == "Private_Dirty:" and kind is not None:
                    kind[1] += int(parts[1]) * 1024
    except OSError:
        pass
    return kinds


_run_phases = S.SoakRun.run_phases


def hook_memory(inspector, meter):
    """Keeps the Memory domain's tracking updates: [(t, {category: bytes})]."""
    updates = []
    original = inspector._from_page

    def from_page(message):
        if message.get("method") == "Memory.trackingUpdate":
            event = message["params"]["event"]
            t = asyncio.get_event_loop().time() - (meter.t0 or 0)
            updates.append((t, {c["type"]: c["size"] for c in event.get("categories", [])}))
        else:
            original(message)
    inspector._from_page = from_page
    return updates


def summarise_snapshot(text):
    data = json.loads(text)
    names = data.get("nodeClassNames", [])
    nodes = data.get("nodes", [])
    step = 4 if data.get("version", 2) >= 2 else 3
    by = {}
    for i in range(0, len(nodes), step):
        size, cls = nodes[i + 1], nodes[i + 2]
        entry = by.setdefault(names[cls] if cls < len(names) else str(cls), [0, 0])
        entry[0] += 1
        entry[1] += size
    total = sum(v[1] for v in by.values())
    return {"objects": len(nodes) // step, "bytes": total,
            "top": sorted(by.items(), key=lambda kv: -kv[1][1])[:25]}


def hook_timeline(inspector):
    """Keeps the timeline's records while a recording runs; returns (records, stopped event)."""
    records = []
    stopped = asyncio.Event()
    original = inspector._from_page

    def from_page(message):
        method = message.get("method", "")
        if method == "Timeline.eventRecorded":
            records.append(message["params"]["record"])
        elif method == "Timeline.recordingStopped":
            stopped.set()
        else:
            original(message)
    inspector._from_page = from_page
    return records, stopped


def timeline_figures(records, seconds, window_area):
    """Per second of load, and the share of layouts rooted at the whole window."""
    counts = webkit_timeline.count(records, window_area)
    paints = counts["paints"]
    return {"seconds": round(seconds, 1), **counts,
            "wholeWindowLayoutShare": round(counts["layoutsOfWholeWindow"] / counts["layouts"], 3)
            if counts["layouts"] else 0.0,
            "layoutsPerSecond": round(counts["layouts"] / seconds, 1),
            "paintsPerSecond": round(paints / seconds, 1),
            "megapixelsPerPaint": round(counts["paintedMegapixels"] / paints, 3) if paints else 0.0,
            "windowMegapixels": round(window_area / 1e6, 3)}


async def run_phases(self):
    updates = None
    timeline = None
    if ARGS.timeline:
        timeline = hook_timeline(self.inspector)
        await self.inspector.command("Timeline.enable")
        await self.inspector.command("Timeline.start")
        timeline_started = asyncio.get_running_loop().time()
    if ARGS.webkit_mem:
        updates = hook_memory(self.inspector, self.meter)
        await self.inspector.command("Memory.enable")
        await self.inspector.command("Memory.startTracking")
    await _run_phases(self)
    extra = {}
    if timeline is not None:
        seconds = asyncio.get_running_loop().time() - timeline_started
        await self.inspector.command("Timeline.stop")
        await asyncio.wait_for(timeline[1].wait(), 60)
        size = await self.inspector.evaluate("[innerWidth, innerHeight]", 30)
        extra["timeline"] = timeline_figures(timeline[0], seconds, size[0] * size[1])
    if updates is not None:
        try:
            await self.inspector.command("Memory.stopTracking")
        except Exception:  # noqa: BLE001
            pass
        extra["webkit_mem"] = updates
    if ARGS.heap_snapshot:
        try:
            answer = await self.inspector.command("Heap.snapshot", timeout=120)
            extra["heap"] = summarise_snapshot(answer["snapshotData"])
        except Exception as e:  # noqa: BLE001
            extra["heap"] = repr(e)
    if ARGS.diag:
        try:
            extra["page"] = await self.inspector.evaluate(DIAG_JS, 30)
        except Exception as e:  # noqa: BLE001
            extra["page"] = str(e)
        webs = web_processes(self.session.app.pid)
        extra["smaps"] = {str(pid): sorted(smaps_by_kind(pid).items(),
                                           key=lambda kv: -kv[1][1])[:12] for pid in webs}
        extra["app_smaps"] = sorted(smaps_by_kind(self.session.app.pid).items(),
                                    key=lambda kv: -kv[1][1])[:8]
    if ARGS.gc:
        try:
            extra["gc_sample"] = await self.rest_sample(99)
        except Exception as e:  # noqa: BLE001
            extra["gc_error"] = str(e)
    self.meter.extra = extra


S.SoakRun.run_phases = run_phases

_result_init = S.Result.__init__


def result_init(self, run):
    _result_init(self, run)
    self.extra = getattr(run.meter, "extra", {})


S.Result.__init__ = result_init

FIGURES = [("web_pss", "web PSS"), ("web_uss", "web USS"), ("web_dirty", "web Private_Dirty"),
           ("web_shared", "web PSS-USS"),
           ("app_pss", "app PSS"), ("app_uss", "app USS"), ("app_dirty", "app Private_Dirty")]


def figures_of(samples, gc=None, after=None):
    """Per figure: the first sample, the lowest and the last of the load (until the last alert
    was sent), the lowest in the last `after` seconds (idle), the highest, the end, and after a
    forced collection when there is one. `samples` are dicts."""
    after = ARGS.after if after is None else after
    samples = [dict(s) for s in samples if s.get("phase") != 99]
    for s in samples + ([gc] if gc else []):
        # Other processes' share of shared pages: it moves when other WebKit processes on the
        # machine start or end, whatever this page does.
        s["web_shared"] = s["web_pss"] - s["web_uss"]
    total = samples[-1]["sent"]
    last_load = next(i for i, s in enumerate(samples) if s["sent"] >= total)
    load = samples[:last_load + 1]
    end = samples[-1]
    idle = [s for s in samples if s["t"] >= end["t"] - after]
    out = {}
    for key, _ in FIGURES:
        out[key] = {"start": samples[0][key],
                    "load_min": min(s[key] for s in load),
                    "load_end": load[-1][key],
                    # The burst's level: the mean once the first 5 s of it have passed.
                    "load_mean": statistics.fmean(s[key] for s in load if s["t"] > 5)
                    if any(s["t"] > 5 for s in load) else None,
                    "idle_min": min(s[key] for s in idle),
                    "max": max(s[key] for s in samples),
                    "end": end[key]}
        if gc is not None and key in gc:
            out[key]["gc"] = gc[key]
    return out


def figures(result):
    gc = result.extra.get("gc_sample")
    out = figures_of([dict(vars(s)) for s in result.samples], dict(vars(gc)) if gc else None)
    out["sent"] = result.sent
    out["catch_up"] = result.phases[0].catch_up
    out["page_equal"] = result.page_equal
    return out


def cell(values):
    values = [v / MIB for v in values if v is not None]
    if not values:
        return "n/a"
    return f"{statistics.median(values):6.1f} ({min(values):.1f}-{max(values):.1f})"


def report(results):
    print(f"\nMB, median (min-max) over runs; {ARGS.rate:g}/s x {ARGS.load:g} s then "
          f"{ARGS.after:g} s idle")
    cols = ["start", "load_min", "load_mean", "load_end", "idle_min", "max", "end", "gc"]
    print(f"{'':<18} {'':<4} {'':<4}  " + "  ".join(f"{c:<20}" for c in cols))
    for key, label in FIGURES:
        for name, rs in results.items():
            print(f"{label:<18} {name:<4} n={len(rs)}  " + "  ".join(
                f"{cell([r[key].get(c) for r in rs]):<20}" for c in cols))


def report_json(path):
    """Prints the table again from a --json file of an earlier run."""
    raw = json.load(open(path, encoding="utf-8"))
    results = {}
    for name, runs in raw.items():
        results[name] = []
        for run in runs:
            gc = run.get("gc_sample")
            f = figures_of(run["samples"], gc)
            if gc is None:  # an older file: the forced collection's figures only
                for key, value in run["figures"].items():
                    if isinstance(value, dict) and "gc" in value:
                        f[key]["gc"] = value["gc"]
            results[name].append(f)
    report(results)


def main():
    if ARGS.report:
        report_json(ARGS.report)
        return 0
    argv_common = ["--phase", f"{ARGS.rate:g}:{ARGS.load:g}", "--settle", f"{ARGS.after:g}",
                   "--catch-up-timeout", "120"] + ARGS.extra
    builds = [("new", ARGS.new), ("old", ARGS.old)]
    if ARGS.only:
        builds = [b for b in builds if b[0] == ARGS.only]
    results = {name: [] for name, _ in builds}
    raw = {name: [] for name, _ in builds}
    print(f"soak harness: {SOAK}\nnew: {ARGS.new}\nold: {ARGS.old}", flush=True)
    for run in range(ARGS.runs):
        for name, exe in builds if run % 2 == 0 else builds[::-1]:
            args = S.parse_args([exe] + argv_common)
            t = time.strftime("%H:%M:%S", time.gmtime())
            print(f"-- run {run + 1} {name} ({t} UTC)", flush=True)
            result = S.run_one(args, exe, name)
            if result is None:
                print(f"   run {run + 1} {name} FAILED", flush=True)
                continue
            f = figures(result)
            results[name].append(f)
            gc = result.extra.get("gc_sample")
            raw[name].append({"figures": f, "gc_sample": dict(vars(gc)) if gc else None,
                              "extra": {k: v for k, v in result.extra.items()
                                        if k != "gc_sample"},
                              "samples": [dict(vars(s)) for s in result.samples]})
            line = "  ".join(f"{label}: load-min {f[k]['load_min'] / MIB:.1f} idle-min "
                             f"{f[k]['idle_min'] / MIB:.1f} end {f[k]['end'] / MIB:.1f}"
                             + (f" gc {f[k]['gc'] / MIB:.1f}" if 'gc' in f[k] else "")
                             for k, label in FIGURES)
            print(f"   sent {f['sent']} catch-up {f['catch_up']} equal {f['page_equal']}\n   "
                  + line, flush=True)
            mem = result.extra.get("webkit_mem")
            if mem:
                send_end = result.phases[0].send_seconds
                def at(t):
                    return min(mem, key=lambda u: abs(u[0] - t))[1]
                for label, t in (("start", 0), ("load end", send_end),
                                 ("end", result.samples[-1].t)):
                    print(f"   webkit categories at {label} (MB): " + ", ".join(
                        f"{k} {v / MIB:.1f}" for k, v in at(t).items()), flush=True)
            if result.extra.get("timeline"):
                print("   timeline:", json.dumps(result.extra["timeline"]), flush=True)
            heap = result.extra.get("heap")
            if heap:
                if isinstance(heap, dict):
                    print(f"   JS heap: {heap['objects']} objects, {heap['bytes'] / MIB:.1f} MB; "
                          + ", ".join(f"{k} {v[0]}/{v[1] / 1024:.0f}K" for k, v in heap["top"][:15]),
                          flush=True)
                else:
                    print(f"   JS heap: {heap}", flush=True)
            if ARGS.diag:
                print("   diag:", json.dumps(result.extra.get("page")), flush=True)
                for pid, kinds in result.extra.get("smaps", {}).items():
                    print("   web smaps (Pss/Private_Dirty MB): " + ", ".join(
                        f"{k} {v[0] / MIB:.1f}/{v[1] / MIB:.1f}" for k, v in kinds[:8]),
                        flush=True)
    report(results)
    if ARGS.json:
        with open(ARGS.json, "w", encoding="utf-8") as out:
            json.dump(raw, out, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
