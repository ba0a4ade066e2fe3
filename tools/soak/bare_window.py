#!/usr/bin/python3
"""The reference window of socket_to_screen.py: a bare WebKitGTK 4.1 window showing
bare_window.html, which reads the alert feed at FEED itself and puts each alert's rows on top of one
plain table.

It is set up as the application sets up its own web view, so that only the way from the socket to
the table differs: the same window size, developer extras on (the remote inspector reads the page
through them), and the same hardware-acceleration policy: without a DRM render node the page is
painted without GL compositing, unless WEBKIT_DISABLE_COMPOSITING_MODE or
WEBKIT_FORCE_COMPOSITING_MODE is set.

With --flash each alert's rows flash as the application's new rows do, with the application's own
style sheet and script for it: the same window then also does the work the flash costs, which
tells that cost apart from the rest.

usage: bare_window.py FEED [--max-alerts N] [--rows N] [--user-script FILE] [--flash]
"""

import argparse
import os
import re
import sys
import urllib.parse

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gtk, WebKit2  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
APP_SRC = os.path.join(HERE, "..", "quistral-gui", "src")
TITLE = "bare alert table"
WIDTH, HEIGHT = 1200, 800
RENDER_NODE = re.compile(r"renderD\d+$")


def has_render_node(dri="/dev/dri"):
    try:
        names = os.listdir(dri)
    except OSError:
        return False
    return any(RENDER_NODE.match(name) and os.access(os.path.join(dri, name), os.R_OK | os.W_OK)
               for name in names)


def paint_without_compositing():
    if "WEBKIT_DISABLE_COMPOSITING_MODE" in os.environ or \
            "WEBKIT_FORCE_COMPOSITING_MODE" in os.environ:
        return False
    return not has_render_node()


def app_flash():
    """The application's flash of a new row: its style sheet, and its steps' module as a plain
    script (the module imports nothing; only its exports are made plain declarations)."""
    with open(os.path.join(APP_SRC, "styles", "flash.css"), encoding="utf-8") as sheet:
        style = sheet.read()
    with open(os.path.join(APP_SRC, "flash.js"), encoding="utf-8") as module:
        script = module.read()
    if re.search(r"(?m)^\s*import\b", script) or "startFlash" not in script:
        sys.exit(f"bare_window.py: {APP_SRC}/flash.js no longer reads as a plain script")
    return style, re.sub(r"(?m)^export ", "", script)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("feed", help="the alert feed's WebSocket address")
    parser.add_argument("--max-alerts", type=int, default=5000, help="alerts the list keeps")
    parser.add_argument("--rows", type=int, default=50, help="alerts the table shows")
    parser.add_argument("--user-script", metavar="FILE",
                        help="a script to run in the page once its document is parsed")
    parser.add_argument("--flash", action="store_true",
                        help="new rows flash as the application's do")
    args = parser.parse_args()

    settings = WebKit2.Settings()
    settings.set_enable_developer_extras(True)
    if paint_without_compositing():
        settings.set_hardware_acceleration_policy(WebKit2.HardwareAccelerationPolicy.NEVER)
    content = WebKit2.UserContentManager()
    if args.user_script:
        with open(args.user_script, encoding="utf-8") as script:
            content.add_script(WebKit2.UserScript(
                script.read(), WebKit2.UserContentInjectedFrames.TOP_FRAME,
                WebKit2.UserScriptInjectionTime.END, None, None))
    if args.flash:
        style, script = app_flash()
        content.add_style_sheet(WebKit2.UserStyleSheet(
            style, WebKit2.UserContentInjectedFrames.TOP_FRAME,
            WebKit2.UserStyleLevel.AUTHOR, None, None))
        content.add_script(WebKit2.UserScript(
            script, WebKit2.UserContentInjectedFrames.TOP_FRAME,
            WebKit2.UserScriptInjectionTime.START, None, None))
    view = WebKit2.WebView(settings=settings, user_content_manager=content)
    window = Gtk.Window(title=TITLE)
    window.set_default_size(WIDTH, HEIGHT)
    window.add(view)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    query = {"feed": args.feed, "max": args.max_alerts, "rows": args.rows}
    if args.flash:
        query["flash"] = 1
    page = urllib.parse.quote(os.path.join(HERE, "bare_window.html"))
    view.load_uri(f"file://{page}?{urllib.parse.urlencode(query)}")
    Gtk.main()
    return 0


if __name__ == "__main__":
    sys.exit(main())
