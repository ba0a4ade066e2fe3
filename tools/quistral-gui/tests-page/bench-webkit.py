#!/usr/bin/python3
"""Benchmark driver (not a test): the same table measurement as bench-table.mjs, in WebKitGTK 4.1,
the web view the application ships with. Needs a display; run under Xvfb:

    xvfb-run -a /usr/bin/python3 bench-webkit.py [count] [--reference]

It starts the page's static server (lib/server.mjs) with node, installs the fake bridge as a
document-start user script and prints the figures as JSON.
"""
import json
import os
import subprocess
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def read(name):
    with open(os.path.join(HERE, name), encoding="utf-8") as f:
        return f.read()


def main():
    args = sys.argv[1:]
    count = next((int(a) for a in args if a.isdigit()), 5000)
    options = {"count": count, "reference": "--reference" in args}

    server = subprocess.Popen(
        ["node", "-e", "import('./lib/server.mjs').then(async (m) => {"
         " const s = await m.startServer(); console.log(s.url); })"],
        cwd=HERE, stdout=subprocess.PIPE, text=True)
    url = server.stdout.readline().strip()

    settings = json.loads(subprocess.check_output(
        ["node", "-e", "import('./lib/harness.mjs').then((m) => console.log(JSON.stringify("
         "{ ...m.defaultAnswers(), get_settings: { value: { ...m.kDefaultSettings, max_alerts: %d } } })))"
         % count], cwd=HERE, text=True))
    bridge = "(%s)(%s)" % (read("lib/fake-bridge.js"), json.dumps({"answers": settings}))
    measure = read("bench/measure-table.js")

    content = WebKit2.UserContentManager()
    content.add_script(WebKit2.UserScript(
        bridge, WebKit2.UserContentInjectedFrames.TOP_FRAME,
        WebKit2.UserScriptInjectionTime.START, None, None))
    content.register_script_message_handler("bench")
    outcome = {}

    def on_message(_manager, result):
        outcome["json"] = result.get_js_value().to_string()
        Gtk.main_quit()

    content.connect("script-message-received::bench", on_message)
    view = WebKit2.WebView.new_with_user_content_manager(content)
    window = Gtk.Window()
    window.set_default_size(1200, 800)
    window.add(view)
    window.show_all()

    script = """
      (async () => {
        const report = (value) => window.webkit.messageHandlers.bench.postMessage(JSON.stringify(value));
        try {
          while (document.getElementById('startup-tip')?.style.display !== 'flex') {
            await new Promise((resolve) => setTimeout(resolve, 20));
          }
          report(await (%s)(%s));
        } catch (error) {
          report({ error: String(error) });
        }
      })();
    """ % (measure, json.dumps(options))

    def on_load(_view, event):
        if event == WebKit2.LoadEvent.FINISHED:
            view.evaluate_javascript(script, -1, None, None, None, None, None)

    view.connect("load-changed", on_load)
    view.load_uri(url)
    GLib.timeout_add_seconds(600, Gtk.main_quit)
    Gtk.main()
    server.terminate()
    print(json.dumps(json.loads(outcome.get("json", '{"error": "timed out"}')), indent=2))


if __name__ == "__main__":
    main()
