#!/usr/bin/env python3
"""Connection flood benchmark: idle and slowloris connections against the real dirod binary.

An attacker process holds IDLE connections that send nothing and SLOW connections that send one
header byte every 5 s (a header that never ends), and opens a new one whenever the daemon closes
one. Its connections come from 127.0.0.10, 127.0.0.11, ... with at most PER_ADDR from each, so
that the per-address cap (64) does not refuse them: what is measured is the flood the daemon has
to hold, not the refusal. Meanwhile a client on 127.0.0.1 sends an authenticated `GET /me` on a
fresh connection every 20 ms; its latency (connect to the last byte of the reply) is measured
before the flood and during it, with the daemon's resident memory (VmRSS) and its open sockets.

    /usr/bin/python3 bench/flood_bench.py [DIROD_BINARY]     (default build/cmd/dirod/dirod)

Environment: IDLE (2000)  SLOW (1000)  PER_ADDR (60)  SECS (30)  RESULTS (bench/RESULTS.md;
"-" to append nothing). Raises the open-file limit to its hard limit (the daemon inherits it).
Everything started here is stopped on exit; all traffic goes to loopback.
"""

import json
import os
import resource
import selectors
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.request
import base64
from datetime import datetime, timezone

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)


def attacker(port, idle, slow, per_addr, secs):
    """Holds the flood for `secs` seconds; prints how many were open at the end."""
    sel = selectors.DefaultSelector()
    sources = []
    used = {}

    def source():
        for a in sources:
            if used[a] < per_addr:
                return a
        a = f"127.0.0.{10 + len(sources)}"
        sources.append(a)
        used[a] = 0
        return a

    def open_one(kind):
        a = source()
        s = socket.socket()
        s.setblocking(False)
        s.bind((a, 0))
        try:
            s.connect((("127.0.0.1", port)))
        except BlockingIOError:
            pass
        used[a] += 1
        sel.register(s, selectors.EVENT_READ, (kind, a))
        return s

    slow_socks = set()
    for _ in range(idle):
        open_one("idle")
    for _ in range(slow):
        slow_socks.add(open_one("slow"))
    header = b"GET /me HTTP/1.1\r\nHost: bench\r\nX-Slow: " + b"a" * 4096
    pos = {}
    reopened = 0
    end = time.monotonic() + secs
    next_byte = time.monotonic() + 5
    print("ready", flush=True)
    while time.monotonic() < end:
        for key, _ in sel.select(timeout=0.5):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                data = b""
            if data:
                continue
            kind, a = key.data
            sel.unregister(s)
            s.close()
            used[a] -= 1
            slow_socks.discard(s)
            pos.pop(s, None)
            reopened += 1
            n = open_one(kind)
            if kind == "slow":
                slow_socks.add(n)
        if time.monotonic() >= next_byte:
            next_byte += 5
            for s in list(slow_socks):
                i = pos.get(s, 0)
                try:
                    s.send(header[i % len(header):i % len(header) + 1])
                    pos[s] = i + 1
                except OSError:
                    pass
    print(json.dumps({"open": len(sel.get_map()), "reopened": reopened,
                      "addresses": len(sources)}), flush=True)


def pct(values, p):
    v = sorted(values)
    if not v:
        return float("nan")
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))]


def get_me(port, token):
    started = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(f"GET /me HTTP/1.1\r\nHost: bench\r\nAuthorization: token={token}\r\n"
              "Connection: close\r\n\r\n".encode())
    reply = b""
    while chunk := s.recv(65536):
        reply += chunk
    s.close()
    ok = reply.startswith(b"HTTP/1.1 200 ")
    return time.monotonic() - started, ok


def vm_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def sockets_of(pid):
    n = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:"):
                n += 1
        except OSError:
            pass
    return n


