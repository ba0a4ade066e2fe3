#!/usr/bin/python3
"""End-to-end run of the page's filters and context menu in the real quistral-gui window.

The application starts on a private Xvfb display with two alerts in its alert cache and a server
address where nothing listens. Checks:
- unticking the tier C pill hides the tier C alert and writes "show_tier_c": false to
  settings.json; after a restart of the executable the pill is still unticked and the alert still
  hidden;
- a real right-click (through the X server) on an alert row opens the page's own context menu at
  the pointer and no other window (the web view's own menu) appears;
- a real click on "Copy Symbol" puts the row's symbol on the X clipboard.

The page's DOM is read through WebKitGTK's remote inspector (webkit_inspector.py).

usage: gui_page_e2e_test.py PATH_TO_QUISTRAL_GUI [--screenshot SHOT.png]
"""

import argparse
import asyncio
import json
import os
import sys

from gui_feed_e2e_test import wait_until
from gui_harness import TestFailure, run, run_in_session
from webkit_inspector import InspectorError, page_console, start_with_inspector

PAGE_TIMEOUT = 120
SAVE_TIMEOUT = 30
MENU_TIMEOUT = 15


def alert(symbol, tier):
    return {
        "timestamp": "2025-03-14T14:29:45Z",
        "symbol": symbol,
        "alert_type": "hod_break",
        "alert_type_code": "H",
        "alert_type_display": "HOD Break",
        "price": 4.5,
        "move_amount": 0.49,
        "move_percent": 12.34,
        "volume": 1250000,
        "volume_display": "1.25M",
        "volume_ratio": 3.2,
        "tier": tier,
        "tier_display": tier,
        "details": "New high of day",
        "recommendation": "TAKE",
        "confidence_score": 0.8,
        "reasoning": ["from the alert cache"],
    }


ALERTS = [alert("PGEA", "A"), alert("PGEC", "C")]

# Start-up has ended once the startup tip shows; the rows and the pill then reflect the settings.
PAGE_STATE = """(() => {
  const tip = document.getElementById('startup-tip');
  return {
    started: tip.style.display === 'flex' || tip.classList.contains('hiding'),
    tierC: document.getElementById('filter-tier-c').checked,
    symbols: [...document.querySelectorAll('#alert-tbody tr.alert-row-1 td.symbol')]
      .map((td) => td.textContent),
  };
})()"""

# The centre of an element in the page's coordinates, which are the window's: the web view
# fills the window.
CENTRE_OF = """((selector) => {
  const box = document.querySelector(selector).getBoundingClientRect();
  return { x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2) };
})(%s)"""

MENU_STATE = """(() => {
  const menu = document.getElementById('context-menu');
  const box = menu.getBoundingClientRect();
  return { open: !menu.classList.contains('hidden'), left: box.left, top: box.top };
})()"""

READ_CLIPBOARD = (
    "import gi; gi.require_version('Gdk', '3.0'); gi.require_version('Gtk', '3.0'); "
    "from gi.repository import Gdk, Gtk; "
    "print(Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text() or '', end='')")


def viewable_windows(env):
    """Ids of the root window's children that are mapped: a menu of the web view would be one."""
    tree = run(["xwininfo", "-root", "-children"], env).stdout
    ids = [line.split()[0] for line in tree.splitlines() if line.strip().startswith("0x")]
    return {i for i in ids if "IsViewable" in run(["xwininfo", "-id", i], env).stdout}


