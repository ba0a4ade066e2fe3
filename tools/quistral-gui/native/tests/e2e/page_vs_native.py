"""What the page shows beside what the native side holds, read through the remote inspector.

One snapshot asks the native side, through the page's own bridge, for the alert list and the
three feeds' connection states (get_alerts, get_connection_status, get_news_connection_status,
get_pattern_connection_status), then reads the page's alert list, its counters and its three feed
badges. `differences` lists where the two disagree; an empty list means the page shows exactly
what the native side holds: every alert, in order, with the counters and badges that follow.

Also: the memory of the application and of its web processes, from /proc.
"""

import asyncio
import os

from gui_harness import TestFailure
from webkit_inspector import InspectorError

# The counter of each alert type, as the page's header names them.
COUNTERS = {
    "hod_break": "stat-hod-count", "lod_break": "stat-lod-count",
    "volume_acceleration": "stat-vol-count", "top_reversal": "stat-top-count",
    "bottom_reversal": "stat-bot-count", "squeeze": "stat-sq-count",
    "micro_squeeze": "stat-msq-count",
}

# Starts the snapshot in the page; its result lands in window.__pageVsNative. Details are cut
# short: a key only needs to tell the alerts apart, and an alert may carry megabytes of them.
_START = """(() => {
  window.__pageVsNative = null;
  const key = (a) =>
    [a.symbol, a.timestamp, a.alert_type, String(a.details).slice(0, 60)].join('|');
  const badge = (id) => {
    const cls = document.getElementById(id).className.split(/\\s+/);
    return cls.includes('connected') ? true : cls.includes('disconnected') ? false : cls.join(' ');
  };
  (async () => {
    try {
      const bridge = window.ipc_bridge;
      const native = {
        alerts: (await bridge.invoke('get_alerts')).map(key),
        alertFeed: (await bridge.invoke('get_connection_status')).connected,
        newsFeed: await bridge.invoke('get_news_connection_status'),
        patternFeed: await bridge.invoke('get_pattern_connection_status'),
      };
      const { state } = await import('/store.js');
      const counters = {};
      for (const node of document.querySelectorAll('[id^="stat-"][id$="-count"]')) {
        counters[node.id] = node.textContent;
      }
      const page = {
        alerts: state.alerts.map(key),
        types: state.alerts.map((a) => a.alert_type),
        held: state.pausedAlerts.length,
        counters,
        alertFeed: badge('connection-status'),
        newsFeed: badge('news-connection-status'),
        patternFeed: badge('pattern-connection-status'),
      };
      window.__pageVsNative = { native, page };
    } catch (error) {
      window.__pageVsNative = { error: String(error) };
    }
  })();
  return true;
})()"""

_RESULT = "window.__pageVsNative"


async def snapshot(inspector, timeout=60):
    """The page's and the native side's views, or raises InspectorError after timeout."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    await inspector.evaluate(_START, timeout)
    while True:
        result = await inspector.evaluate(_RESULT, max(1.0, deadline - loop.time()))
        if result is not None:
            if "error" in result:
                raise InspectorError(f"the page could not take the snapshot: {result['error']}")
            return result
        if loop.time() > deadline:
            raise InspectorError(f"no snapshot after {timeout} s")
        await asyncio.sleep(0.05)


def expected_counters(types):
    counters = {name: 0 for name in COUNTERS.values()}
    for alert_type in types:
        if alert_type in COUNTERS:
            counters[COUNTERS[alert_type]] += 1
    counters["stat-total-count"] = len(types)
    return {name: str(count) for name, count in counters.items()}


def differences(shot):
    """Where the page differs from the native side, as texts; empty when it shows the same."""
    native, page = shot["native"], shot["page"]
    found = []
    if page["alerts"] != native["alerts"]:
        missing = [k for k in native["alerts"] if k not in set(page["alerts"])]
        extra = [k for k in page["alerts"] if k not in set(native["alerts"])]
        found.append(f"alert list: page {len(page['alerts'])}, native {len(native['alerts'])}; "
                     f"missing {missing[:3]} ({len(missing)}), extra {extra[:3]} ({len(extra)})"
                     + ("; same alerts in another order" if not missing and not extra else ""))
    counters = expected_counters(page["types"])
    if page["counters"] != counters:
        found.append(f"counters {page['counters']}, the list makes {counters}")
    if page["held"]:
        found.append(f"{page['held']} alerts held back by a pause")
    for feed in ("alertFeed", "newsFeed", "patternFeed"):
        if page[feed] != native[feed]:
            found.append(f"{feed} badge {page[feed]!r}, native state {native[feed]!r}")
    return found


async def wait_until_equal(session, inspector, what, timeout):
    """Polls until the page shows what the native side holds; returns (seconds, snapshot)."""
    loop = asyncio.get_running_loop()
    start = loop.time()
    last = None
    while True:
        try:
            shot = await snapshot(inspector, timeout=max(5.0, start + timeout - loop.time()))
            last = differences(shot)
            if not last:
                return loop.time() - start, shot
        except InspectorError as error:
            last = [str(error)]
        if session.app.poll() is not None:
            raise TestFailure(f"quistral-gui ended (status {session.app.returncode}) before {what}")
        if loop.time() - start > timeout:
            raise TestFailure(f"{what}: the page still differs from the native side after "
                              f"{timeout} s: " + "; ".join(last))
        await asyncio.sleep(0.25)


# Memory, from /proc: unique (private) memory of a process, the sum over the web processes.

def read_rollup(pid):
    """smaps_rollup of pid in bytes by field, or None when the process has gone."""
    fields = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup", encoding="ascii") as rollup:
            for line in rollup:
                parts = line.split()
                if len(parts) == 3 and parts[2] == "kB":
                    fields[parts[0].rstrip(":")] = int(parts[1]) * 1024
    except (OSError, ValueError):
        return None
    return fields


def unique_size(rollup):
    """Memory only this process holds. Unlike PSS it does not move when other processes map or
    unmap the same libraries, as other WebKit processes on a shared machine do."""
    return rollup.get("Private_Clean", 0) + rollup.get("Private_Dirty", 0)


def descendants(root_pid):
    """(pid, name) of every process below root_pid."""
    children = {}
    names = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="ascii", errors="replace") as stat:
                text = stat.read()
        except OSError:
            continue
        head, _, tail = text.rpartition(")")
        pid = int(entry)
        names[pid] = head.partition("(")[2]
        children.setdefault(int(tail.split()[1]), []).append(pid)
    found, todo = [], [root_pid]
    while todo:
        for child in children.get(todo.pop(), []):
            todo.append(child)
            found.append((child, names.get(child, "")))
    return found


def web_processes(root_pid):
    """The web processes among root_pid's descendants (WebKit may put a sandbox in between)."""
    # The kernel keeps 15 characters of the name: "WebKitWebProces".
    return [pid for pid, name in descendants(root_pid) if name.startswith("WebKitWebProc")]


def memory(app_pid):
    """(application USS, web processes' USS) in bytes."""
    app = unique_size(read_rollup(app_pid) or {})
    web = sum(unique_size(read_rollup(pid) or {}) for pid in web_processes(app_pid))
    return app, web
