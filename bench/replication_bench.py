#!/usr/bin/env python3
"""Database replication: what litestream writes into the replica folders, what it costs a
token check, and a restore.

One run, all on 127.0.0.1: a daemon database grown to BENCH_DB_MB (default 200) MB with
BENCH_REPLICAS (5) ordinary users, then BENCH_SECS (60) seconds of 50 logins/s (source
addresses 127.0.0.2 and up, so the per-address password limit does not cap them) beside four
clients looping over GET /me, once with replication off and once with --replica-duration 1s.
Figures:
  - bytes written into the replica folders during the window, against database size x
    replicas x intervals (what shipping a snapshot every interval would write); target <= 0.1;
  - GET /me p99 with replication on against off; target <= 1.25x;
  - a restore from one replica against `sqlite3 .backup` of the file; target <= 3x; and the
    time requests were held while the file was replaced (the daemon logs it); target < 1 s;
  - the daemon's VmRSS growth over the replicated window (< 16 MiB) and litestream's VmRSS
    (< 128 MiB).

Usage: bench/replication_bench.py [path/to/dirod]   (default build-bench/cmd/dirod/dirod)
"""

import http.client
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import requests

sys.path.insert(0, str(Path(__file__).resolve().parent))
from benchlib import Daemon, dirod_binary, loadavg, publish, results_path, env_int, vmrss_kib  # noqa: E402

WHO = "replication_bench"


def folder_bytes(folders):
    total = 0
    for f in folders:
        for root, _, files in os.walk(f):
            for x in files:
                try:
                    total += os.stat(os.path.join(root, x)).st_size
                except OSError:
                    pass
    return total


def children(base):
    cfg = str(base / "var" / "replication.yml")
    out = subprocess.run(["pgrep", "-f", f"litestream replicate -no-expand-env -config {cfg}"],
                         capture_output=True, text=True).stdout
    return [int(p) for p in out.split()]


def load(d, token, secs):
    """GET /me from four clients and 50 logins/s for `secs`; the p99 of GET /me in ms."""
    stop = threading.Event()
    lat, errors = [], [0]

    def getter():
        c = http.client.HTTPConnection("127.0.0.1", d.port, timeout=20)
        while not stop.is_set():
            t = time.perf_counter()
            c.request("GET", "/me", headers={"Authorization": "token=" + token})
            r = c.getresponse()
            r.read()
            lat.append(time.perf_counter() - t)
            if r.status != 200:
                errors[0] += 1

    def logins():
        n = 0
        next_at = time.monotonic()
        while not stop.is_set():
            src = f"127.0.0.{2 + n % 8}"
            n += 1
            c = http.client.HTTPConnection("127.0.0.1", d.port, timeout=20,
                                           source_address=(src, 0))
            import base64
            auth = base64.b64encode(b"u1:pw:loginbench").decode()
            c.request("GET", "/login", headers={"Authorization": "Basic " + auth})
            r = c.getresponse()
            r.read()
            c.close()
            if r.status != 200:
                errors[0] += 1
            next_at += 0.02
            time.sleep(max(0, next_at - time.monotonic()))

    threads = [threading.Thread(target=getter) for _ in range(4)] + [
        threading.Thread(target=logins)]
    for t in threads:
        t.start()
    time.sleep(secs)
    stop.set()
    for t in threads:
        t.join()
    lat.sort()
    return lat[int(len(lat) * 0.99)] * 1000, len(lat), errors[0]


