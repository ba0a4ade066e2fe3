#!/usr/bin/python3
"""Loopback HTTP and HTTPS server with an HTTP proxy, for tests and the demo.

Listeners, all on 127.0.0.1 with ports chosen by the system (or --port for "http"):
  http              plain HTTP
  http-other        a second plain HTTP listener, another origin for redirect tests
  https             TLS with good.pem (trusted by ca.pem, names localhost and 127.0.0.1)
  https-selfsigned  TLS with selfsigned.pem (not trusted by ca.pem)
  https-wrongname   TLS with wrongname.pem (trusted, but for another host name)
  proxy             an HTTP proxy: answers absolute-form requests from the routes itself and
                    tunnels CONNECT requests to their target
The https listeners exist only when --certs names the test certificate folder.

On start one JSON line goes to standard output: {"ports": {"http": 41234, ...}}.
Then, unless --no-control is given, standard input takes one JSON command per line and each
gets one JSON line back:
  {"op": "route", "method": "GET", "path": "/api/x", ...}  -> {"ok": true}
      Route fields: method ("*" for any), path (without the query), prefix (true: the path is a
      prefix), status (200), reason (the phrase to send; default the standard one), headers
      (list of [name, value]), body (text) or body_b64 (bytes), repeat (the body is sent that
      many times over, for large answers; 1), chunked (send the body in chunked transfer coding,
      one chunk per repeat, with no Content-Length), delay_ms (wait before the answer), stall (send the head announcing 1000 bytes more than the body, send the body,
      then hold the connection until the server stops).
      A later route for the same method and path replaces the earlier one.
  {"op": "requests"}  -> {"requests": [{"listener", "method", "target", "headers", "body"}]}
      Every request received so far, in order; target is the request target as sent (path and
      query, the absolute address for a proxied request, host:port for CONNECT); headers is a
      list of [name, value] in the order received; body is text (invalid UTF-8 replaced).
  {"op": "reset"}  -> {"ok": true}   forget routes and recorded requests
  {"op": "quit"}   -> {"ok": true}   stop (so does the end of standard input)
Requests that match no route get 404 with an empty body.

--canned adds answers for the REST history endpoints (alerts, news, articles, the pattern
watchlist), under the scripted routes, so that the application can be run against it:
  /usr/bin/python3 http_test_server.py --canned --port 8080 --no-control
"""

import argparse
import base64
import datetime
import json
import os
import select
import socket
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit

STOP = threading.Event()
STALL_SECONDS = 120


class Routes:
    def __init__(self):
        self.lock = threading.Lock()
        self.routes = []
        self.requests = []
        self.canned = None

    def add(self, route):
        with self.lock:
            key = (route.get("method", "*"), route["path"], bool(route.get("prefix", False)))
            self.routes = [r for r in self.routes
                           if (r.get("method", "*"), r["path"], bool(r.get("prefix", False))) != key]
            self.routes.append(route)

    def find(self, method, path):
        with self.lock:
            for want_method in (method, "*"):
                for route in reversed(self.routes):
                    if route.get("method", "*") != want_method:
                        continue
                    if route.get("prefix") and path.startswith(route["path"]):
                        return route
                    if not route.get("prefix") and path == route["path"]:
                        return route
        return None

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)

    def snapshot(self):
        with self.lock:
            return list(self.requests)

    def reset(self):
        with self.lock:
            self.routes = []
            self.requests = []


ROUTES = Routes()


