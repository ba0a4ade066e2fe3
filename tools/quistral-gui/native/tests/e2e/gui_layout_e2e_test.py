#!/usr/bin/python3
"""The real quistral-gui window fed by the demo's simulated market, looked at as a trader does.

The demo feed (tools/test-tools/demo-feed, with the canned REST server behind it) streams alerts
with long company names, news and patterns. On a private Xvfb display, with real X pointer input:
- a right-click on a pattern item opens the page's own context menu for the item's symbol, with
  "Remove from Pattern Watchlist" and without "Add to Pattern Watchlist" (a symbol with patterns
  and perhaps no alerts reaches its menu only there), and no other window appears; its "Mute
  Symbol" then mutes the symbol, so that the sidebar shows "Unmute (1)";
- at the window's first size, 1200 x 800, and at its least, 900 x 400: nothing the page draws is
  cut or covered (tests-page/lib/layout-check.js: every control inside its boxes and its own to
  click at each corner, labels on one line, text too wide for its box ending in an ellipsis);
- at both sizes, the context menu opened by a right-click next to the window's right edge lies
  inside the window at its full width, its items on one line;
- at 1200 x 800 and then at 900 x 400, the pane divider dragged with the pointer 250 px to the
  left, and then 500 px to the right (250 px right of where it started); after each drag the
  window made the other size and back: nothing cut or covered, both panes at least 100 px wide
  and inside the window, the table above them at least 80 px high, and back at the size of the
  drag the news pane as wide as dragged;
- the panes dragged to their greatest height at 1200 x 800 and the window made 900 x 400: the
  panes give way, nothing is cut or covered, and back at 1200 x 800 they are as high as dragged;
- at 900 x 400 with the table paused (its button reading "Resume (n)"), the panes dragged to
  their least height and the divider to give first the pattern pane, then the news pane its
  least width: the header as high as before the pause, nothing cut or covered, and the narrow
  pane's header on at most two lines above a whole first item that shows its symbol and the
  start of its headline (a pattern's type).

usage: gui_layout_e2e_test.py PATH_TO_QUISTRAL_GUI --demo-feed PATH_TO_QUISTRAL_DEMO_FEED
                              --rest-server PATH_TO_HTTP_TEST_SERVER_PY [--screenshots DIR]
"""

import argparse
import asyncio
import json
import os
import subprocess
import sys
import traceback

from gui_feed_e2e_test import PAGE_TIMEOUT, SERVER_START_TIMEOUT, RestServer, wait_until
from gui_harness import DIE_WITH_TEST, GuiSession, TestFailure, run, stop_process
from gui_page_e2e_test import viewable_windows
from webkit_inspector import InspectorError, page_console, start_with_inspector

HERE = os.path.dirname(os.path.abspath(__file__))
LAYOUT_CHECK = os.path.join(HERE, "..", "..", "..", "tests-page", "lib", "layout-check.js")
SIZES = ((1200, 800), (900, 400))
CONTENT_TIMEOUT = 90
# What a low window keeps of the table above the panes: its header and about a row.
MIN_TABLE_HEIGHT = 80
STEP_TIMEOUT = 30

# Start-up has ended and the startup tip, which lies over the bottom panes, has gone.
STARTED = """(() => {
  const tip = document.getElementById('startup-tip');
  return tip.classList.contains('hiding') && getComputedStyle(tip).display === 'none';
})()"""

# The demo has filled the window: rows whose company names are too long for their cell, bar
# times, patterns and news.
FILLED = """(() => {
  const names = [...document.querySelectorAll('#alert-tbody .company-name')];
  return {
    rows: document.querySelectorAll('#alert-tbody tr.alert-row-1').length,
    longNames: names.filter((n) => n.scrollWidth > n.parentElement.clientWidth).length,
    barTimes: [...document.querySelectorAll('#alert-tbody td.bar-time')]
      .filter((td) => td.textContent !== '-').length,
    patterns: document.querySelectorAll('#pattern-list .pattern-item').length,
    news: document.querySelectorAll('#news-list .news-item').length,
  };
})()"""

