#!/usr/bin/python3
"""End-to-end run of the real quistral-gui executable against loopback feed and REST servers.

One loopback origin stands for the alert server: a small front door on 127.0.0.1 passes
connections for "/api/ws/..." to a WebSocket server of our own (Python's websockets, an
implementation independent of the application's) and everything else to the canned, recording
REST server (tools/test-tools/http-server/http_test_server.py). settings.json points the
application at that origin with distinctive start-up history limits.

Checks, with the application on a private Xvfb display:
- the three feeds connect at their paths, without an api_key query (no key is configured);
- the page's start-up history requests reach the REST server with the configured limits and no
  X-API-Key header, and the 37 history rows reach the page's counters;
- once the alert feed is up and the page is ready, one distinctive alert sent over the feed shows
  as the top row of the page's table, with its symbol, price and move, type and tier, and the
  total counter counts it;
- a close request ends the process with status 0 while the feeds are still connected.

The page's DOM is read through WebKitGTK's remote inspector (webkit_inspector.py).

usage: gui_feed_e2e_test.py PATH_TO_QUISTRAL_GUI --rest-server PATH_TO_HTTP_TEST_SERVER_PY
                            [--screenshot SHOT.png]
"""

import argparse
import asyncio
import datetime
import json
import os
import subprocess
import sys
import traceback

import websockets

# free_port is imported from here by the soak tools.
from gui_harness import GuiSession, TestFailure, free_port  # noqa: F401
from webkit_inspector import InspectorError, page_console, start_with_inspector

ALERTS_LIMIT = 37
NEWS_LIMIT = 11
FEED_PATHS = ("/api/ws/alerts", "/api/ws/news", "/api/ws/patterns")
# Generous: a loaded two-core machine, more so under AddressSanitizer, starts slowly.
SERVER_START_TIMEOUT = 60
FEED_TIMEOUT = 90
PAGE_TIMEOUT = 120
ROW_TIMEOUT = 60
POLL_SECONDS = 0.25

SYMBOL = "QLBK"
ALERT = {
    "symbol": SYMBOL,
    "alert_type": "hod_break",
    "alert_type_code": "H",
    "alert_type_display": "HOD Break",
    "price": 43.21,
    "move_amount": 4.73,
    "move_percent": 12.34,
    "volume": 987654,
    "volume_display": "987.7K",
    "volume_ratio": 6.5,
    "tier": "A",
    "tier_display": "A",
    "details": "Loopback feed alert",
    "country": "USA",
    "company_name": "Loopback Test Corp",
    "float_shares": 5000000,
    "float_display": "5.0M",
    "recommendation": "TAKE",
    "confidence_score": 0.9,
    "reasoning": ["sent by the end-to-end test"],
}
EXPECTED_ROW = {
    "symbol": SYMBOL,
    "price": "$43.21 +12.3%",
    "type": "HOD Break",
    "tier": "A",
    "company": "Loopback Test Corp",
}

# What the page shows: the counters, the feed badge and the first alert of the table with the
# row for our symbol. Rows come in twos or threes per alert; "alert-row-1" starts each alert.
PAGE_STATE = """(() => {
  const text = (node) => (node ? node.textContent : null);
  const firsts = [...document.querySelectorAll('#alert-tbody tr.alert-row-1')];
  const describe = (row) => row && {
    symbol: text(row.querySelector('td.symbol')),
    price: text(row.querySelector('td.price')),
    type: text(row.querySelector('.type-badge')),
    tier: text(row.querySelector('.tier-badge')),
    company: text(row.nextElementSibling && row.nextElementSibling.querySelector('.company-name')),
  };
  const ours = firsts.find((row) => text(row.querySelector('td.symbol')) === %s);
  return {
    total: text(document.getElementById('stat-total-count')),
    badge: document.getElementById('connection-status').className,
    top: describe(firsts[0]) || null,
    ours: describe(ours) || null,
  };
})()""" % json.dumps(SYMBOL)


