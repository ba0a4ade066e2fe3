"""What the end-to-end tests against a loopback alert server share: the server's start and stop
around a test, and the command line and failure report of a test script."""

import argparse
import asyncio
import contextlib
import os
import sys
import traceback

from gui_feed_e2e_test import FeedServer, FrontDoor, RestServer
from gui_harness import GuiSession, TestFailure


@contextlib.asynccontextmanager
async def loopback_origin(session, rest_server_script, feeds=None, rest_class=RestServer):
    """Starts the canned REST server (of rest_class) and a feed server (FeedServer unless given)
    behind one front door; yields (rest, feeds, door). On the way out the application ends first,
    so that its log ends where the test stopped and not with the servers going away."""
    rest = rest_class(rest_server_script, os.path.join(session.tmp, "rest.log"))
    feeds = feeds or FeedServer()
    door = None
    try:
        await rest.start()
        await feeds.start()
        door = FrontDoor(feeds.port, rest.port)
        await door.start()
        yield rest, feeds, door
    finally:
        session.kill_app()
        if door is not None:
            await door.stop()
        await feeds.stop()
        rest.stop()


def run_script(doc, prefix, run_test, extra_logs=()):
    """Parses `executable --rest-server PATH`, runs the coroutine run_test(session, args) in a
    fresh GuiSession and reports a failure with the logs; returns the exit status. extra_logs:
    (name, file name in the session's folder) pairs added to a failure's report."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("executable")
    parser.add_argument("--rest-server", required=True, help="path of http_test_server.py")
    args = parser.parse_args()
    with GuiSession(prefix) as session:
        try:
            message = asyncio.run(run_test(session, args))
        except Exception as failure:  # noqa: BLE001 - any failure gets the logs
            if not isinstance(failure, TestFailure):
                traceback.print_exc()
            logs = [("REST server", "rest.log")] + list(extra_logs)
            session.report_failure(failure, [(name, os.path.join(session.tmp, file))
                                             for name, file in logs])
            return 1
    print("ok: " + message)
    return 0


def run_named_check(doc, prefix, checks):
    """Runs the one check of `checks` (name: coroutine run_test(session, args)) named by the last
    argument, after the usual ones, through run_script; each check needs a session of its own.
    Returns the exit status, 2 when no known check is named."""
    check = checks[sys.argv.pop()] if len(sys.argv) > 1 and sys.argv[-1] in checks else None
    if check is None:
        print(doc + "\nchecks: " + ", ".join(checks))
        return 2
    return run_script(doc, f"{prefix}{check.__name__}-", check)
