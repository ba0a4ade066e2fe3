"""Evaluates JavaScript in a WebKitGTK page through the remote inspector's HTTP server.

With WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:PORT (and developer extras on) WebKitGTK serves an HTML
list of inspectable pages at "/"; each entry's Inspect button names a WebSocket path
"/socket/<connection>/<target>/WebPage". On that socket the page speaks the target-based WebKit
inspector protocol: it announces its page target with "Target.targetCreated" (again, under a new
id, after each navigation: "Target.didCommitProvisionalTarget", "Target.targetDestroyed"), and a
command for the page travels inside "Target.sendMessageToTarget" {targetId, message}; the page's
answers and events come back as the text "message" of "Target.dispatchMessageFromTarget" events.
"""

import asyncio
import contextlib
import itertools
import json
import re
import urllib.error
import urllib.request

import websockets

from gui_harness import TestFailure, free_port, listens_on

SOCKET_PATH = re.compile(r"/socket/\d+/\d+/WebPage")


class InspectorError(Exception):
    pass


@contextlib.asynccontextmanager
async def page_console(inspector):
    """Closes `inspector` when the block ends; a failure in the block carries the page's last
    console lines into the test's report."""
    try:
        yield inspector
    except (TestFailure, InspectorError) as failure:
        console = "\n".join(inspector.console[-40:]) or "(nothing)"
        raise TestFailure(f"{failure}\n--- page console\n{console}") from failure
    finally:
        await inspector.close()


def _page_sockets(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=10) as answer:
            listing = answer.read().decode("utf-8", errors="replace")
    except (OSError, urllib.error.URLError):
        return []
    return SOCKET_PATH.findall(listing)


