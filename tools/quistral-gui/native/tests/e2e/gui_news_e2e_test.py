#!/usr/bin/python3
"""End-to-end run of the news and pattern panes in the real quistral-gui executable.

The loopback origin of gui_feed_e2e_test.py (our own WebSocket feeds behind a front door with the
canned REST server) sends, once the page is ready:
- a pattern over the pattern feed, which must show as the top item of the pattern pane;
- an article over the news feed, which must show as the top item of the news pane;
- an alert and then a breaking-news context of its symbol over the alert feed: the alert's row
  must carry the breaking-news mark and the context's article must join the news pane as
  contract news.
A double-click on the article (a real pointer double-click through xdotool) opens the article
dialog, which must show the body the REST server returns for that id. That body is hostile
(script, inline handlers, a fixed overlay, a base element, a form, a meta refresh, svg script, a
javascript: link): only its text and its web link may remain inside the dialog, and nothing
outside the dialog may change. The body is longer than the dialog shows: real key presses (Page
Down, End, Home) scroll its text, as the dialog hands it the focus when it opens, and again after
a Tab round inside the dialog. With the article's item selected, Enter on Pause pauses and opens
no article; Shift+Tab from the settings dialog's first control lands on its last.

usage: gui_news_e2e_test.py PATH_TO_QUISTRAL_GUI --rest-server PATH_TO_HTTP_TEST_SERVER_PY
"""

import asyncio
import datetime
import json
import os
import sys

from gui_feed_e2e_test import (FEED_PATHS, FEED_TIMEOUT, PAGE_TIMEOUT, ROW_TIMEOUT, FeedServer,
                               RestServer, wait_until)
from gui_harness import TestFailure, run
from loopback_run import loopback_origin, run_script
from webkit_inspector import InspectorError, page_console, start_with_inspector

SYMBOL = "QNWS"
ARTICLE_ID = "e2e-article/1"
CONTEXT_ARTICLE_ID = "e2e-context-1"
HOSTILE_BODY = (
    '<p>Loopback article body.</p>'
    '<script>window.__pwned = "script"</script>'
    '<img src="x" onerror="window.__pwned = \'handler\'">'
    '<div style="position:fixed;inset:0;z-index:9999;background:#fff">Overlay text</div>'
    '<base href="https://evil.example/">'
    '<form action="https://evil.example/"><input name="api_key"></form>'
    '<meta http-equiv="refresh" content="0;url=https://evil.example/">'
    '<svg><script>window.__pwned = "svg"</script></svg>'
    '<a href="javascript:window.__pwned=\'link\'">Bad link</a> '
    '<a href="https://news.example/original" style="color:red">Good link</a>'
)
# Far more text than the dialog's 400 px show.
LONG_TEXT = " ".join(f"Line {n} of the article." for n in range(1, 121))
HOSTILE_BODY += f"<p>{LONG_TEXT}</p>"
EXPECTED_TEXT = "Loopback article body.Overlay textBad link Good link" + LONG_TEXT

# The article text's scroll offset and the greatest it can take.
SCROLL = """(() => {
  const text = document.getElementById('news-modal-content');
  return [text.scrollTop, text.scrollHeight - text.clientHeight];
})()"""

# Where the keyboard is: the focused element (by id, or by tag and type) and the dialog holding it;
# with the states the keys below may change.
FOCUS = """(() => {
  const e = document.activeElement;
  const dialog = e && e.closest('.modal');
  return {
    at: e ? (e.id || e.localName + (e.type ? ':' + e.type : '')) : null,
    dialog: dialog ? dialog.id : null,
    paused: document.getElementById('pause-btn').classList.contains('paused'),
    articleShown: !document.getElementById('news-modal').classList.contains('hidden'),
    settingsShown: !document.getElementById('settings-modal').classList.contains('hidden'),
    selected: document.querySelector('#news-list .news-item.selected') !== null,
  };
})()"""


def utc_now(minutes=0):
    moment = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(minutes=minutes)
    return moment.replace(microsecond=0).isoformat().replace("+00:00", "Z")


