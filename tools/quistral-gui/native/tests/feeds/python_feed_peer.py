"""A WebSocket feed server from the python `websockets` package, for one client connection.

Prints its port, then after the client has gone a report of what the client did."""
import asyncio
import sys

import websockets

ALERT = ('{"type":"Alert","data":{"timestamp":"2026-02-26T14:30:05Z","symbol":"PY",'
         '"alert_type":"squeeze","alert_type_code":"S","alert_type_display":"Squeeze",'
         '"price":1.5,"move_amount":0.25,"move_percent":3.0,"volume":1234567,'
         '"volume_display":"1.2M","volume_ratio":2.5,"tier":"B","tier_display":"B",'
         '"details":"d","recommendation":"TAKE","confidence_score":0.75,"reasoning":["r1"]}}')

report = []


async def serve(ws, path=None):
    report.append("target " + (path if path is not None else ws.path))
    await ws.send(ALERT)
    pong = await ws.ping(b"py-ping")
    await asyncio.wait_for(pong, 20)
    report.append("pong ok")
    await ws.send('{"type":"Ping"}')
    reply = await asyncio.wait_for(ws.recv(), 20)
    if reply == '{"type":"Pong"}':
        report.append("text pong ok")
    await ws.close(1000, "done")
    done.set()


async def main():
    global done
    done = asyncio.Event()
    async with websockets.serve(serve, "127.0.0.1", 0) as server:
        port = server.sockets[0].getsockname()[1]
        print(port, flush=True)
        await asyncio.wait_for(done.wait(), 60)
        await asyncio.sleep(0.2)
    print("\n".join(report), flush=True)


asyncio.run(main())