# Notes which pattern item a right-click lands on: the list is redrawn as patterns arrive, so
# the item under the pointer is known only when the click comes. Keeps the page's state at hand
# for MENU, which must answer at once.
WATCH_RIGHT_CLICKS = """(() => {
  window.__rightClicked = null;
  if (window.__watching) return true;
  window.__watching = true;
  import('./store.js').then((store) => { window.__pageState = store.state; });
  document.getElementById('pattern-list').addEventListener('contextmenu', (event) => {
    const item = event.target.closest('.pattern-item');
    window.__rightClicked = item && item.querySelector('.pattern-symbol').textContent;
  }, true);
  return true;
})()"""

MENU = """(() => {
  const menu = document.getElementById('context-menu');
  const shown = (id) => getComputedStyle(document.getElementById(id)).display !== 'none';
  const box = menu.getBoundingClientRect();
  return {
    open: !menu.classList.contains('hidden'),
    symbol: window.__pageState ? window.__pageState.contextMenuSymbol : null,
    clicked: window.__rightClicked,
    add: shown('ctx-add-pattern'),
    remove: shown('ctx-remove-pattern'),
    box: [box.left, box.top, box.right, box.bottom],
  };
})()"""

# A point of an element in the page's coordinates, which are the window's: the web view fills
# the window. `where` is "centre" or "right" (4 px inside the right end).
POINT_OF = """((selector, where) => {
  const node = document.querySelector(selector);
  if (!node) return null;
  const box = node.getBoundingClientRect();
  const x = where === 'right' ? box.right - 4 : box.left + box.width / 2;
  return { x: Math.round(x), y: Math.round(box.top + box.height / 2) };
})(%s, %s)"""


# The bottom panes and the table as laid out now.
PANES = """(() => {
  const box = (id) => {
    const r = document.getElementById(id).getBoundingClientRect();
    return [r.left, r.top, r.right, r.bottom];
  };
  return {
    pattern: box('pattern-pane'), news: box('news-pane'), panes: box('bottom-panes'),
    table: box('table-container'), window: [innerWidth, innerHeight],
    dragging: document.querySelector('.resize-handle.dragging') !== null,
  };
})()"""


def panes_fault(panes):
    """What is wrong with the panes' geometry, or None."""
    width, height = panes["window"]
    pattern, news, bottom, table = (panes[k] for k in ("pattern", "news", "panes", "table"))
    if pattern[2] - pattern[0] < 99.5 or news[2] - news[0] < 99.5:
        return f"a pane under 100 px: pattern {pattern}, news {news}"
    if pattern[0] < -0.5 or news[2] > width + 0.5 or bottom[3] > height + 0.5:
        return f"the panes leave the window ({width} x {height}): {bottom}"
    if bottom[3] - bottom[1] < 99.5 or table[3] - table[1] < MIN_TABLE_HEIGHT - 0.5:
        return f"panes {bottom} or table {table} too low"
    return None


class DemoFeed:
    """The demo's simulated market on loopback, relaying REST requests to the canned server."""

    def __init__(self, executable, rest_port, log_path):
        self._executable = executable
        self._rest_port = rest_port
        self._log_path = log_path
        self._process = None
        self.port = None

    async def start(self):
        with open(self._log_path, "wb") as log:
            self._process = subprocess.Popen(
                DIE_WITH_TEST + [self._executable, "--rest-port", str(self._rest_port)],
                stdout=subprocess.PIPE, stderr=log, text=True)
        try:
            line = await asyncio.wait_for(asyncio.to_thread(self._process.stdout.readline),
                                          SERVER_START_TIMEOUT)
        except asyncio.TimeoutError:
            raise TestFailure("the demo feed did not report its ports")
        if not line:
            raise TestFailure(f"the demo feed ended (status {self._process.poll()})")
        self.port = json.loads(line)["api_port"]

    def stop(self):
        stop_process(self._process)


