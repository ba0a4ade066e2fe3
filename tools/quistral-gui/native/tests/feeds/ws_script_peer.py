"""A WebSocket feed server from the python `websockets` package that plays a script.

Usage: ws_script_peer.py SCRIPT_FILE

The script file holds JSON: a list with one list of steps per client connection, played in the
order the connections arrive; or an object that maps request paths to such lists, each played in
the order of the connections to its path. Steps:
  {"text": "..."}                 one text message
  {"fragments": ["...", ...]}     one text message in that many frames
  {"ping": "payload"}             a ping frame; its pong is reported
  {"raw": ["hex", ...]}           bytes written straight to the socket, each piece on its own, so
                                  that frames can be split anywhere and interleaved by hand
  {"end": true}                   ends TCP with a FIN and no close frame, then reports how long
                                  the client took to end its side
  {"silent_after": "hex"}         stops reading, writes these bytes straight to the socket (a
                                  malformed frame, say) and stays silent with TCP open, so the
                                  client's close frame is never answered; reports how long the
                                  client took to end TCP itself, then drops the connection
After its steps a connection stays open until the client ends it.

Prints its port, then once the last connection has ended (or after a minute) a report: for each
connection its request target, the texts the client sent, the pongs it answered and how it
ended."""
import asyncio
import binascii
import json
import os
import select
import sys
import time

import websockets

with open(sys.argv[1]) as f:
    SCRIPT = json.load(f)

report = []
done = asyncio.Event()
connections = {}  # per path, or all under None for a plain list
ended = set()  # the paths whose last connection has ended


def client_hung_up(fd, timeout):
    """Waits up to timeout seconds for the client to end its side of TCP, reading nothing."""
    poller = select.poll()
    poller.register(fd, select.POLLRDHUP)
    return bool(poller.poll(timeout * 1000))


async def play(ws, steps, out):
    pongs = []
    for step in steps:
        if "text" in step:
            await ws.send(step["text"])
        elif "fragments" in step:
            await ws.send(iter(step["fragments"]))
        elif "ping" in step:
            pongs.append((step["ping"], await ws.ping(step["ping"])))
        elif "raw" in step:
            for piece in step["raw"]:
                ws.transport.write(binascii.unhexlify(piece))
                # Each piece in a segment of its own.
                await asyncio.sleep(0.02)
        elif "silent_after" in step:
            # Stops reading first: a close frame already read would be answered.
            ws.transport.pause_reading()
            ws.transport.write(binascii.unhexlify(step["silent_after"]))
            started = time.monotonic()
            fd = ws.transport.get_extra_info("socket").fileno()
            ended = await asyncio.get_running_loop().run_in_executor(
                None, client_hung_up, fd, 30)
            out.append("client ended after %.0f ms" % ((time.monotonic() - started) * 1000)
                       if ended else "client left TCP open")
            ws.transport.abort()
            return
        elif "end" in step:
            started = time.monotonic()
            ws.transport.write_eof()
            await ws.wait_closed()
            out.append("client ended after %.0f ms" % ((time.monotonic() - started) * 1000))
            return
    for payload, waiter in pongs:
        try:
            await asyncio.wait_for(waiter, 20)
            out.append("pong " + payload)
        except (asyncio.TimeoutError, websockets.ConnectionClosed):
            out.append("no pong " + payload)


async def serve(ws, path=None):
    target = path if path is not None else ws.path
    key = target.split("?")[0] if isinstance(SCRIPT, dict) else None
    script = SCRIPT.get(key, []) if key is not None else SCRIPT
    index = connections.get(key, 0)
    connections[key] = index + 1
    out = ["connection %d target %s" % (index, target)]
    report.append(out)
    steps = script[index] if index < len(script) else []

    async def listen():
        try:
            async for message in ws:
                out.append("text " + message)
        except websockets.ConnectionClosed:
            pass

    listener = asyncio.ensure_future(listen())
    await play(ws, steps, out)
    await ws.wait_closed()
    listener.cancel()
    out.append("closed")
    if index + 1 >= len(script):
        ended.add(key)
        if len(ended) >= (len(SCRIPT) if key is not None else 1):
            done.set()


async def main():
    # No keep-alive pings of its own: one could land between the pieces of a hand-written frame.
    server = await websockets.serve(serve, "127.0.0.1", 0, max_size=None, ping_interval=None)
    print(server.sockets[0].getsockname()[1], flush=True)
    try:
        await asyncio.wait_for(done.wait(), 60)
    except asyncio.TimeoutError:
        report.append(["timed out"])
    await asyncio.sleep(0.1)
    print("\n".join(line for out in report for line in out), flush=True)
    # Without waiting for connections a client left open.
    os._exit(0)


asyncio.run(main())