class Canned:
    """Demo answers for the REST history endpoints."""

    SYMBOLS = ["AAPL", "TSLA", "NVDA", "AMD", "PLTR", "SOFI", "GME", "BRK.B", "MARA", "RIOT"]
    TYPES = ["hod_break", "lod_break", "volume_acceleration", "top_reversal", "bottom_reversal",
             "squeeze", "micro_squeeze"]

    def __init__(self):
        now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        self.lock = threading.Lock()
        self.watchlist = ["AAPL", "NVDA"]
        self.alerts = []
        for i in range(60):
            symbol = self.SYMBOLS[i % len(self.SYMBOLS)]
            self.alerts.append({
                "alert_id": f"demo-alert-{i}",
                "symbol": symbol,
                "alert_type": self.TYPES[i % len(self.TYPES)],
                "timestamp": (now - datetime.timedelta(seconds=90 * i)).isoformat().replace("+00:00", "Z"),
                "price": round(2.5 + i * 1.37, 2),
                "volume": 150000 + i * 73111,
                "volume_ratio": round(1.5 + (i % 7) * 0.8, 2),
                "percent_move": round(((i % 11) - 5) * 1.9, 2),
                "float_shares": 8500000 + i * 1000000 if i % 3 else None,
                "market_cap": 2.5e9 + i * 1e8 if i % 4 else None,
                "sector": "Technology",
                "industry": "Semiconductors" if i % 2 else "Software",
                "country": "US",
                "quality_tier": "ABC"[i % 3],
                "recommendation": ["TAKE", "CAUTION", "PASS"][i % 3],
                "confidence": round(0.5 + (i % 5) * 0.1, 2),
                "company_name": f"{symbol} Demo Corp",
                "data_source": None,
            })
        self.articles = []
        for i in range(30):
            symbols = [self.SYMBOLS[i % len(self.SYMBOLS)]]
            if i % 4 == 0:
                symbols.append(self.SYMBOLS[(i + 3) % len(self.SYMBOLS)])
            self.articles.append({
                "article_id": f"demo-news-{i}",
                "source": "demo-wire",
                "symbols": symbols,
                "headline": f"{symbols[0]} demo headline number {i}",
                "summary": f"Summary of demo article {i}." if i % 5 else "",
                "url": f"https://news.example.test/articles/{i}",
                "author": "Demo Desk" if i % 2 else "",
                "timestamp": (now - datetime.timedelta(minutes=7 * i)).isoformat().replace("+00:00", "Z"),
                "_has_content": i % 3 != 0,
            })

    @staticmethod
    def _limit(query, default):
        try:
            return int(query.get("limit", [default])[0])
        except ValueError:
            return default

    def answer(self, method, path, query, body):
        """(status, body bytes) or None when the path is not one of ours."""
        if method == "GET" and path == "/api/alerts/recent":
            return 200, json.dumps(self.alerts[:max(0, self._limit(query, 50))]).encode()
        if method == "GET" and path == "/api/news/recent":
            return 200, json.dumps(self.articles[:max(0, self._limit(query, 20))]).encode()
        if method == "GET" and path == "/api/news":
            wanted = set(s for s in query.get("symbols", [""])[0].split(",") if s)
            found = [a for a in self.articles if wanted.intersection(a["symbols"])]
            return 200, json.dumps(found[:max(0, self._limit(query, 50))]).encode()
        if method == "GET" and path.startswith("/api/news/"):
            article_id = unquote(path[len("/api/news/"):])
            for a in self.articles:
                if a["article_id"] == article_id:
                    full = {k: v for k, v in a.items() if k != "_has_content"}
                    full["content"] = (f"<p>Full text of {article_id}.</p>"
                                       if a["_has_content"] else "")
                    full["has_content"] = a["_has_content"]
                    order = ["article_id", "source", "symbols", "headline", "summary", "content",
                             "url", "author", "timestamp", "has_content"]
                    return 200, json.dumps({k: full[k] for k in order}).encode()
            return 404, b'{"detail":"article not found"}'
        if path == "/api/watchlist/symbols/patterns" and method in ("POST", "DELETE"):
            try:
                symbols = json.loads(body.decode("utf-8"))["symbols"]
            except (ValueError, KeyError, TypeError):
                return 422, b'{"detail":"symbols expected"}'
            with self.lock:
                for s in symbols:
                    if method == "POST" and s not in self.watchlist:
                        self.watchlist.append(s)
                    if method == "DELETE" and s in self.watchlist:
                        self.watchlist.remove(s)
                return 200, json.dumps({"symbols": self.watchlist}).encode()
        return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def _read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _target(self):
        # As sent: the base class folds a leading "//" of self.path into "/".
        parts = self.requestline.split(" ")
        return parts[1] if len(parts) >= 2 else self.path

    def _record(self, body):
        ROUTES.record({
            "listener": self.server.name,
            "method": self.command,
            "target": self._target(),
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", errors="replace"),
        })

    def _send(self, status, body, headers=(), reason=None, stall=False):
        self.send_response(status, reason)
        names = set()
        for name, value in headers:
            names.add(name.lower())
            self.send_header(name, value)
        if "content-length" not in names:
            extra = 1000 if stall else 0
            self.send_header("Content-Length", str(len(body) + extra))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        if stall:
            STOP.wait(STALL_SECONDS)
            self.close_connection = True

    def _send_chunked(self, status, piece, repeat, headers=(), reason=None):
        """A body of unannounced length: the client can only count what arrives."""
        self.send_response(status, reason)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        try:
            for _ in range(repeat):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except OSError:
            # The client stopped reading (a body above its cap): nothing more to send.
            self.close_connection = True

    def _handle(self):
        body = self._read_body()
        self._record(body)
        target = self._target()
        if target.startswith("http://") or target.startswith("https://"):
            parts = urlsplit(target)
            path, query = parts.path, parts.query
        else:
            path, _, query = target.partition("?")
        route = ROUTES.find(self.command, path)
        if route is None and ROUTES.canned is not None:
            canned = ROUTES.canned.answer(self.command, path, parse_qs(query), body)
            if canned is not None:
                status, data = canned
                self._send(status, data, [("Content-Type", "application/json")])
                return
        if route is None:
            self._send(404, b"")
            return
        if route.get("delay_ms"):
            if STOP.wait(route["delay_ms"] / 1000.0):
                self.close_connection = True
                return
        if "body_b64" in route:
            data = base64.b64decode(route["body_b64"])
        else:
            data = route.get("body", "").encode("utf-8")
        if route.get("chunked"):
            self._send_chunked(route.get("status", 200), data, int(route.get("repeat", 1)),
                               route.get("headers", []), route.get("reason"))
            return
        data = data * int(route.get("repeat", 1))
        self._send(route.get("status", 200), data, route.get("headers", []),
                   route.get("reason"), bool(route.get("stall")))

    do_GET = do_POST = do_DELETE = do_PUT = do_PATCH = _handle

    def do_CONNECT(self):
        self._record(b"")
        host, _, port = self.path.rpartition(":")
        try:
            upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=10)
        except (OSError, ValueError):
            self._send(502, b"")
            return
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        try:
            _pipe(self.connection, upstream)
        finally:
            upstream.close()