class Window:
    """The window as the user reaches it: X pointer input where the page says things are."""

    def __init__(self, session, window, inspector):
        self.session = session
        self.window = window
        self.inspector = inspector

    async def point_of(self, selector, where="centre"):
        point = await self.inspector.evaluate(POINT_OF % (json.dumps(selector), json.dumps(where)))
        if not point:
            raise TestFailure(f"no element {selector} on the page")
        return point

    def click_at(self, point, button):
        result = run(["xdotool", "mousemove", "--window", self.window, str(point["x"]),
                      str(point["y"]), "click", str(button)], self.session.env)
        if result.returncode != 0:
            raise TestFailure(f"xdotool failed: {result.stderr}")

    async def click(self, selector, button=1, where="centre"):
        point = await self.point_of(selector, where)
        self.click_at(point, button)
        return point

    async def menu(self):
        return await self.inspector.evaluate(MENU)

    async def menu_opens(self, what):
        async def opened():
            menu = await self.menu()
            return menu if menu["open"] else None

        return await wait_until(self.session, what, STEP_TIMEOUT, opened)

    async def close_menu(self):
        self.click_at({"x": 5, "y": 5}, 1)

        async def closed():
            return not (await self.menu())["open"]

        await wait_until(self.session, "the menu to close", STEP_TIMEOUT, closed)