ARTICLE = {
    "article_id": ARTICLE_ID, "source": "benzinga", "symbols": [SYMBOL],
    "headline": "Loopback headline from the news feed", "summary": None,
    "url": "https://news.example/original", "author": None, "timestamp": utc_now(),
    "created_at": None,
}
PATTERN = {
    "symbol": SYMBOL, "pattern_type": "bull_flag_breakout", "direction": "long",
    "entry_price": 12.5, "stop_loss": None, "target": None, "tier": "A", "confidence": 0.9,
    "timestamp": utc_now(), "timeframe": None, "notes": None,
}
ALERT = {
    "symbol": SYMBOL, "alert_type": "hod_break", "alert_type_code": "H",
    "alert_type_display": "HOD Break", "price": 12.34, "move_amount": 1.2, "move_percent": 10.8,
    "volume": 500000, "volume_display": "500K", "volume_ratio": 3.0, "tier": "B",
    "tier_display": "B", "details": "Loopback alert", "country": "USA",
    "company_name": "Loopback News Corp", "float_shares": 5000000, "float_display": "5.0M",
    "recommendation": "TAKE", "confidence_score": 0.8, "reasoning": [],
}
CONTEXT = {
    "symbol": SYMBOL, "timestamp": utc_now(), "has_breaking_news": True,
    "articles": [{"provider": "BZ", "article_id": CONTEXT_ARTICLE_ID,
                  "headline": "Loopback breaking story", "article_time": utc_now(-1),
                  "matched_keywords": ["FDA"]}],
    "lookback_minutes": 60, "keywords": ["FDA"], "news_sentiment": 0.9,
}
ARTICLE_WITH_CONTENT = {
    "article_id": ARTICLE_ID, "source": "benzinga", "symbols": [SYMBOL],
    "headline": ARTICLE["headline"], "summary": "", "content": HOSTILE_BODY,
    "url": "https://news.example/original", "author": "", "timestamp": ARTICLE["timestamp"],
    "has_content": True,
}

PANES = """(() => {
  const text = (node) => (node ? node.textContent : null);
  const symbolCell = [...document.querySelectorAll('#alert-tbody tr.alert-row-1 td.symbol')]
    .find((td) => td.firstChild && td.firstChild.textContent === %s);
  const pattern = document.querySelector('#pattern-list .pattern-item');
  return {
    alertsTotal: text(document.getElementById('stat-total-count')),
    newsBadge: document.getElementById('news-connection-status').className,
    patternBadge: document.getElementById('pattern-connection-status').className,
    pattern: pattern && [...pattern.children].map((s) => s.textContent).slice(0, 5),
    news: [...document.querySelectorAll('#news-list .news-item')].slice(0, 3).map((item) => ({
      id: item.dataset.articleId, cls: item.className,
      spans: [...item.children].map((s) => s.textContent).slice(0, 3) })),
    alertCell: symbolCell ? symbolCell.className : null,
  };
})()""" % json.dumps(SYMBOL)

# Where the article's item is on the screen, relative to the window's top left corner: the web
# view fills the window, so page coordinates are window coordinates.
ITEM_POINT = """(() => {
  const item = [...document.querySelectorAll('#news-list .news-item')]
    .find((node) => node.dataset.articleId === %s);
  if (!item) return null;
  item.scrollIntoView({ block: 'nearest' });
  const box = item.querySelector('.news-headline').getBoundingClientRect();
  return { x: Math.round(box.left + 10), y: Math.round(box.top + box.height / 2) };
})()""" % json.dumps(ARTICLE_ID)

OUTSIDE = """(() => ({
  base: document.baseURI,
  location: String(location.href),
  // The table and the lists change on their own; what no article may add anywhere is counted.
  risky: document.querySelectorAll(
    'script, style, base, form, meta, link, iframe, frame, object, embed, svg').length,
  bodyChildren: document.body.children.length,
  fixed: [...document.querySelectorAll('body *')]
    .filter((n) => getComputedStyle(n).position === 'fixed').map((n) => n.id || n.className),
  pwned: window.__pwned === undefined ? null : String(window.__pwned),
  app: document.getElementById('app').parentElement === document.body,
}))()"""

