#!/usr/bin/env python3
"""Login flood benchmark: the latency of a token check (HEAD /user/token) from one client while
16 loops of wrong-password logins (GET /login) run from another address, against the same
check with no logins running, on the real dirod binary on loopback.

    /usr/bin/python3 bench/login_flood.py [DIROD_BINARY]    (default build/cmd/dirod/dirod)

Settings through the environment: LOOPS (16), REQUESTS (20000 token checks per phase),
WARMUP (500). Prints p50/p99/max of both phases, the ratio of the p99s (target: at most 2) and
the rate of refused logins. The token client connects from 127.0.0.2, the login loops from
127.0.0.1; every connection is kept alive. Everything started here is stopped on exit."""

import base64
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import json
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
DIROD = sys.argv[1] if len(sys.argv) > 1 else str(REPO / "build/cmd/dirod/dirod")
LOOPS = int(os.environ.get("LOOPS", "16"))
REQUESTS = int(os.environ.get("REQUESTS", "20000"))
WARMUP = int(os.environ.get("WARMUP", "500"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Conn:
    """One keep-alive HTTP/1.1 connection that reads replies by Content-Length."""

    def __init__(self, port, source="127.0.0.1"):
        self.s = socket.create_connection(("127.0.0.1", port), source_address=(source, 0))
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def request(self, raw, head=False):
        self.s.sendall(raw)
        while b"\r\n\r\n" not in self.buf:
            chunk = self.s.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buf += chunk
        header, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = header.split(b"\r\n")
        status = int(lines[0].split()[1])
        length = 0
        for line in lines[1:]:
            k, _, v = line.partition(b":")
            if k.strip().lower() == b"content-length":
                length = int(v)
        if head:
            length = 0
        while len(self.buf) < length:
            self.buf += self.s.recv(65536)
        body, self.buf = self.buf[:length], self.buf[length:]
        return status, body


def percentile(sorted_values, p):
    return sorted_values[min(len(sorted_values) - 1, int(len(sorted_values) * p))]


def measure(port, token):
    c = Conn(port, "127.0.0.2")
    raw = f"HEAD /user/token HTTP/1.1\r\nHost: x\r\nAuthorization: token={token}\r\n\r\n".encode()
    for _ in range(WARMUP):
        assert c.request(raw, head=True)[0] == 200
    times = []
    for _ in range(REQUESTS):
        t0 = time.perf_counter()
        status, _ = c.request(raw, head=True)
        times.append(time.perf_counter() - t0)
        assert status == 200
    times.sort()
    return {k: percentile(times, q) * 1e3 for k, q in (("p50", 0.5), ("p99", 0.99))} | {
        "max": times[-1] * 1e3}


def main():
    tmp = Path(tempfile.mkdtemp(prefix="dirod-login-bench."))
    (tmp / "mount" / "disk1").mkdir(parents=True)
    port = free_port()
    err = open(tmp / "dirod.stderr", "w")
    proc = subprocess.Popen([DIROD, "-b", str(tmp / "base"), "--mount-dir", str(tmp / "mount"),
                             "--port", str(port), "--port-webdev", str(free_port()),
                             "--port-https", str(free_port()), "--no-mdns"],
                            stdout=subprocess.DEVNULL, stderr=err, cwd=tmp)
    try:
        for _ in range(200):
            if "Start serving" in (tmp / "dirod.stderr").read_text(errors="replace"):
                break
            time.sleep(0.05)
        c = Conn(port)
        body = json.dumps({"Name": "mia", "Password": "pw", "HomeDir": "disk1"}).encode()
        status, _ = c.request(b"POST /user HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s"
                              % (len(body), body))
        assert status == 200
        basic = base64.b64encode(b"mia:pw:bench").decode()
        status, reply = c.request(
            f"GET /login HTTP/1.1\r\nHost: x\r\nAuthorization: Basic {basic}\r\n\r\n".encode())
        assert status == 200, reply
        token = json.loads(reply)["Token"]

        idle = measure(port, token)

        stop = threading.Event()
        refused = [0] * LOOPS
        wrong = base64.b64encode(b"mia:wrong-password:bench").decode()
        raw = f"GET /login HTTP/1.1\r\nHost: x\r\nAuthorization: Basic {wrong}\r\n\r\n".encode()

        def loop(i):
            lc = Conn(port)
            while not stop.is_set():
                status, _ = lc.request(raw)
                assert status == 401
                refused[i] += 1

        threads = [threading.Thread(target=loop, args=(i,)) for i in range(LOOPS)]
        for t in threads:
            t.start()
        time.sleep(1.0)  # every loop is in its stride
        t0 = time.monotonic()
        n0 = sum(refused)
        loaded = measure(port, token)
        rate = (sum(refused) - n0) / (time.monotonic() - t0)
        stop.set()
        for t in threads:
            t.join()

        print(f"token check, no logins:       p50 {idle['p50']:.3f} ms  p99 {idle['p99']:.3f} ms"
              f"  max {idle['max']:.3f} ms")
        print(f"token check, {LOOPS} login loops: p50 {loaded['p50']:.3f} ms  p99 "
              f"{loaded['p99']:.3f} ms  max {loaded['max']:.3f} ms")
        print(f"p99 ratio (loaded / idle): {loaded['p99'] / idle['p99']:.2f} (target <= 2)")
        print(f"refused logins while measuring: {rate:.1f}/s")
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
        err.close()


if __name__ == "__main__":
    main()
