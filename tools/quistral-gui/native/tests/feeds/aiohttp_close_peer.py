"""The three feeds served by aiohttp, each closing its connection with `ws.close()`.

Prints its port, then, once a client of every feed has been closed, one report line per feed:
the path, the close code aiohttp settled on and the exception it kept. A client that answers the
close frame leaves code 1000; one that drops the connection leaves 1006 with EofStream; one that
does neither keeps aiohttp waiting for its (long) close time-out."""
import asyncio

from aiohttp import web

MESSAGES = {
    "/api/ws/alerts": (
        '{"type":"Alert","data":{"timestamp":"2026-02-26T14:30:05Z","symbol":"AIO",'
        '"alert_type":"squeeze","alert_type_code":"S","alert_type_display":"Squeeze",'
        '"price":1.5,"move_amount":0.25,"move_percent":3.0,"volume":1234567,'
        '"volume_display":"1.2M","volume_ratio":2.5,"tier":"B","tier_display":"B",'
        '"details":"d","recommendation":"TAKE","confidence_score":0.75,"reasoning":["r1"]}}'),
    "/api/ws/news": (
        '{"type":"Article","data":{"article_id":"a1","source":"aio","headline":"AIO news",'
        '"timestamp":"t"}}'),
    "/api/ws/patterns": (
        '{"type":"Pattern","data":{"symbol":"AIO","pattern_type":"bull_flag","direction":"long",'
        '"entry_price":2.5,"tier":"A","confidence":0.9,"timestamp":"t"}}'),
}

report = {}
all_closed = asyncio.Event()


async def feed(request):
    ws = web.WebSocketResponse(timeout=60.0)
    await ws.prepare(request)
    await ws.send_str(MESSAGES[request.path])
    await ws.close()
    exception = ws.exception()
    report.setdefault(request.path, "{} close_code={} exception={}".format(
        request.path, ws.close_code, type(exception).__name__ if exception else None))
    if len(report) == len(MESSAGES):
        all_closed.set()
    return ws


async def main():
    app = web.Application()
    for path in MESSAGES:
        app.router.add_get(path, feed)
    runner = web.AppRunner(app)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    print(site._server.sockets[0].getsockname()[1], flush=True)
    try:
        await asyncio.wait_for(all_closed.wait(), 90)
    except asyncio.TimeoutError:
        pass
    print("\n".join(report[p] for p in MESSAGES if p in report), flush=True)
    await runner.cleanup()


asyncio.run(main())