class Inspector:
    """One inspector connection to the first inspectable page of a process. Keeps the page's
    console messages (console) for the report of a failed test."""

    def __init__(self, port):
        self.port = port
        self.console = []
        self._ws = None
        self._reader = None
        # One id space serves both the page's commands and our outer ones, so an answer to an
        # outer command never resolves the wrong caller.
        self._ids = itertools.count(1)
        self._pending = {}
        self._target = None
        self._target_seen = asyncio.Event()
        self._tasks = set()

    async def connect(self, timeout):
        """Waits until the process lists a page, then connects to it."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while True:
            sockets = await asyncio.to_thread(_page_sockets, self.port)
            if sockets:
                break
            if loop.time() > deadline:
                raise InspectorError(f"no inspectable page on port {self.port} after {timeout} s")
            await asyncio.sleep(0.5)
        try:
            self._ws = await asyncio.wait_for(
                websockets.connect(f"ws://127.0.0.1:{self.port}{sockets[0]}", max_size=None,
                                   ping_interval=None, open_timeout=None),
                max(1.0, deadline - loop.time()))
        except (OSError, websockets.WebSocketException, asyncio.TimeoutError) as error:
            raise InspectorError(f"cannot connect to the inspector: {error!r}")
        self._reader = asyncio.create_task(self._read())

    async def close(self):
        if self._ws is not None:
            await self._ws.close()
        if self._reader is not None:
            await asyncio.gather(self._reader, *self._tasks, return_exceptions=True)

    async def _read(self):
        try:
            async for text in self._ws:
                self._dispatch(json.loads(text))
        except websockets.ConnectionClosed:
            pass
        finally:
            for future in self._pending.values():
                if not future.done():
                    future.set_exception(InspectorError("inspector connection closed"))

    def _dispatch(self, message):
        method = message.get("method")
        params = message.get("params", {})
        if method == "Target.targetCreated":
            info = params.get("targetInfo", {})
            if info.get("type") == "page" and not info.get("isProvisional"):
                self._set_target(info.get("targetId"))
        elif method == "Target.didCommitProvisionalTarget":
            self._set_target(params.get("newTargetId"))
        elif method == "Target.targetDestroyed":
            if params.get("targetId") == self._target:
                self._set_target(None)
        elif method == "Target.dispatchMessageFromTarget":
            self._from_page(json.loads(params.get("message", "{}")))
        elif "id" in message and "error" in message:
            # The outer command itself failed (an unknown target, for instance).
            self._resolve(message)

    def _from_page(self, message):
        if message.get("method") == "Console.messageAdded":
            entry = message.get("params", {}).get("message", {})
            # "text" holds only the first argument; the parameters hold them all.
            parts = [str(p.get("value", p.get("description", p.get("type", ""))))
                     for p in entry.get("parameters", [])]
            text = " ".join(parts) if parts else entry.get("text", "")
            self.console.append(f"{entry.get('level', '?')}: {text}")
        else:
            self._resolve(message)

    def _set_target(self, target):
        self._target = target
        if target is None:
            self._target_seen.clear()
            return
        self._target_seen.set()
        # Enabling the console replays what the page logged before.
        task = asyncio.create_task(self._send_to_page({"method": "Console.enable"}))
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)

    def _resolve(self, answer):
        future = self._pending.pop(answer.get("id"), None)
        if future is not None and not future.done():
            future.set_result(answer)

    async def _send_to_page(self, command, future=None):
        inner_id = next(self._ids)
        outer_id = next(self._ids)
        if future is not None:
            self._pending[inner_id] = future
            self._pending[outer_id] = future
        outer = {"id": outer_id, "method": "Target.sendMessageToTarget",
                 "params": {"targetId": self._target,
                            "message": json.dumps(dict(command, id=inner_id))}}
        try:
            await self._ws.send(json.dumps(outer))
        except websockets.ConnectionClosed:
            if future is not None and not future.done():
                future.set_exception(InspectorError("inspector connection closed"))
        return inner_id, outer_id

    async def command(self, method, params=None, timeout=30):
        """Sends one inspector protocol command to the page; returns its result."""
        try:
            await asyncio.wait_for(self._target_seen.wait(), timeout)
        except asyncio.TimeoutError:
            raise InspectorError(f"no page target after {timeout} s")
        future = asyncio.get_running_loop().create_future()
        body = {"method": method}
        if params:
            body["params"] = params
        ids = await self._send_to_page(body, future)
        try:
            answer = await asyncio.wait_for(future, timeout)
        except asyncio.TimeoutError:
            raise InspectorError(f"no answer from the page after {timeout} s")
        finally:
            for request_id in ids:
                self._pending.pop(request_id, None)
        if "error" in answer:
            raise InspectorError(f"inspector error: {answer['error']}")
        return answer.get("result", {})

    async def evaluate(self, expression, timeout=30):
        """Evaluates an expression in the page; returns its value (JSON-compatible values only)."""
        result = await self.command("Runtime.evaluate",
                                    {"expression": expression, "returnByValue": True}, timeout)
        if result.get("wasThrown"):
            raise InspectorError(f"the page threw: {result.get('result')}")
        return result.get("result", {}).get("value")


async def start_with_inspector(session, executable, timeout, extra_env=None, wrapper=(),
                               inspector_type=Inspector):
    """Starts the application in `session` with the inspector's server on a free port (extra_env
    and wrapper as GuiSession.start_app takes them), waits up to `timeout` s for its window and as
    long again for a page to connect to; returns (window id, the connected inspector)."""
    port = free_port()
    session.start_app(executable, {"WEBKIT_INSPECTOR_HTTP_SERVER": f"127.0.0.1:{port}",
                                   **(extra_env or {})}, wrapper)
    window = await asyncio.to_thread(session.wait_for_window, timeout=timeout)
    inspector = inspector_type(port)
    try:
        await inspector.connect(timeout)
        # The port was free a moment before the start; had another process taken it since, the
        # page read here would be someone else's.
        if not listens_on(session.app.pid, port):
            raise TestFailure(f"the inspector port {port} is not quistral-gui's")
    except BaseException:
        await inspector.close()
        raise
    return window, inspector
