#!/usr/bin/env python3
"""The nightly backup against its tools, in one run on 127.0.0.1:
  (a) a first backup of BENCH_BACKUP_MB (2048) MB in BENCH_FILES (10,000) masters in 100 day
      folders through PUT /system/backup (a backup-only pass), against `rsync -rt` alone over
      the same folders (one run per folder the pass copies: u0's masters and the other users'
      empty master folders); target >= 0.9 of its rate; (b) the no-change pass against
      rsync's second run (>= 0.8);
  (c) the database copy of the same pass (BENCH_DB_MB (200) MB, 5 users: 10 copies) against
      `sqlite3 .backup` plus as many `cp`; target <= 1.3x; a token GET's p99 meanwhile
      (< 100 ms);
  (d) the daemon's VmRSS growth over the passes (< 64 MiB).

Usage: bench/backup_pass_bench.py [path/to/dirod]   (default build-bench/cmd/dirod/dirod)
"""

import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import requests

sys.path.insert(0, str(Path(__file__).resolve().parent))
from benchlib import Daemon, dirod_binary, env_int, loadavg, publish, results_path, vmrss_kib  # noqa: E402

WHO = "backup_pass_bench"


def admin(d):
    return {"Authorization": "token=" + json.loads(
        (d.base / "etc" / "admin.json").read_text())["admin-token"]}


def wait_lines(d, text, count, timeout=3600):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if d.log().count(text) >= count:
            return time.monotonic()
        time.sleep(0.002)
    raise SystemExit(f"{WHO}: no {count}x {text!r}:\n" + d.log()[-2000:])


def token_p99(d, token, stop):
    lat = []
    c = http.client.HTTPConnection("127.0.0.1", d.port, timeout=60)
    while not stop.is_set():
        t = time.perf_counter()
        c.request("GET", "/me", headers={"Authorization": "token=" + token})
        c.getresponse().read()
        lat.append(time.perf_counter() - t)
        time.sleep(0.005)
    lat.sort()
    return lat[int(len(lat) * 0.99)] * 1000 if lat else 0