def main():
    binary = dirod_binary(WHO, sys.argv, "build-bench/cmd/dirod/dirod",
                          ["sqlite3", "litestream"])
    size_mb = env_int("BENCH_DB_MB", 200)
    replicas = env_int("BENCH_REPLICAS", 5)
    secs = env_int("BENCH_SECS", 60)
    with tempfile.TemporaryDirectory(prefix="replication_bench.") as t:
        tmp = Path(t)
        # The database: schema, users, then filler pages.
        d = Daemon(binary, tmp, WHO)
        for i in range(replicas):
            hdr = {}
            if i:
                hdr = {"Authorization": "token=" + json.loads(
                    (d.base / "etc" / "admin.json").read_text())["admin-token"]}
            r = requests.post(d.url + "/user", headers=hdr, timeout=20, data=json.dumps(
                {"Name": f"u{i}", "Password": "pw", "HomeDir": "disk1"}))
            if r.status_code != 200:
                raise SystemExit(f"{WHO}: POST /user: {r.status_code} {r.text}")
        d.stop()
        dbfile = d.base / "var" / "assets.db"
        subprocess.run(["sqlite3", str(dbfile),
                        "CREATE TABLE bench_fill (b BLOB); "
                        f"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                        f"WHERE i < {size_mb * 256}) INSERT INTO bench_fill "
                        "SELECT randomblob(4000) FROM n;"], check=True)
        db_bytes = dbfile.stat().st_size
        t0 = time.perf_counter()
        subprocess.run(["sqlite3", str(dbfile), f".backup {tmp / 'copy.db'}"], check=True)
        backup_secs = time.perf_counter() - t0

        def token():
            r = requests.get(d.url + "/login", auth=("u0", "pw:bench"), timeout=20)
            return r.json()["Token"]

        # Off.
        d = Daemon(binary, tmp, WHO)
        p99_off, n_off, err_off = load(d, token(), secs)
        d.stop()
        # On.
        d = Daemon(binary, tmp, WHO, extra=("--replica-duration", "1s"))
        folders = [d.mount / "disk1" / f"u{i}" / ".zuvi" / "db" for i in range(replicas)]
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline and not all(
                list(f.glob("generations/*/snapshots/*")) for f in folders):
            time.sleep(0.5)
        time.sleep(2)
        before = folder_bytes(folders)
        rss0 = vmrss_kib(d.proc.pid)
        p99_on, n_on, err_on = load(d, token(), secs)
        written = folder_bytes(folders) - before
        rss1 = vmrss_kib(d.proc.pid)
        kids = children(d.base)
        child_rss = vmrss_kib(kids[0]) if kids else 0
        ratio = written / (db_bytes * replicas * secs)
        # Restore.
        admin = json.loads((d.base / "etc" / "admin.json").read_text())["admin-token"]
        t0 = time.perf_counter()
        r = requests.post(d.url + "/system/restore/db/u0", timeout=1800,
                          headers={"Authorization": "token=" + admin})
        restore_secs = time.perf_counter() - t0
        held = re.findall(r"database requests held for (\S+) while", d.log())
        d.stop()

    def row(what, got, target, ok):
        return f"| {what} | {got} | {target} | {'met' if ok else '**missed**'} |\n"

    held_text = held[-1] if held else "?"
    held_s = 0.0
    m = re.match(r"([\d.]+)(ms|s|µs)", held_text)
    if m:
        held_s = float(m.group(1)) * {"ms": 1e-3, "s": 1, "µs": 1e-6}[m.group(2)]
    section = (f"\n### Replication ({time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())})\n\n"
               f"{db_bytes / 2**20:.0f} MB database, {replicas} replicas, {secs} s of 50 logins/s "
               f"and four GET /me clients; load average {loadavg()}; "
               f"GET /me {n_off} off / {n_on} on, errors {err_off} / {err_on}; "
               f"restore answered {r.status_code}.\n\n"
               "| figure | value | target | |\n| --- | --- | --- | --- |\n")
    section += row("replica bytes / (db x replicas x intervals)",
                   f"{ratio:.5f} ({written / 2**20:.1f} MiB)", "<= 0.1", ratio <= 0.1)
    section += row("GET /me p99 on / off", f"{p99_on:.2f} ms / {p99_off:.2f} ms "
                   f"({p99_on / p99_off:.2f}x)", "<= 1.25x", p99_on <= 1.25 * p99_off)
    section += row("restore / sqlite3 .backup", f"{restore_secs:.2f} s / {backup_secs:.2f} s "
                   f"({restore_secs / backup_secs:.2f}x)", "<= 3x",
                   restore_secs <= 3 * backup_secs)
    section += row("requests held while the file was replaced", held_text, "< 1 s",
                   0 < held_s < 1)
    section += row("daemon VmRSS growth", f"{(rss1 - rss0) / 1024:.1f} MiB", "< 16 MiB",
                   rss1 - rss0 < 16 * 1024)
    section += row("litestream VmRSS", f"{child_rss / 1024:.1f} MiB", "< 128 MiB",
                   0 < child_rss < 128 * 1024)
    publish(section, results_path())


if __name__ == "__main__":
    main()