DIALOG = """(() => {
  const box = document.getElementById('news-modal-content');
  const all = [...box.querySelectorAll('*')];
  return {
    hidden: document.getElementById('news-modal').classList.contains('hidden'),
    headline: document.getElementById('news-modal-headline').textContent,
    text: box.textContent,
    tags: [...new Set(all.map((n) => n.localName))].sort(),
    attributes: [...new Set(all.flatMap((n) => [...n.attributes].map((a) => n.localName + '[' + a.name + ']')))].sort(),
    links: [...box.querySelectorAll('a[href]')].map((a) => [a.getAttribute('href'), a.target, a.rel]),
    fixed: all.some((n) => getComputedStyle(n).position === 'fixed'),
  };
})()"""


class RoutedRest(RestServer):
    """The REST server of the feed test, which also takes scripted routes."""

    async def route(self, route):
        self._process.stdin.write(json.dumps(dict(route, op="route")) + "\n")
        self._process.stdin.flush()
        await self._read_line("the route's confirmation")


class PaneFeeds(FeedServer):
    """The feed server of the feed test, which also keeps the news and pattern connections."""

    def __init__(self):
        super().__init__()
        self.connections = {}

    async def _handle(self, connection):
        self.connections[connection.path] = connection
        await super()._handle(connection)

    async def send(self, path, kind, data):
        await self.connections[path].send(json.dumps({"type": kind, "data": data}))


async def double_click(session, window, point):
    def click():
        done = run(["xdotool", "mousemove", "--window", window, str(point["x"]), str(point["y"]),
                    "click", "--repeat", "2", "--delay", "80", "1"], session.env)
        if done.returncode != 0:
            raise TestFailure(f"xdotool failed: {done.stderr}")
    await asyncio.to_thread(click)