async def drag(user, selector, dx, dy, steps=10):
    """Drags a handle with the X pointer, in steps, and waits for the drag to end."""
    point = await user.point_of(selector)
    command = ["xdotool", "mousemove", "--window", user.window, str(point["x"]), str(point["y"]),
               "mousedown", "1"]
    for step in range(1, steps + 1):
        command += ["sleep", "0.05", "mousemove", "--window", user.window,
                    str(point["x"] + dx * step // steps), str(point["y"] + dy * step // steps)]
    command += ["sleep", "0.05", "mouseup", "1", "mousemove", "--window", user.window, "2", "2"]
    result = run(command, user.session.env)
    if result.returncode != 0:
        raise TestFailure(f"xdotool failed: {result.stderr}")

    async def ended():
        panes = await page_value(user.inspector, PANES)
        return panes if panes and not panes["dragging"] else None

    return await wait_until(user.session, f"the end of a drag of {selector}", STEP_TIMEOUT, ended)


# Two frames drawn after this is asked: the page has laid itself out for a new window size.
FRAMES = """(() => {
  window.__framesDrawn = false;
  requestAnimationFrame(() => requestAnimationFrame(() => { window.__framesDrawn = true; }));
  return true;
})()"""


async def settled(user, what):
    await user.inspector.evaluate(FRAMES)
    await wait_until(user.session, f"two frames drawn {what}", STEP_TIMEOUT,
                     lambda: page_value(user.inspector, "window.__framesDrawn === true"))


async def check_panes(user, check, size, what, shots):
    """Nothing cut or covered, and the panes whole, at the window's present size."""
    await settled(user, what)
    panes = await user.inspector.evaluate(PANES)
    fault = panes_fault(panes)
    faults = await user.inspector.evaluate(f"({check})(null)")
    if shots:
        name = what.replace(" ", "-").replace(",", "")
        await asyncio.to_thread(user.session.screenshot,
                                os.path.join(shots, f"panes-{name}-{size[0]}x{size[1]}.png"))
    if fault or faults:
        faults = ([fault] if fault else []) + faults
        raise TestFailure(f"{what}, at {size[0]} x {size[1]}: " + "; ".join(faults))
    return panes


async def drags_and_resizes(user, check, shots):
    """The divider dragged at each size and the window resized both ways after each drag; then
    the panes at their greatest height in a low window."""
    for start, other in ((SIZES[0], SIZES[1]), (SIZES[1], SIZES[0])):
        await resize(user, start)
        for dx, name in ((-250, "250 px left"), (500, "250 px right")):
            what = f"divider {name} at {start[0]} x {start[1]}"
            dragged = await drag(user, "#resize-handle-v", dx, 0)
            for size, step in ((start, "dragged"), (other, "resized"), (start, "back")):
                await resize(user, size)
                panes = await check_panes(user, check, size, f"{what}, {step}", shots)
                news_width = panes["news"][2] - panes["news"][0]
                dragged_width = dragged["news"][2] - dragged["news"][0]
                if step == "back" and abs(news_width - dragged_width) > 1.5:
                    raise TestFailure(f"{what}: the news pane is {news_width} px back at the size "
                                      f"of the drag, dragged to {dragged_width} px")
    await resize(user, SIZES[0])
    tall = await drag(user, "#resize-handle-h", 0, -1000)
    height = tall["panes"][3] - tall["panes"][1]
    # Up to 600 px, unless the table would keep less than its least height.
    if abs(height - 600) > 0.5 and abs(tall["table"][3] - tall["table"][1] - MIN_TABLE_HEIGHT) > 0.5:
        raise TestFailure(f"the panes dragged up 1000 px are {height} px high: {tall}")
    await resize(user, SIZES[1])
    await check_panes(user, check, SIZES[1], "tall panes in a low window", shots)
    await resize(user, SIZES[0])
    panes = await check_panes(user, check, SIZES[0], "tall panes back", shots)
    height = panes["panes"][3] - panes["panes"][1]
    dragged = tall["panes"][3] - tall["panes"][1]
    if abs(height - dragged) > 0.5:
        raise TestFailure(f"back at {SIZES[0]} the panes are {height} px high, dragged to {dragged}")


# What a narrow pane shows: how many lines its header takes, and where its list, its first item
# and that item's symbol and headline (a pattern's type) lie, each as [left, top, right, bottom].
NARROW_PANE = """((which) => {
  const pane = document.getElementById(`${which}-pane`);
  const rect = (e) => {
    const r = e.getBoundingClientRect();
    return [r.left, r.top, r.right, r.bottom];
  };
  const lines = [];
  for (const child of pane.querySelector('.pane-header').children) {
    const r = child.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) continue;
    if (!lines.some((l) => r.top < l[1] - 1 && r.bottom > l[0] + 1)) lines.push([r.top, r.bottom]);
  }
  const item = pane.querySelector(which === 'news' ? '.news-item' : '.pattern-item');
  return {
    headerLines: lines.length,
    list: rect(pane.querySelector(which === 'news' ? '.news-list' : '.pattern-list')),
    item: item && rect(item),
    symbol: item && rect(item.querySelector(which === 'news' ? '.news-symbols' : '.pattern-symbol')),
    headline: item && rect(item.querySelector(which === 'news' ? '.news-headline' : '.pattern-type')),
  };
})(%s)"""

HEADER_HEIGHT = "document.getElementById('header').getBoundingClientRect().height"
PAUSE_LABEL = "document.getElementById('pause-btn').textContent"


def narrow_fault(pane):
    """What is wrong with a pane at its least width, or None."""
    def inside(inner, outer):
        return (inner[0] >= outer[0] - 0.5 and inner[1] >= outer[1] - 0.5
                and inner[2] <= outer[2] + 0.5 and inner[3] <= outer[3] + 0.5)

    if pane["headerLines"] > 2:
        return f"its header takes {pane['headerLines']} lines"
    if not pane["item"] or not inside(pane["item"], pane["list"]):
        return f"its first item {pane['item']} is not whole in the list {pane['list']}"
    if pane["symbol"][2] - pane["symbol"][0] < 20 or not inside(pane["symbol"], pane["item"]):
        return f"the item's symbol lies at {pane['symbol']}"
    if pane["headline"][2] - pane["headline"][0] < 40 or not inside(pane["headline"], pane["item"]):
        return f"the item's headline lies at {pane['headline']}"
    return None


async def least_sizes(user, check, shots):
    """At the least window size and with the table paused, each pane in turn at its least size."""
    size = SIZES[1]
    await resize(user, size)
    await settled(user, "at the least size")
    running = await user.inspector.evaluate(HEADER_HEIGHT)
    await user.click("#pause-btn")

    async def paused():
        label = await page_value(user.inspector, PAUSE_LABEL)
        return label if label and label.startswith("Resume (") else None

    await wait_until(user.session, "the table to pause", STEP_TIMEOUT, paused)
    try:
        await drag(user, "#resize-handle-h", 0, 1000)
        for side in ("pattern", "news"):
            what = f"the {side} pane at its least size, paused"
            panes = await page_value(user.inspector, PANES)
            width = panes[side][2] - panes[side][0]
            await drag(user, "#resize-handle-v", round(100 - width) if side == "pattern"
                       else round(width - 100), 0)
            await check_panes(user, check, size, what, shots)
            panes = await user.inspector.evaluate(PANES)
            if abs(panes[side][2] - panes[side][0] - 100) > 0.5 or abs(
                    panes["panes"][3] - panes["panes"][1] - 100) > 0.5:
                raise TestFailure(f"{what}: the panes lie at {panes}")
            fault = narrow_fault(await user.inspector.evaluate(NARROW_PANE % json.dumps(side)))
            if fault:
                raise TestFailure(f"{what}: {fault}")
            header = await user.inspector.evaluate(HEADER_HEIGHT)
            if abs(header - running) > 0.5:
                raise TestFailure(f"{what}: the header is {header} px high, {running} px before "
                                  f"the pause ({await page_value(user.inspector, PAUSE_LABEL)})")
    finally:
        await user.click("#pause-btn")


async def page_value(inspector, expression):
    try:
        return await inspector.evaluate(expression)
    except (InspectorError, asyncio.TimeoutError):
        return None


async def pattern_menu(user):
    """A real right-click on a pattern item: our menu, for its symbol, offering Remove."""
    before = await asyncio.to_thread(viewable_windows, user.session.env)
    await user.inspector.evaluate(WATCH_RIGHT_CLICKS)
    await wait_until(user.session, "the page's state", STEP_TIMEOUT,
                     lambda: page_value(user.inspector, "!!window.__pageState"))
    # On the symbol: the pattern's name carries a tooltip, which would be a window of its own.
    await user.click("#pattern-list .pattern-item .pattern-symbol", button=3)
    menu = await user.menu_opens("the context menu of a pattern item")
    if not menu["clicked"] or menu["symbol"] != menu["clicked"]:
        raise TestFailure(f"a right-click on the pattern of {menu['clicked']} opened {menu}")
    if menu["add"] or not menu["remove"]:
        raise TestFailure(f"the menu of a symbol with a pattern offers {menu}, expected Remove only")
    # Give a menu of the web view the time to map before looking for it.
    await asyncio.sleep(1)
    extra = await asyncio.to_thread(viewable_windows, user.session.env) - before
    if extra:
        raise TestFailure(f"another window appeared over the page: {sorted(extra)}")
    await user.click("#ctx-mute")

    async def muted():
        text = await page_value(user.inspector, "(() => { const b = document.getElementById("
                                "'unmute-all-btn'); return getComputedStyle(b).display !== 'none'"
                                " && b.textContent; })()")
        return text if text == "Unmute (1)" else None

    await wait_until(user.session, "Unmute (1) after Mute Symbol", STEP_TIMEOUT, muted)
    return menu["symbol"]


async def check_layout(user, check, size, shots):
    """Nothing cut or covered on the page, then in a menu opened next to the right edge."""
    faults = await user.inspector.evaluate(f"({check})(null)")
    if shots:
        await asyncio.to_thread(user.session.screenshot,
                                os.path.join(shots, f"layout-{size[0]}x{size[1]}.png"))
    if faults:
        raise TestFailure(f"at {size[0]} x {size[1]}: " + "; ".join(faults))
    point = await user.click("#alert-tbody tr.alert-row-1 td:last-child", button=3, where="right")
    menu = await user.menu_opens(f"the context menu next to the right edge at {size}")
    left, top, right, bottom = menu["box"]
    if left > point["x"] or right > size[0] + 0.5 or bottom > size[1] + 0.5 or left < 0 or top < 0:
        raise TestFailure(f"at {size}, a menu opened at {point} lies at {menu['box']}")
    faults = await user.inspector.evaluate(f"({check})('#context-menu')")
    if shots:
        await asyncio.to_thread(user.session.screenshot,
                                os.path.join(shots, f"menu-{size[0]}x{size[1]}.png"))
    if faults:
        raise TestFailure(f"the menu at {size[0]} x {size[1]}: " + "; ".join(faults))
    await user.close_menu()


async def resize(user, size):
    result = run(["xdotool", "windowsize", user.window, str(size[0]), str(size[1])],
                 user.session.env)
    if result.returncode != 0:
        raise TestFailure(f"xdotool windowsize failed: {result.stderr}")

    async def resized():
        inner = await page_value(user.inspector, "[innerWidth, innerHeight]")
        return inner == list(size)

    try:
        await wait_until(user.session, f"the page at {size}", STEP_TIMEOUT, resized)
    except TestFailure as failure:
        inner = await page_value(user.inspector, "[innerWidth, innerHeight]")
        raise TestFailure(f"{failure}; the page is {inner}")


async def run_test(session, args):
    with open(LAYOUT_CHECK, encoding="utf-8") as file:
        check = file.read().strip()
    rest = RestServer(args.rest_server, os.path.join(session.tmp, "rest.log"))
    demo = None
    try:
        await rest.start()
        demo = DemoFeed(args.demo_feed, rest.port, os.path.join(session.tmp, "demo-feed.log"))
        await demo.start()
        os.makedirs(session.config_dir)
        with open(os.path.join(session.config_dir, "settings.json"), "w", encoding="utf-8") as f:
            json.dump({"min_tier": "C", "max_alerts": 1000, "audio_alerts": False,
                       "api_url": f"http://127.0.0.1:{demo.port}"}, f)
        window, inspector = await start_with_inspector(session, args.executable, PAGE_TIMEOUT)
        user = Window(session, window, inspector)
        async with page_console(inspector):
            await wait_until(session, "the end of start-up", PAGE_TIMEOUT,
                             lambda: page_value(inspector, STARTED))

            async def filled():
                state = await page_value(inspector, FILLED)
                return state if state and all(state.values()) else None

            try:
                await wait_until(session, "long names, bar times, patterns and news",
                                 CONTENT_TIMEOUT, filled)
            except TestFailure as failure:
                raise TestFailure(f"{failure}; the page shows {await page_value(inspector, FILLED)}")
            inner = await page_value(inspector, "[innerWidth, innerHeight]")
            if inner != list(SIZES[0]):
                raise TestFailure(f"the window opened at {inner}, expected {list(SIZES[0])}")
            symbol = await pattern_menu(user)
            for size in SIZES:
                if size != SIZES[0]:
                    await resize(user, size)
                await check_layout(user, check, size, args.screenshots)
            await drags_and_resizes(user, check, args.screenshots)
            await least_sizes(user, check, args.screenshots)
        status = await asyncio.to_thread(session.close_and_wait, window)
        if status != 0:
            raise TestFailure(f"exit status {status} after the window was closed, expected 0")
    finally:
        session.kill_app()
        if demo is not None:
            demo.stop()
        rest.stop()
    return (f"our menu with Remove on a right-click on the pattern of {symbol}; nothing cut or "
            f"covered at " + " and ".join(f"{w} x {h}" for w, h in SIZES) +
            ", nor after divider drags and window resizes both ways; panes whole; each pane "
            "readable at its least size with the table paused")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("executable")
    parser.add_argument("--demo-feed", required=True, help="path of quistral-demo-feed")
    parser.add_argument("--rest-server", required=True, help="path of http_test_server.py")
    parser.add_argument("--screenshots", help="save the screen at each size into this folder")
    args = parser.parse_args()
    with GuiSession("quistral-layout-e2e-") as session:
        try:
            message = asyncio.run(run_test(session, args))
        except Exception as failure:  # noqa: BLE001 - any failure gets the logs
            if not isinstance(failure, TestFailure):
                traceback.print_exc()
            session.report_failure(failure, [
                ("REST server", os.path.join(session.tmp, "rest.log")),
                ("demo feed", os.path.join(session.tmp, "demo-feed.log"))])
            return 1
    print("ok: " + message)
    return 0


if __name__ == "__main__":
    sys.exit(main())