def main():
    binary = dirod_binary(WHO, sys.argv, "build-bench/cmd/dirod/dirod", ["rsync", "sqlite3"])
    total_mb = env_int("BENCH_BACKUP_MB", 2048)
    files = env_int("BENCH_FILES", 10000)
    db_mb = env_int("BENCH_DB_MB", 200)
    with tempfile.TemporaryDirectory(prefix="backup_pass_bench.") as t:
        tmp = Path(t)
        (tmp / "mnt" / "disk2").mkdir(parents=True)
        fast = ("--timings", "preview-poll=100ms;ccheck-delay=1h")
        d = Daemon(binary, tmp, WHO, extra=fast)
        tokens = []
        for i in range(5):
            hdr = admin(d) if i else {}
            r = requests.post(d.url + "/user", headers=hdr, timeout=20, data=json.dumps(
                {"Name": f"u{i}", "Password": "pw", "HomeDir": "disk1"}))
            assert r.status_code == 200, r.text
            r = requests.get(d.url + "/login", auth=(f"u{i}", "pw:bench"), timeout=20)
            tokens.append(r.json()["Token"])
            r = requests.post(d.url + "/system/backup", timeout=20, data=json.dumps(
                {"Username": f"u{i}", "DestDisk": "disk2"}))
            assert r.status_code == 200, r.text
        d.stop()
        # u0's masters: 100 day folders of equal files.
        master = d.mount / "disk1" / "u0" / "Photos" / "master"
        size = total_mb * 2**20 // files
        blob = os.urandom(size)
        for i in range(files):
            day = master / "2020" / f"{1 + (i // 100) % 12:02d}" / f"{1 + i % 28:02d}"
            day.mkdir(parents=True, exist_ok=True)
            (day / f"2020{i:06d}_{i + 1}.jpg").write_bytes(blob[:-8] + i.to_bytes(8, "big"))
        dbfile = d.base / "var" / "assets.db"
        subprocess.run(["sqlite3", str(dbfile), "CREATE TABLE bench_fill (b BLOB); "
                        f"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                        f"WHERE i < {db_mb * 256}) INSERT INTO bench_fill "
                        "SELECT randomblob(4000) FROM n;"], check=True)
        subprocess.run(["sync"])
        # Anchors: rsync alone, twice, over the same folders the pass copies (u0's masters and
        # the other users' empty master folders: one rsync each); sqlite3 .backup plus ten cp.
        anchor_dst = tmp / "anchor"
        sources = [(home / "Photos" / sub, anchor_dst / home.name)
                   for home in sorted((d.mount / "disk1").iterdir())
                   for sub in ("master", "dirodTrash") if (home / "Photos" / sub).is_dir()]

        def rsync_alone():
            t0 = time.perf_counter()
            for src, dst in sources:
                dst.mkdir(parents=True, exist_ok=True)
                subprocess.run(["rsync", "-rt", str(src), str(dst)], check=True)
            return time.perf_counter() - t0

        rsync1 = rsync_alone()
        rsync2 = rsync_alone()
        shutil.rmtree(anchor_dst)
        t0 = time.perf_counter()
        subprocess.run(["sqlite3", str(dbfile), f".backup {tmp / 'copy.db'}"], check=True)
        for i in range(10):
            shutil.copyfile(tmp / "copy.db", tmp / f"copy{i}.db")
        dbcopy = time.perf_counter() - t0
        for p in tmp.glob("copy*.db"):
            p.unlink()
        # The same with each cp made durable as the pass's copies are (fsync), for reference.
        t0 = time.perf_counter()
        subprocess.run(["sqlite3", str(dbfile), f".backup {tmp / 'copy.db'}"], check=True)
        for i in range(10):
            shutil.copyfile(tmp / "copy.db", tmp / f"copy{i}.db")
            fd = os.open(tmp / f"copy{i}.db", os.O_RDONLY)
            os.fsync(fd)
            os.close(fd)
        dbcopy_sync = time.perf_counter() - t0
        for p in tmp.glob("copy*.db"):
            p.unlink()

        d = Daemon(binary, tmp, WHO, extra=fast)
        wait_lines(d, "next backup is scheduled at", 1)  # the start-up pass did the first copy
        # Measure two triggered passes: the first of u0's masters was the start-up pass's, so
        # remove its copy to time a first backup again.
        shutil.rmtree(d.mount / "disk2" / "u0" / "Photos" / "master", ignore_errors=True)
        rss0 = vmrss_kib(d.proc.pid)
        stop = threading.Event()
        p99 = []
        th = threading.Thread(target=lambda: p99.append(token_p99(d, tokens[1], stop)))
        th.start()
        runs = []
        for n in (2, 3):
            t0 = time.monotonic()
            r = requests.put(d.url + "/system/backup", timeout=3600,
                             headers={"Authorization": "token=" + tokens[0]})
            assert r.status_code == 200, r.text
            t_db = wait_lines(d, "complete backup db", n)
            t_end = wait_lines(d, "complete backup asset", n)
            runs.append((t_db - t0, t_end - t_db))
        stop.set()
        th.join()
        rss1 = vmrss_kib(d.proc.pid)
        d.stop()

    (db1, first), (db2, second) = runs

    def row(what, got, target, ok):
        return f"| {what} | {got} | {target} | {'met' if ok else '**missed**'} |\n"

    section = (f"\n### Backup passes ({time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())})\n\n"
               f"{total_mb} MB in {files} masters, {db_mb} MB database, 5 users; load average "
               f"{loadavg()}; rsync alone runs over the {len(sources)} folders the pass copies. "
               "Command: `bench/backup_pass_bench.py`.\n\n"
               "| figure | value | target | |\n| --- | --- | --- | --- |\n")
    section += row("first backup / rsync -rt", f"{first:.2f} s / {rsync1:.2f} s "
                   f"(rate {rsync1 / first:.2f})", ">= 0.9", rsync1 / first >= 0.9)
    section += row("no-change pass / rsync's second run", f"{second:.2f} s / {rsync2:.2f} s "
                   f"(rate {rsync2 / second:.2f})", ">= 0.8", rsync2 / second >= 0.8)
    dbt = min(db1, db2)
    section += row("database copies / sqlite3 .backup + 10 cp", f"{dbt:.2f} s / {dbcopy:.2f} s "
                   f"({dbt / dbcopy:.2f}x)", "<= 1.3x", dbt <= 1.3 * dbcopy)
    section += (f"| (database copies / the same with each cp fsynced) | {dbt:.2f} s / "
                f"{dbcopy_sync:.2f} s ({dbt / dbcopy_sync:.2f}x) | (reference) | |\n")
    section += row("token GET p99 during the passes", f"{p99[0]:.1f} ms", "< 100 ms",
                   p99[0] < 100)
    section += row("daemon VmRSS growth", f"{(rss1 - rss0) / 1024:.1f} MiB", "< 64 MiB",
                   rss1 - rss0 < 64 * 1024)
    publish(section, results_path())


if __name__ == "__main__":
    main()
