#!/usr/bin/env python3
"""Import at once of 10,000 small JPEGs with move=1, up to the import log's FINISH line, against
an anchor of the same work done by plain tools in the same run: sha1sum of the files plus 20,000
single-row transactions (two per file, like the import) by the sqlite3 CLI on a copy of the
daemon's database (synchronous NORMAL, WAL). Also the daemon's resident growth during the
import (peak sampled every 0.1 s, less the resident size before).

Usage: bench/scan_import_bench.py [DIROD_BINARY]   (FILES=10000 by default)
"""

import os
import subprocess
import sys
import tempfile
import time
import urllib.parse
from pathlib import Path

import requests

import benchlib

WHO = "scan_import_bench"


def make_files(root, seed, n):
    paths = []
    for i in range(n):
        folder = root / f"d{i // 100:03}"
        folder.mkdir(parents=True, exist_ok=True)
        p = folder / f"IMG_{i:05}.jpg"
        p.write_bytes(seed + f"#{i}".encode())
        paths.append(p)
    return paths


def anchor(tmp, db, files, n, synchronous="NORMAL"):
    listing = tmp / "files.txt"
    listing.write_bytes(b"\0".join(str(p).encode() for p in files))
    copy = tmp / f"anchor-{synchronous}.db"
    subprocess.run(["sqlite3", str(db), f".backup {copy}"], check=True)
    lines = ["PRAGMA journal_mode = WAL;", f"PRAGMA synchronous = {synchronous};"]
    for i in range(n):
        h = f"{i:040x}"
        lines.append("BEGIN; INSERT INTO asset (user_id, hash, year, month, day, ext_id, device_id,"
                     f" create_time, upload_time, size, status) VALUES (1, '{h}', 2026, 1, 1, 1, 1,"
                     " '2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00', 100, 0); COMMIT;")
        lines.append("BEGIN; INSERT INTO album (user_id, title, description, author, create_time,"
                     f" last_modified_time) VALUES (1, 't{i}', '', 'dirod',"
                     " '2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00'); COMMIT;")
    script = tmp / "anchor.sql"
    script.write_text("\n".join(lines) + "\n")
    t0 = time.monotonic()
    subprocess.run(f"xargs -0 sha1sum < {listing} > /dev/null", shell=True, check=True)
    t1 = time.monotonic()
    with open(script) as f:
        subprocess.run(["sqlite3", str(copy)], stdin=f, check=True, stdout=subprocess.DEVNULL)
    t2 = time.monotonic()
    return t1 - t0, t2 - t1


def main():
    binary = benchlib.dirod_binary(WHO, sys.argv, "build/cmd/dirod/dirod", ["sqlite3", "sha1sum"])
    n = benchlib.env_int("FILES", 10000)
    with tempfile.TemporaryDirectory(prefix="scan-import-bench-") as t:
        tmp = Path(t)
        d = benchlib.Daemon(binary, tmp, WHO)
        try:
            token = benchlib.login(d, WHO)
            seed = tmp / "seed.jpg"
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=64x48",
                            "-frames:v", "1", str(seed)], check=True)
            seed_size = seed.stat().st_size
            root = d.mount / "import"
            files = make_files(root, seed.read_bytes(), n)
            subprocess.run(f"cat {root}/*/* > /dev/null", shell=True, check=True)  # warm cache
            sha_s, sql_s = anchor(tmp, d.base / "var" / "assets.db", files, n)
            # For comparison only: the same transactions made durable one by one, as the
            # daemon's own database steps are.
            _, full_s = anchor(tmp, d.base / "var" / "assets.db", files, n, "FULL")
            d.wait_idle()

            log = d.base / "var" / "log" / ("import" + str(root).replace("/", "_") + ".log")
            rss0 = benchlib.vmrss_kib(d.proc.pid)
            peak = rss0
            t0 = time.monotonic()
            r = requests.post(d.url + "/assets/scan?import=1&move=1&path=" +
                              urllib.parse.quote(str(root), safe=""),
                              headers={"Authorization": "token=" + token}, timeout=30)
            if r.status_code != 200:
                raise SystemExit(f"{WHO}: POST /assets/scan answered {r.status_code}: {r.text}")
            finish = None
            deadline = time.monotonic() + 1800
            while time.monotonic() < deadline:
                peak = max(peak, benchlib.vmrss_kib(d.proc.pid))
                if log.exists():
                    lines = log.read_text(errors="replace").splitlines()
                    finish = next((l for l in lines if l.startswith("FINISH:")), None)
                    if finish:
                        break
                time.sleep(0.1)
            t1 = time.monotonic()
            if not finish:
                raise SystemExit(f"{WHO}: no FINISH line in {log}")
            imported = int(subprocess.run(
                ["sqlite3", str(d.base / "var" / "assets.db"), "SELECT COUNT(*) FROM asset"],
                capture_output=True, text=True, check=True).stdout)
        finally:
            d.stop()
    imp = t1 - t0
    ref = sha_s + sql_s
    section = f"""
## Import at once of {n} small JPEGs (move=1)

`bench/scan_import_bench.py` (load average {benchlib.loadavg()}): the daemon's import at once of
{n} files of about {seed_size} bytes in {n // 100} folders, moved into
the master tree, timed from the POST to the import log's FINISH line ("{finish}"), {imported}
rows; the anchor is `sha1sum` of the same files ({sha_s:.2f} s) plus {2 * n} single-row
transactions by the sqlite3 CLI on a copy of the daemon's database, WAL and synchronous NORMAL
({sql_s:.2f} s).

| run | time | files/s |
|---|---|---|
| anchor (sha1sum + sqlite3, synchronous NORMAL) | {ref:.2f} s | {n / ref:.0f} |
| for comparison: sha1sum + sqlite3 with synchronous FULL | {sha_s + full_s:.2f} s | {n / (sha_s + full_s):.0f} |
| dirod import at once | {imp:.2f} s | {n / imp:.0f} |

Ratio of rates: {ref / imp:.2f} (target at least 0.5). Resident growth of the daemon during the
import: {(peak - rss0) / 1024:.1f} MiB (peak {peak} KiB, before {rss0} KiB; target under 64 MiB).
"""
    benchlib.publish(section, benchlib.results_path())


if __name__ == "__main__":
    main()