async def run_checks(session, args, rest, feeds):
    window, inspector = await start_with_inspector(session, args.executable, PAGE_TIMEOUT)
    async with page_console(inspector):
        async def feeds_up():
            return set(FEED_PATHS) <= set(feeds.connections)

        try:
            await wait_until(session, "the three feed connections", FEED_TIMEOUT, feeds_up)
        except TestFailure as failure:
            raise TestFailure(f"{failure}; feed connections so far: {feeds.paths}")

        async def evaluate(expression):
            try:
                return await inspector.evaluate(expression)
            except (InspectorError, asyncio.TimeoutError) as error:
                return {"error": str(error)}

        async def until(what, probe, timeout=ROW_TIMEOUT):
            last = {}

            async def attempt():
                last["state"] = await evaluate(PANES)
                return probe(last["state"]) and last["state"]
            try:
                return await wait_until(session, what, timeout, attempt)
            except TestFailure as failure:
                raise TestFailure(f"{failure}; the page shows {last.get('state')}")

        # Both pane badges connected and the news history in: start-up is over.
        await until("both pane badges connected and the news history", lambda s: (
            "connected" in s.get("newsBadge", "").split() and
            "connected" in s.get("patternBadge", "").split() and len(s.get("news") or []) > 0),
            PAGE_TIMEOUT)
        before = await evaluate(OUTSIDE)

        await feeds.send(FEED_PATHS[2], "Pattern", PATTERN)
        await until("the pattern in the pattern pane", lambda s: s.get("pattern") == [
            SYMBOL, "▲", "bull flag breakout", "@$12.50", "A"])

        await feeds.send(FEED_PATHS[1], "Article", ARTICLE)
        await until("the article on top of the news pane", lambda s: s["news"][0] == {
            "id": ARTICLE_ID, "cls": "news-item new-row",
            "spans": ["BZ", SYMBOL, ARTICLE["headline"]]} or s["news"][0] == {
            "id": ARTICLE_ID, "cls": "news-item", "spans": ["BZ", SYMBOL, ARTICLE["headline"]]})

        await feeds.send(FEED_PATHS[0], "Alert", dict(ALERT, timestamp=utc_now()))
        await until(f"the alert row of {SYMBOL}", lambda s: s.get("alertCell") is not None)
        await feeds.send(FEED_PATHS[0], "NewsContext", CONTEXT)
        state = await until("the breaking-news mark and the contract news item", lambda s: (
            "has-breaking-news" in (s.get("alertCell") or "").split() and
            s["news"][0]["id"] == CONTEXT_ARTICLE_ID))
        contract = state["news"][0]
        if "contract-news" not in contract["cls"].split() or \
                contract["spans"] != ["BZ", SYMBOL, "Loopback breaking story"]:
            raise TestFailure(f"the contract news item shows {contract}")

        await rest.route({"method": "GET", "path": "/api/news/e2e-article%2F1", "status": 200,
                          "headers": [["Content-Type", "application/json"]],
                          "body": json.dumps(ARTICLE_WITH_CONTENT)})
        point = await evaluate(ITEM_POINT)
        if not point or "error" in point:
            raise TestFailure(f"the article's item is not drawn: {point}")
        await double_click(session, window, point)

        async def dialog_filled():
            shown = await evaluate(DIALOG)
            return shown if shown.get("text") not in (None, "Loading...") else None
        dialog = await wait_until(session, "the article dialog's text", ROW_TIMEOUT, dialog_filled)
        wanted = {
            "hidden": False, "headline": ARTICLE["headline"], "text": EXPECTED_TEXT,
            "links": [["https://news.example/original", "_blank", "noopener noreferrer"]],
            "fixed": False,
        }
        if {k: dialog[k] for k in wanted} != wanted:
            raise TestFailure(f"the dialog shows {dialog}, expected {wanted}")
        allowed_tags = {"p", "div", "a", "img"}
        allowed_attributes = {"a[href]", "a[target]", "a[rel]"}
        if not set(dialog["tags"]) <= allowed_tags or \
                not set(dialog["attributes"]) <= allowed_attributes:
            raise TestFailure(f"the dialog kept {dialog['tags']} {dialog['attributes']}")
        # Give a refresh or a late handler the time to act before looking outside the dialog.
        await asyncio.sleep(2)
        after = await evaluate(OUTSIDE)
        if after != before:
            raise TestFailure(f"outside the dialog {before} became {after}")
        targets = [r["target"] for r in await rest.requests()]
        if "/api/news/e2e-article%2F1" not in targets:
            raise TestFailure(f"no article request at the REST server: {targets}")
        if any("evil.example" in t for t in targets):
            raise TestFailure(f"the page reached out: {targets}")

        # The keys scroll the text at once; the pointer has not touched it.
        top, most = await evaluate(SCROLL)
        if top != 0 or most < 100:
            raise TestFailure(f"the text opened at {top} of {most} px")
        for key, moved in (("Page_Down", lambda t, m: t > 100), ("End", lambda t, m: abs(t - m) <= 1),
                           ("Home", lambda t, m: t == 0)):
            pressed = run(["xdotool", "key", key], session.env)
            if pressed.returncode != 0:
                raise TestFailure(f"xdotool failed: {pressed.stderr}")

            async def scrolled():
                offsets = await evaluate(SCROLL)
                return offsets if isinstance(offsets, list) and moved(*offsets) else None
            try:
                await wait_until(session, f"{key} to scroll the article", ROW_TIMEOUT, scrolled)
            except TestFailure as failure:
                raise TestFailure(f"{failure}; the text is at {await evaluate(SCROLL)}")

        await keys_where_the_focus_is(session, evaluate, rest)

    status = await asyncio.to_thread(session.close_and_wait, window)
    if status != 0:
        raise TestFailure(f"exit status {status}, expected 0")


def press(session, key):
    pressed = run(["xdotool", "key", key], session.env)
    if pressed.returncode != 0:
        raise TestFailure(f"xdotool failed: {pressed.stderr}")


