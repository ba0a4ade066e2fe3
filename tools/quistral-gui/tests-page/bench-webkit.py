#!/usr/bin/python3
"""Benchmark driver (not a test): the same table measurement as bench-table.mjs, in WebKitGTK 4.1,
the web view the application ships with. Needs a display; run under Xvfb:

    xvfb-run -a /usr/bin/python3 bench-webkit.py [count] [--reference]
    xvfb-run -a /usr/bin/python3 bench-webkit.py [count] --feed [--seconds=S] [--batched-only]
        [--rates=100,1000] [--contexts]
    xvfb-run -a /usr/bin/python3 bench-webkit.py [count] --timeline [--seconds=S]

It starts the page's static server (lib/server.mjs) with node, installs the fake bridge as a
document-start user script and prints the figures as JSON. With --feed it feeds alerts at 100/s
and 1,000/s into a full table, in batches and one event per delivery (the reference), and prints
the CPU time of the web process per alert, net of an idle run of the same length. The runs one
event per delivery take minutes on a slow machine; --batched-only leaves them out; --rates picks
other rates (1/s needs --seconds of a minute or so to count); --contexts adds a breaking-news
context of a listed symbol to each delivery, as a real feed mixes them in. With
--timeline it feeds a full table at 1/s, then at 1/s with a news context beside each alert, and
prints what WebKit's timeline recorded per alert, net of an idle run: run-loop turns, style
recalculations, layouts (those whose root covers the whole window, those forced by the page's
script), paints with their area, timers and observer callbacks. The timeline's own cost makes its CPU
figures meaningless; take those from --feed. With
--screenshot=FILE it writes the window as a PNG at the end, once the last highlight has faded, to
compare the table's looks between two trees.

The view paints as the application's does: without GL compositing when the machine has no render
node. Audio alerts are off: an open audio context keeps a sound pipeline running in the web
process, whose CPU time would read as the table's.
"""
import json
import os
import socket
import subprocess
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gdk, GLib, Gtk, WebKit2  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "soak"))

# The application's rule for painting without GL compositing (no render node), so that the
# figures are those of the path the application takes on this machine.
from webkit_compositing import paint_without_compositing  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "native", "tests", "e2e"))
import webkit_timeline  # noqa: E402

TIMELINE_RUNS = [("idle", {"rate": 0}), ("alerts@1/s", {"rate": 1}),
                 ("alerts+contexts@1/s", {"rate": 1, "contexts": True})]