def threads_of(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--attacker":
        attacker(*(int(x) for x in sys.argv[2:7]))
        return 0
    dirod = os.path.abspath(sys.argv[1] if len(sys.argv) > 1
                            else os.path.join(REPO, "build/cmd/dirod/dirod"))
    idle = int(os.environ.get("IDLE", 2000))
    slow = int(os.environ.get("SLOW", 1000))
    per_addr = int(os.environ.get("PER_ADDR", 60))
    secs = int(os.environ.get("SECS", 30))
    results = os.environ.get("RESULTS", os.path.join(REPO, "bench/RESULTS.md"))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    tmp = tempfile.mkdtemp(prefix="dirod-flood-bench.")
    base = os.path.join(tmp, "base")
    os.makedirs(os.path.join(base, "mnt/disk1"))
    ports = []
    socks = []
    for _ in range(3):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        socks.append(s)
        ports.append(s.getsockname()[1])
    for s in socks:
        s.close()
    port, port_webdev, port_https = ports
    procs = []

    def start():
        err = open(os.path.join(tmp, "dirod.stderr"), "ab")
        p = subprocess.Popen([dirod, "-b", base, "--mount-dir", os.path.join(base, "mnt"),
                              "-p", str(port), "--port-webdev", str(port_webdev),
                              "--port-https", str(port_https), "--no-mdns"],
                             cwd=tmp, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=err)
        procs.append(p)
        for _ in range(300):
            with open(os.path.join(tmp, "dirod.stderr"), "rb") as f:
                if f.read().count(b"Start serving at ::") >= len(procs):
                    return p
            if p.poll() is not None:
                break
            time.sleep(0.1)
        raise SystemExit("flood_bench: dirod did not start")

    def stop(p):
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(20)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()

    try:
        stop(start())
        now = "2026-01-01 00:00:00+00:00"
        db = sqlite3.connect(os.path.join(base, "var/assets.db"))
        db.execute("INSERT INTO user (user_name, password, phone, email, nick_name, home_dir, "
                   "admin, status, create_time, last_modified_time, last_login_time) "
                   "VALUES ('bench', 'benchpw', '', '', '', ?, 1, 0, ?, ?, ?)",
                   (os.path.join(base, "mnt/disk1"), now, now, now))
        db.commit()
        db.close()
        d = start()
        req = urllib.request.Request(f"http://127.0.0.1:{port}/login", headers={
            "Authorization": "Basic " + base64.b64encode(b"bench:benchpw:bench").decode()})
        token = json.load(urllib.request.urlopen(req, timeout=10))["Token"]

        # Unloaded.
        for _ in range(20):
            get_me(port, token)
        quiet = []
        for _ in range(300):
            t, ok = get_me(port, token)
            assert ok
            quiet.append(t)
            time.sleep(0.005)
        rss_quiet = vm_rss_kib(d.pid)

        # The flood.
        att = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--attacker",
                                str(port), str(idle), str(slow), str(per_addr), str(secs)],
                               stdout=subprocess.PIPE, text=True)
        procs.append(att)
        assert att.stdout.readline().strip() == "ready"
        loaded, failed = [], 0
        rss_max, socks_max, threads_max = 0, 0, 0
        end = time.monotonic() + secs - 2
        last_sample = 0
        while time.monotonic() < end:
            t, ok = get_me(port, token)
            loaded.append(t)
            failed += 0 if ok else 1
            if time.monotonic() - last_sample > 0.5:
                last_sample = time.monotonic()
                rss_max = max(rss_max, vm_rss_kib(d.pid))
                socks_max = max(socks_max, sockets_of(d.pid))
                threads_max = max(threads_max, threads_of(d.pid))
            time.sleep(0.02)
        summary = json.loads(att.stdout.readline())
        att.wait(30)
        procs.remove(att)
        stop(d)
        procs.remove(d)
    finally:
        for p in procs:
            p.kill()
        shutil.rmtree(tmp, ignore_errors=True)

    ms = lambda v: f"{v * 1000:.2f} ms"
    p99 = pct(loaded, 99)
    lines = [
        f"- flood: {idle} idle + {slow} slowloris connections (one header byte per 5 s) from "
        f"{summary['addresses']} loopback addresses, {per_addr} each, re-opened when closed "
        f"({summary['reopened']} re-opened in {secs} s, {summary['open']} open at the end)",
        f"- daemon sockets during the flood: up to {socks_max}; threads: up to {threads_max}",
        f"- `GET /me` (fresh connection, token) unloaded: p50 {ms(pct(quiet, 50))}, "
        f"p99 {ms(pct(quiet, 99))} ({len(quiet)} requests)",
        f"- `GET /me` during the flood: p50 {ms(pct(loaded, 50))}, p99 {ms(p99)}, max "
        f"{ms(max(loaded))} ({len(loaded)} requests, {failed} failed); target p99 < 100 ms: "
        f"**{'met' if p99 < 0.1 and failed == 0 else 'missed'}**",
        f"- daemon VmRSS: {rss_quiet / 1024:.1f} MiB before, up to {rss_max / 1024:.1f} MiB "
        f"during the flood (+{(rss_max - rss_quiet) / 1024:.1f} MiB); target < 64 MiB: "
        f"**{'met' if rss_max < 64 * 1024 else 'missed'}**",
    ]
    print("\n".join(lines))
    if results != "-":
        stamp = datetime.now(timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
        command = " ".join(["/usr/bin/python3", "bench/flood_bench.py"] + sys.argv[1:])
        with open(results, "a") as f:
            f.write(f"\n### Connection flood ({stamp})\n\n`{command}`\n\n" + "\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