async def keys_where_the_focus_is(session, evaluate, rest):
    """Real key presses, with the article dialog open at the top of its text and a news item
    selected: a Tab round inside the dialog comes back to the text, which the keys scroll again;
    Enter on Pause pauses and opens no article; Shift+Tab (which WebKitGTK reports with an
    unidentified key) from the settings dialog's first control lands on its last."""
    async def focus_is(what, probe):
        last = {}

        async def attempt():
            last["focus"] = await evaluate(FOCUS)
            return probe(last["focus"]) and last["focus"]
        try:
            return await wait_until(session, what, ROW_TIMEOUT, attempt)
        except TestFailure as failure:
            raise TestFailure(f"{failure}; the focus is at {last.get('focus')}")

    start = await evaluate(FOCUS)
    if start.get("at") != "news-modal-content":
        raise TestFailure(f"the article dialog's text does not have the focus: {start}")
    at = start["at"]
    for step in range(1, 8):
        press(session, "Tab")
        state = await focus_is(f"Tab {step} to move the focus inside the article dialog",
                               lambda f, was=at: f.get("at") != was)
        if state["dialog"] != "news-modal":
            raise TestFailure(f"Tab {step} left the article dialog: {state}")
        at = state["at"]
        if at == "news-modal-content":
            break
    else:
        raise TestFailure("seven Tabs never brought the focus back to the article's text")
    for key, moved in (("Page_Down", lambda t, m: t > 100), ("End", lambda t, m: abs(t - m) <= 1)):
        press(session, key)

        async def scrolled():
            offsets = await evaluate(SCROLL)
            return offsets if isinstance(offsets, list) and moved(*offsets) else None
        try:
            await wait_until(session, f"{key} after a Tab round to scroll the article", ROW_TIMEOUT,
                             scrolled)
        except TestFailure as failure:
            raise TestFailure(f"{failure}; the text is at {await evaluate(SCROLL)}")

    press(session, "Escape")
    state = await focus_is("the article dialog to close", lambda f: not f.get("articleShown"))
    if not state["selected"]:
        raise TestFailure(f"no news item is selected after the dialog closed: {state}")
    articles_before = sum(1 for r in await rest.requests() if r["target"].startswith("/api/news/"))
    await evaluate("document.getElementById('pause-btn').focus()")
    await focus_is("the focus on Pause", lambda f: f.get("at") == "pause-btn")
    press(session, "Return")
    state = await focus_is("Enter on Pause to pause the table", lambda f: f.get("paused"))
    # Give a dialog opened by the same press the time to show before looking.
    await asyncio.sleep(1)
    state = await evaluate(FOCUS)
    articles_after = sum(1 for r in await rest.requests() if r["target"].startswith("/api/news/"))
    if state["articleShown"] or articles_after != articles_before or state["at"] != "pause-btn":
        raise TestFailure(f"Enter on Pause also opened the article: {state}, "
                          f"{articles_after - articles_before} article requests")
    press(session, "Return")
    await focus_is("Enter on Resume to resume", lambda f: not f.get("paused"))

    press(session, "Escape")
    await focus_is("Escape to open the settings dialog",
                   lambda f: f.get("settingsShown") and f.get("dialog") == "settings-modal")
    press(session, "Tab")
    await focus_is("Tab to the settings dialog's first control", lambda f: f.get("at") == "settings-close")
    press(session, "shift+Tab")
    await focus_is("Shift+Tab from the first control to the last, Save",
                   lambda f: f.get("at") == "button:submit" and f.get("dialog") == "settings-modal")
    press(session, "Escape")
    await focus_is("Escape to close the settings dialog", lambda f: not f.get("settingsShown"))


async def run_test(session, args):
    async with loopback_origin(session, args.rest_server, PaneFeeds(), RoutedRest) as (rest, feeds,
                                                                                     door):
        os.makedirs(session.config_dir)
        with open(os.path.join(session.config_dir, "settings.json"), "w", encoding="utf-8") as f:
            json.dump({"min_tier": "C", "max_alerts": 1000, "audio_alerts": False,
                       "api_url": f"http://127.0.0.1:{door.port}"}, f)
        await run_checks(session, args, rest, feeds)
    return (f"pattern, article and contract news of {SYMBOL} shown, alert marked, hostile "
            "article body cleaned inside the dialog")


if __name__ == "__main__":
    sys.exit(run_script(__doc__, "quistral-news-e2e-", run_test))