class RestServer:
    """The canned, recording REST server, driven through its control lines."""

    def __init__(self, script, log_path):
        self._script = script
        self._log_path = log_path
        self._process = None
        self.port = None

    async def start(self):
        with open(self._log_path, "wb") as log:
            self._process = subprocess.Popen(
                ["/usr/bin/python3", "-B", self._script, "--canned"], stdin=subprocess.PIPE,
                stdout=subprocess.PIPE, stderr=log, text=True)
        self.port = (await self._read_line("its ports"))["ports"]["http"]

    async def _read_line(self, what):
        try:
            line = await asyncio.wait_for(asyncio.to_thread(self._process.stdout.readline),
                                          SERVER_START_TIMEOUT)
        except asyncio.TimeoutError:
            raise TestFailure(f"the REST server did not answer with {what}")
        if not line:
            raise TestFailure(f"the REST server ended (status {self._process.poll()})")
        return json.loads(line)

    async def requests(self):
        self._process.stdin.write(json.dumps({"op": "requests"}) + "\n")
        self._process.stdin.flush()
        return (await self._read_line("its recorded requests"))["requests"]

    def stop(self):
        if self._process is None:
            return
        try:
            self._process.stdin.close()  # the end of its control input stops it
        except OSError:
            pass
        try:
            self._process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()


class FeedServer:
    """Accepts the three feeds; sends alerts on the newest alert feed connection."""

    def __init__(self):
        self._server = None
        self.port = None
        self.paths = []
        self._alert_feed = None
        self.alert_connected = asyncio.Event()

    async def start(self):
        self._server = await websockets.serve(self._handle, "127.0.0.1", 0)
        self.port = self._server.sockets[0].getsockname()[1]

    async def _handle(self, connection):
        self.paths.append(connection.path)
        if connection.path == FEED_PATHS[0]:
            self._alert_feed = connection
            self.alert_connected.set()
        await connection.wait_closed()

    async def send_alert(self, alert):
        await self._alert_feed.send(json.dumps({"type": "Alert", "data": alert}))

    async def stop(self):
        if self._server is not None:
            self._server.close()
            await self._server.wait_closed()


class FrontDoor:
    """One origin for the feeds and the REST interface, as the real server has: passes each
    connection, by the path of its first request, to the feed server or to the REST server."""

    def __init__(self, feed_port, rest_port):
        self._feed_port = feed_port
        self._rest_port = rest_port
        self._server = None
        self._writers = set()
        self.port = None

    async def start(self):
        self._server = await asyncio.start_server(self._handle, "127.0.0.1", 0)
        self.port = self._server.sockets[0].getsockname()[1]

    async def _handle(self, reader, writer):
        self._writers.add(writer)
        upstream = None
        try:
            request_line = await asyncio.wait_for(reader.readuntil(b"\r\n"), 60)
            parts = request_line.split(b" ")
            target = parts[1] if len(parts) > 1 else b""
            port = self._feed_port if target.startswith(b"/api/ws/") else self._rest_port
            up_reader, upstream = await asyncio.open_connection("127.0.0.1", port)
            self._writers.add(upstream)
            upstream.write(request_line)
            await asyncio.gather(self._pipe(reader, upstream), self._pipe(up_reader, writer))
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError,
                asyncio.TimeoutError):
            pass
        finally:
            for end in (writer, upstream):
                if end is not None:
                    end.close()
                    self._writers.discard(end)

    @staticmethod
    async def _pipe(source, sink):
        try:
            while chunk := await source.read(65536):
                sink.write(chunk)
                await sink.drain()
        except OSError:
            pass
        finally:
            # Either side hanging up ends the whole connection.
            sink.close()

    async def stop(self):
        if self._server is not None:
            self._server.close()
            for writer in list(self._writers):
                writer.close()
            await self._server.wait_closed()


