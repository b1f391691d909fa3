"""A scriptable stand-in for the relay cloud's HTTP API, for the end-to-end tests.

FakeCloud(host) listens on host:8002 (the daemon always speaks to port 8002 of its cloud host;
tests use an address of the 127/8 loopback network of their own, so that several runs do not
meet). Every request is recorded as (method, path, headers, body). Replies: /account gives a
fresh account, /login a token, the port-map routes {"ClientIP": ...}, /account/ip_map an empty
reply; `script[(method, path_prefix)] = (status, body)` overrides one route, and status None
keeps the connection silent until the fake stops."""

import http.server
import json
import threading
import time


class FakeCloud:
    def __init__(self, host, port=8002):
        self.requests = []
        self.script = {}
        self.accounts = 0
        self.lock = threading.Lock()
        self._stop = threading.Event()
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _serve(self):
                n = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(n) if n else b""
                with fake.lock:
                    fake.requests.append((self.command, self.path, dict(self.headers), body))
                status, reply = fake._reply(self.command, self.path)
                if status is None:
                    fake._stop.wait(60)
                    self.close_connection = True
                    return
                data = reply if isinstance(reply, bytes) else reply.encode()
                self.send_response(status)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = do_PUT = do_DELETE = _serve

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True
            allow_reuse_address = True

        self.server = Server((host, port), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def _reply(self, method, path):
        for (m, prefix), answer in self.script.items():
            if m == method and path.startswith(prefix):
                return answer
        if path == "/account" and method == "POST":
            with self.lock:
                self.accounts += 1
                n = self.accounts
            time.sleep(0.2)  # long enough for a second first request to overlap
            return 200, json.dumps({"Name": f"acct{n}", "Password": f"pw:{n}",
                                    "SubDomain": f"s{n}.cloud.example"})
        if path == "/login":
            return 200, json.dumps({"Token": "cloud-token", "Userid": 1})
        if path.startswith("/account/portmap/"):
            return 200, json.dumps({"ClientIP": "203.0.113.7"})
        if path == "/account/ip_map":
            return 200, ""
        return 404, "no such route\n"

    def paths(self):
        with self.lock:
            return [(m, p) for m, p, _, _ in self.requests]

    def close(self):
        self._stop.set()
        self.server.shutdown()
        self.server.server_close()


if __name__ == "__main__":
    # fake_cloud.py HOST LOG: serves until SIGTERM, one JSON line per request in LOG:
    # [method, path, Authorization, body].
    import signal
    import sys

    cloud = FakeCloud(sys.argv[1])
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    seen = 0
    with open(sys.argv[2], "a") as log:
        while not stop.wait(0.05):
            with cloud.lock:
                new = cloud.requests[seen:]
                seen = len(cloud.requests)
            for m, p, h, body in new:
                log.write(json.dumps([m, p, h.get("Authorization", ""),
                                      body.decode(errors="replace")]) + "\n")
                log.flush()
    cloud.close()