def settings_on_disk(session):
    try:
        with open(os.path.join(session.config_dir, "settings.json"), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


async def open_page(session, executable):
    window, inspector = await start_with_inspector(session, executable, PAGE_TIMEOUT)

    async def started():
        try:
            state = await inspector.evaluate(PAGE_STATE)
        except (InspectorError, asyncio.TimeoutError):
            return None
        return state if state and state["started"] else None

    state = await wait_until(session, "the page's start-up", PAGE_TIMEOUT, started)
    return window, inspector, state


async def click(session, window, inspector, selector, button):
    point = await inspector.evaluate(CENTRE_OF % json.dumps(selector))
    run(["xdotool", "mousemove", "--window", window, str(point["x"]), str(point["y"]),
         "click", str(button)], session.env)
    return point


async def first_run(session, executable):
    window, inspector, state = await open_page(session, executable)
    async with page_console(inspector):
        if state["symbols"] != ["PGEA", "PGEC"] or not state["tierC"]:
            raise TestFailure(f"the page starts with {state}, expected both alerts and tier C on")

        await inspector.evaluate("document.getElementById('filter-tier-c').click()")

        async def saved():
            return settings_on_disk(session).get("show_tier_c") is False

        await wait_until(session, "show_tier_c false in settings.json", SAVE_TIMEOUT, saved)
        state = await inspector.evaluate(PAGE_STATE)
        if state["symbols"] != ["PGEA"]:
            raise TestFailure(f"with tier C off the table shows {state['symbols']}")

        before = await asyncio.to_thread(viewable_windows, session.env)
        point = await click(session, window, inspector, "#alert-tbody tr.alert-row-1 td.price", 3)

        async def menu_open():
            menu = await inspector.evaluate(MENU_STATE)
            return menu if menu["open"] else None

        menu = await wait_until(session, "the context menu", MENU_TIMEOUT, menu_open)
        if abs(menu["left"] - point["x"]) > 1 or abs(menu["top"] - point["y"]) > 1:
            raise TestFailure(f"the menu opened at {menu}, the pointer was at {point}")
        # Give a native menu the time to map before looking for it.
        await asyncio.sleep(1)
        extra = await asyncio.to_thread(viewable_windows, session.env) - before
        if extra:
            raise TestFailure(f"another window appeared over the page: {sorted(extra)}")

        await click(session, window, inspector, "#ctx-copy", 1)

        async def copied():
            text = run(["/usr/bin/python3", "-c", READ_CLIPBOARD], session.env).stdout
            return text if text == "PGEA" else None

        await wait_until(session, "PGEA on the X clipboard", MENU_TIMEOUT, copied)
        if (await inspector.evaluate(MENU_STATE))["open"]:
            raise TestFailure("the menu stayed open after Copy")
    status = await asyncio.to_thread(session.close_and_wait, window)
    if status != 0:
        raise TestFailure(f"exit status {status} after the first run, expected 0")


async def second_run(session, executable, screenshot):
    window, inspector, state = await open_page(session, executable)
    async with page_console(inspector):
        if state["tierC"] or state["symbols"] != ["PGEA"]:
            raise TestFailure(f"after a restart the page shows {state}, expected tier C still off")
        if screenshot:
            await asyncio.to_thread(session.screenshot, screenshot)
    status = await asyncio.to_thread(session.close_and_wait, window)
    if status != 0:
        raise TestFailure(f"exit status {status} after the restart, expected 0")


async def run_test(session, args):
    os.makedirs(session.config_dir)
    with open(os.path.join(session.config_dir, "settings.json"), "w", encoding="utf-8") as f:
        # Port 9 (discard) has no listener here: the feeds fail quietly and retry.
        json.dump({"min_tier": "C", "max_alerts": 1000, "audio_alerts": False,
                   "api_url": "http://127.0.0.1:9"}, f)
    with open(os.path.join(session.config_dir, "alert_cache.json"), "w", encoding="utf-8") as f:
        json.dump(ALERTS, f)
    try:
        await first_run(session, args.executable)
        await second_run(session, args.executable, args.screenshot)
    finally:
        session.kill_app()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("executable")
    parser.add_argument("--screenshot", help="save the screen after the restart here")
    args = parser.parse_args()
    if not run_in_session("quistral-page-e2e-", lambda session: run_test(session, args)):
        return 1
    print("ok: tier C pill saved and restored across a restart, our context menu on a right-click, "
          "Copy on the X clipboard")
    return 0


if __name__ == "__main__":
    sys.exit(main())