async def wait_until(session, what, timeout, probe):
    """Polls the coroutine probe until it returns something true; fails early when the
    application ends."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    last = None
    while loop.time() < deadline:
        last = await probe()
        if last:
            return last
        if session.app.poll() is not None:
            raise TestFailure(f"quistral-gui ended (status {session.app.returncode}) before {what}")
        await asyncio.sleep(POLL_SECONDS)
    raise TestFailure(f"timed out after {timeout} s waiting for {what}")


def header(request, name):
    return [value for key, value in request["headers"] if key.lower() == name.lower()]


async def check_history_requests(session, rest):
    wanted = {f"/api/alerts/recent?limit={ALERTS_LIMIT}", f"/api/news/recent?limit={NEWS_LIMIT}"}

    async def arrived():
        requests = await rest.requests()
        return requests if wanted <= {r["target"] for r in requests} else None

    requests = await wait_until(session, "the history requests at the REST server", PAGE_TIMEOUT,
                                arrived)
    for request in requests:
        if request["method"] != "GET" or not request["target"].startswith("/api/"):
            raise TestFailure(f"unexpected REST request {request['method']} {request['target']}")
        if header(request, "X-API-Key"):
            raise TestFailure(f"{request['target']} carried an X-API-Key header with no key set")
    return requests


async def run_checks(session, args, rest, feeds):
    window, inspector = await start_with_inspector(session, args.executable, PAGE_TIMEOUT)
    async with page_console(inspector):
        async def alert_feed_up():
            return feeds.alert_connected.is_set()

        try:
            await wait_until(session, "the alert feed connection", FEED_TIMEOUT, alert_feed_up)
        except TestFailure as failure:
            raise TestFailure(f"{failure}; feed connections so far: {feeds.paths}")

        async def page_state():
            try:
                return await inspector.evaluate(PAGE_STATE)
            except (InspectorError, asyncio.TimeoutError) as error:
                return {"error": str(error)}

        # The history merge is the page's last start-up step that touches the alert list, and
        # the page listens for new alerts before it; the feed badge shows the live connection.
        async def page_ready():
            state = await page_state()
            ready = state.get("total") == str(ALERTS_LIMIT) and \
                state.get("badge", "").split() == ["status", "connected"]
            return state if ready else None

        try:
            await wait_until(session, f"the page with {ALERTS_LIMIT} history alerts and the feed "
                             "badge connected", PAGE_TIMEOUT, page_ready)
        except TestFailure as failure:
            raise TestFailure(f"{failure}; the page shows {await page_state()}")
        await check_history_requests(session, rest)

        # Newer than every history row, so the alert stays on top in any later full render.
        now = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")
        await feeds.send_alert(dict(ALERT, timestamp=now.replace("+00:00", "Z")))

        async def row_shown():
            state = await page_state()
            return state if state.get("ours") else None

        try:
            state = await wait_until(session, f"a table row for {SYMBOL}", ROW_TIMEOUT, row_shown)
        except TestFailure as failure:
            raise TestFailure(f"{failure}; the page shows {await page_state()}")
        if state["ours"] != EXPECTED_ROW:
            raise TestFailure(f"row for {SYMBOL} shows {state['ours']}, expected {EXPECTED_ROW}")
        if state["top"] != EXPECTED_ROW:
            raise TestFailure(f"the top row shows {state['top']}, expected the new alert")
        if state["total"] != str(ALERTS_LIMIT + 1):
            raise TestFailure(f"total counter {state['total']}, expected {ALERTS_LIMIT + 1}")
        if args.screenshot:
            await asyncio.to_thread(session.screenshot, args.screenshot)

    # A slow machine may see a feed connect again after a timed-out attempt; what matters is
    # that the feeds use their paths and no api_key query.
    if set(feeds.paths) != set(FEED_PATHS):
        raise TestFailure(f"feed connections {feeds.paths}, expected {FEED_PATHS}")

    status = await asyncio.to_thread(session.close_and_wait, window)
    if status != 0:
        raise TestFailure(f"exit status {status}, expected 0")


async def run_test(session, args):
    rest = RestServer(args.rest_server, os.path.join(session.tmp, "rest.log"))
    feeds = FeedServer()
    door = None
    try:
        await rest.start()
        await feeds.start()
        door = FrontDoor(feeds.port, rest.port)
        await door.start()
        os.makedirs(session.config_dir)
        with open(os.path.join(session.config_dir, "settings.json"), "w", encoding="utf-8") as f:
            json.dump({"min_tier": "C", "max_alerts": 1000, "audio_alerts": True,
                       "api_url": f"http://127.0.0.1:{door.port}",
                       "startup_alerts_limit": ALERTS_LIMIT,
                       "startup_news_limit": NEWS_LIMIT}, f)
        await run_checks(session, args, rest, feeds)
    finally:
        # First the application, so that its log ends where the test stopped and not with the
        # servers going away.
        session.kill_app()
        if door is not None:
            await door.stop()
        await feeds.stop()
        rest.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("executable")
    parser.add_argument("--rest-server", required=True, help="path of http_test_server.py")
    parser.add_argument("--screenshot", help="save the screen with the new row here")
    args = parser.parse_args()
    with GuiSession("quistral-feed-e2e-") as session:
        try:
            asyncio.run(run_test(session, args))
        except Exception as failure:  # noqa: BLE001 - any failure gets the logs
            if not isinstance(failure, TestFailure):
                traceback.print_exc()
            rest_log = os.path.join(session.tmp, "rest.log")
            session.report_failure(failure, [("REST server", rest_log)])
            return 1
    print(f"ok: feed alert {SYMBOL} shown as the top row, history limits {ALERTS_LIMIT} and "
          f"{NEWS_LIMIT} without X-API-Key, exit 0")
    return 0


if __name__ == "__main__":
    sys.exit(main())