def _pipe(a, b):
    a.setblocking(True)
    b.settimeout(None)
    peers = {a: b, b: a}
    while not STOP.is_set():
        ready, _, _ = select.select([a, b], [], [], 0.5)
        for sock in ready:
            try:
                data = sock.recv(65536)
            except OSError:
                return
            if not data:
                return
            try:
                peers[sock].sendall(data)
            except OSError:
                return


class Server(ThreadingHTTPServer):
    daemon_threads = True
    # Room for many connections at once (tests hold dozens of stalled ones); the default of 5
    # drops further handshakes and leaves clients to retry a second later.
    request_queue_size = 128

    def __init__(self, name, port, tls):
        self.name = name
        self.tls = tls
        super().__init__(("127.0.0.1", port), Handler)

    def finish_request(self, request, client_address):
        if self.tls is None:
            super().finish_request(request, client_address)
            return
        try:
            request.settimeout(10)
            secure = self.tls.wrap_socket(request, server_side=True)
            secure.settimeout(None)
        except (ssl.SSLError, OSError):
            return  # the client refused the certificate, or went away
        try:
            super().finish_request(secure, client_address)
        finally:
            secure.close()

    def handle_error(self, request, client_address):
        pass  # a client that hangs up mid-answer is normal here


def tls_context(certs, name):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(certs, name + ".pem"), os.path.join(certs, name + ".key"))
    return context


def control_loop():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            command = json.loads(line)
            op = command.get("op")
            if op == "route":
                ROUTES.add({k: v for k, v in command.items() if k != "op"})
                reply = {"ok": True}
            elif op == "requests":
                reply = {"requests": ROUTES.snapshot()}
            elif op == "reset":
                ROUTES.reset()
                reply = {"ok": True}
            elif op == "quit":
                print(json.dumps({"ok": True}), flush=True)
                return
            else:
                reply = {"error": f"unknown op {op!r}"}
        except (ValueError, KeyError, TypeError) as e:
            reply = {"error": str(e)}
        print(json.dumps(reply), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--certs", help="folder of the test certificates (enables https)")
    parser.add_argument("--port", type=int, default=0, help="port of the plain http listener")
    parser.add_argument("--canned", action="store_true", help="answer the REST history endpoints")
    parser.add_argument("--no-control", action="store_true",
                        help="serve until stopped instead of reading commands from stdin")
    args = parser.parse_args()

    if args.canned:
        ROUTES.canned = Canned()
    listeners = [("http", args.port, None), ("http-other", 0, None), ("proxy", 0, None)]
    if args.certs:
        listeners += [("https", 0, tls_context(args.certs, "good")),
                      ("https-selfsigned", 0, tls_context(args.certs, "selfsigned")),
                      ("https-wrongname", 0, tls_context(args.certs, "wrongname"))]
    servers = [Server(name, port, tls) for name, port, tls in listeners]
    threads = [threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
               for s in servers]
    for t in threads:
        t.start()
    print(json.dumps({"ports": {s.name: s.server_address[1] for s in servers}}), flush=True)

    try:
        if args.no_control:
            STOP.wait()
        else:
            control_loop()
    except KeyboardInterrupt:
        pass
    finally:
        STOP.set()
        for s in servers:
            s.shutdown()
            s.server_close()


if __name__ == "__main__":
    main()