def feed_run_list(rates, contexts):
    return [("idle", {"rate": 0})] + [
        ("%s@%g/s" % (name, rate), {"rate": rate, "perEvent": per_event, "contexts": contexts})
        for rate in rates for name, per_event in (("batched", False), ("perEvent", True))]


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def web_process_cpu_seconds():
    """CPU time so far of this process's web content children."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid, encoding="utf-8") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == os.getpid() and name.startswith("WebKitWebProces"):
            total += (int(fields[11]) + int(fields[12])) / tick
    return total


def feed_runs(batched_only, rates, contexts):
    return [run for run in feed_run_list(rates, contexts) if not (batched_only and run[1].get("perEvent"))]


def feed_report(marks, runs, count, seconds):
    idle = marks["idle"]
    idle_rate = idle["cpu"] / idle["outcome"]["seconds"]
    report = {"count": count, "seconds": seconds, "idleCpuMs": round(idle["cpu"] * 1000)}
    for name, _ in runs[1:]:
        run = marks[name]
        out = run["outcome"]
        net = run["cpu"] - idle_rate * out["seconds"]
        report[name] = {"alerts": out["alerts"], "deliveries": out["deliveries"], "seconds": out["seconds"],
                        "worstLagMs": out["worstLagMs"], "webProcessMsPerAlert": round(net * 1000 / out["alerts"], 3),
                        # A batch costs about one frame whatever it holds, so a cheaper frame also
                        # shows as more deliveries at the same rate: this is the figure per frame.
                        "webProcessMsPerDelivery": round(net * 1000 / out["deliveries"], 1)}
    return report


def timeline_report(marks, runs, count, seconds):
    window_area = 1200 * 800
    counted = {name: {"seconds": marks[name]["outcome"]["seconds"],
                      "alerts": marks[name]["outcome"]["alerts"],
                      "counts": webkit_timeline.count(marks[name]["records"], window_area)}
               for name, _ in runs}
    idle = counted["idle"]
    report = {"count": count, "seconds": seconds, "idle": idle}
    for name, _ in runs[1:]:
        run = counted[name]
        report[name] = {"alerts": run["alerts"], "perAlert": webkit_timeline.per_alert(run, idle, run["alerts"]),
                        "total": run["counts"]}
    return report


def read(name):
    with open(os.path.join(HERE, name), encoding="utf-8") as f:
        return f.read()


def main():
    args = sys.argv[1:]
    count = next((int(a) for a in args if a.isdigit()), 5000)
    feed = "--feed" in args
    timeline = "--timeline" in args
    seconds = next((float(a[10:]) for a in args if a.startswith("--seconds=")), 20.0 if timeline else 5.0)
    options = {"count": count, "reference": "--reference" in args}
    rates = next(([float(r) for r in a[8:].split(",")] for a in args if a.startswith("--rates=")), [100.0, 1000.0])
    runs = TIMELINE_RUNS if timeline else feed_runs("--batched-only" in args, rates, "--contexts" in args)
    recorder = None
    if timeline:
        # The inspector serves the bench's own web view; WebKit reads the address as it starts.
        os.environ["WEBKIT_INSPECTOR_HTTP_SERVER"] = "127.0.0.1:%d" % free_port()
    screenshot = next((a[13:] for a in args if a.startswith("--screenshot=")), None)

    server = subprocess.Popen(
        ["node", "-e", "import('./lib/server.mjs').then(async (m) => {"
         " const s = await m.startServer(); console.log(s.url); })"],
        cwd=HERE, stdout=subprocess.PIPE, text=True)
    url = server.stdout.readline().strip()

    settings = json.loads(subprocess.check_output(
        ["node", "-e", "import('./lib/harness.mjs').then((m) => console.log(JSON.stringify("
         "{ ...m.defaultAnswers(), get_settings: { value: { ...m.kDefaultSettings, max_alerts: %d,"
         " audio_alerts: false } } })))"
         % count], cwd=HERE, text=True))
    bridge = "(%s)(%s)" % (read("lib/fake-bridge.js"), json.dumps({"answers": settings}))
    alert_of = read("bench/feed-alert.js")

    content = WebKit2.UserContentManager()
    content.add_script(WebKit2.UserScript(
        bridge, WebKit2.UserContentInjectedFrames.TOP_FRAME,
        WebKit2.UserScriptInjectionTime.START, None, None))
    content.register_script_message_handler("bench")
    outcome = {}
    marks = {}

    def go():
        view.evaluate_javascript("window.__go()", -1, None, None, None, None, None)
        return False

    def started(error):
        if error is None:
            GLib.idle_add(go)
            return
        outcome["json"] = json.dumps({"error": "timeline: %r" % error})
        GLib.idle_add(Gtk.main_quit)

    def on_message(_manager, result):
        message = json.loads(result.get_js_value().to_string())
        if "mark" in message and timeline:
            mark = marks.setdefault(message["name"], {})
            if message["mark"] == "start":
                recorder.start(started)
            else:
                mark["outcome"] = message["outcome"]
                recorder.stop(lambda records: (mark.__setitem__("records", records), GLib.idle_add(go)))
            return
        if "mark" in message:
            # Read as the page reaches each mark; the page waits a little after each.
            mark = marks.setdefault(message["name"], {})
            if message["mark"] == "start":
                mark["start"] = web_process_cpu_seconds()
            else:
                mark["cpu"] = web_process_cpu_seconds() - mark["start"]
                mark["outcome"] = message["outcome"]
            return
        if timeline:
            outcome["json"] = json.dumps(timeline_report(marks, runs, count, seconds))
        elif feed:
            outcome["json"] = json.dumps(feed_report(marks, runs, count, seconds))
        else:
            outcome["json"] = json.dumps(message["result"])
        if recorder is not None:
            recorder.close()
        if screenshot:
            GLib.timeout_add(1500, take_screenshot)
        else:
            Gtk.main_quit()

    def take_screenshot():
        try:
            gdk_window = window.get_window()
            Gdk.pixbuf_get_from_window(gdk_window, 0, 0, gdk_window.get_width(),
                                       gdk_window.get_height()).savev(screenshot, "png", [], [])
        finally:
            Gtk.main_quit()
        return False

    content.connect("script-message-received::bench", on_message)
    view = WebKit2.WebView.new_with_user_content_manager(content)
    if timeline:
        view.get_settings().set_enable_developer_extras(True)
    if paint_without_compositing():
        view.get_settings().set_hardware_acceleration_policy(
            WebKit2.HardwareAccelerationPolicy.NEVER)
    window = Gtk.Window()
    window.set_default_size(1200, 800)
    window.add(view)
    window.show_all()

    if timeline:
        work = """
          const feed = %s;
          const alertOf = %s;
          const options = %s;
          // Each mark waits for the timeline to start or stop.
          const go = () => new Promise((resolve) => { window.__go = resolve; });
          await feed({ ...options, rate: 0, seconds: 0.5 }, alertOf);
          // The startup tip fades out on its own after eight seconds; the idle run comes after.
          while (document.getElementById('startup-tip').style.display !== 'none') {
            await new Promise((resolve) => setTimeout(resolve, 100));
          }
          await new Promise((resolve) => setTimeout(resolve, 1000));
          for (const [name, run] of %s) {
            post({ mark: 'start', name });
            await go();
            const outcome = await feed({ ...options, ...run }, alertOf);
            // The last highlight has gone before the recording ends.
            await new Promise((resolve) => setTimeout(resolve, 1500));
            outcome.seconds += 1.5;
            post({ mark: 'end', name, outcome });
            await go();
          }
          return {};
        """ % (read("bench/measure-feed.js"), alert_of, json.dumps({"count": count, "seconds": seconds}),
               json.dumps(runs))
    elif feed:
        work = """
          const feed = %s;
          const alertOf = %s;
          const options = %s;
          await feed({ ...options, rate: 0, seconds: 0.5 }, alertOf);
          for (const [name, run] of %s) {
            post({ mark: 'start', name });
            await pause();
            const outcome = await feed({ ...options, ...run }, alertOf);
            post({ mark: 'end', name, outcome });
            await pause();
          }
          return {};
        """ % (read("bench/measure-feed.js"), alert_of, json.dumps({"count": count, "seconds": seconds}),
               json.dumps(runs))
    else:
        work = "return (%s)(%s, %s);" % (read("bench/measure-table.js"), json.dumps(options), alert_of)
    script = """
      (async () => {
        const post = (value) => window.webkit.messageHandlers.bench.postMessage(JSON.stringify(value));
        const pause = () => new Promise((resolve) => setTimeout(resolve, 50));
        try {
          while (document.getElementById('startup-tip')?.style.display !== 'flex') {
            await new Promise((resolve) => setTimeout(resolve, 20));
          }
          post({ result: await (async () => { %s })() });
        } catch (error) {
          post({ result: { error: String(error) } });
        }
      })();
    """ % work

    def on_load(_view, event):
        if event == WebKit2.LoadEvent.FINISHED:
            view.evaluate_javascript(script, -1, None, None, None, None, None)

    if timeline:
        recorder = webkit_timeline.TimelineRecorder(int(os.environ["WEBKIT_INSPECTOR_HTTP_SERVER"].split(":")[1]))
    view.connect("load-changed", on_load)
    view.load_uri(url)
    GLib.timeout_add_seconds(600, Gtk.main_quit)
    Gtk.main()
    server.terminate()
    print(json.dumps(json.loads(outcome.get("json", '{"error": "timed out"}')), indent=2))


if __name__ == "__main__":
    main()
