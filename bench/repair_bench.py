#!/usr/bin/env python3
"""The missing-preview repair of a maintenance pass over BENCH_ASSETS (100,000) assets of one
user whose previews are all present, against Python's os.stat of the same files (each master and
its previews); target <= 2x. The repair is the start-up pass's, timed from its
"start generate missed preview" line to the pass's "next backup is scheduled at".

One photo is uploaded through the route; its row, master and previews are then cloned (rows by
SQL, files as hard links) over ten years of days while the daemon is stopped. The run also
checks that the repair queued no preview (no new file in the preview folders).

Usage: bench/repair_bench.py [path/to/dirod]   (default build-bench/cmd/dirod/dirod)
"""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import requests

sys.path.insert(0, str(Path(__file__).resolve().parent))
from benchlib import Daemon, dirod_binary, env_int, loadavg, login, make_photo, publish, results_path  # noqa: E402

WHO = "repair_bench"
FAST = ("--timings", "preview-poll=100ms;ccheck-delay=1h")


def wait_lines(d, text, count, timeout=600):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if d.log().count(text) >= count:
            return time.monotonic()
        time.sleep(0.005)
    raise SystemExit(f"{WHO}: no {count}x {text!r}:\n" + d.log()[-2000:])


def main():
    binary = dirod_binary(WHO, sys.argv, "build-bench/cmd/dirod/dirod", ["sqlite3"])
    n_assets = env_int("BENCH_ASSETS", 100000)
    with tempfile.TemporaryDirectory(prefix="repair_bench.") as t:
        tmp = Path(t)
        d = Daemon(binary, tmp, WHO, extra=("--backup-time", "02:00"))
        token = login(d, WHO)
        photo = make_photo(tmp)
        r = requests.post(f"{d.url}/asset/{hashlib.sha1(photo).hexdigest()}?ext=jpg",
                          headers={"Authorization": "token=" + token}, data=photo, timeout=60)
        if r.status_code != 200:
            raise SystemExit(f"{WHO}: upload answered {r.status_code}: {r.text}")
        home = d.mount / "disk1" / "bench" / "Photos"
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and len(list((home / "preview").rglob("*.*"))) < 2:
            time.sleep(0.1)
        d.wait_idle()
        d.stop()
        db = d.base / "var" / "assets.db"
        row = subprocess.run(["sqlite3", str(db), "SELECT id, year, month, day FROM asset"],
                             capture_output=True, text=True, check=True).stdout.split("|")
        first_id, year, month, day = (int(x) for x in row)
        base = f"{year}{month:02d}{day:02d}_{first_id}"
        master = home / "master" / str(year) / f"{month:02d}" / f"{day:02d}" / f"{base}.jpg"
        pdir = home / "preview" / str(year) / f"{month:02d}" / f"{day:02d}"
        previews = sorted(p.name for p in pdir.iterdir() if p.name.startswith(base))
        if not previews:
            raise SystemExit(f"{WHO}: no previews of {base} in {pdir}")

        # Clone the asset over 10 years x 12 months x 28 days.
        sql = ["BEGIN;"]
        stats = []
        made = set()
        for i in range(n_assets):
            aid = first_id + 1 + i
            y, m, dd = 2010 + (i // 336) % 10, 1 + (i // 28) % 12, 1 + i % 28
            sql.append(f"INSERT INTO asset (id, user_id, year, month, day, ext_id, hash, "
                       f"device_id, create_time, upload_time, size) SELECT {aid}, "
                       f"user_id, {y}, {m}, {dd}, ext_id, '{hashlib.sha1(str(aid).encode()).hexdigest()}', "
                       f"device_id, create_time, upload_time, size FROM asset "
                       f"WHERE id = {first_id};")
            sub = Path(str(y)) / f"{m:02d}" / f"{dd:02d}"
            mdir, vdir = home / "master" / sub, home / "preview" / sub
            if sub not in made:
                mdir.mkdir(parents=True, exist_ok=True)
                vdir.mkdir(parents=True, exist_ok=True)
                made.add(sub)
            if i % 20000 == 0:  # a file system allows some 65,000 links to one file
                pool = tmp / f"pool{i}"
                pool.mkdir()
                shutil.copyfile(master, pool / master.name)
                for p in previews:
                    shutil.copyfile(pdir / p, pool / p)
            nb = f"{y}{m:02d}{dd:02d}_{aid}"
            os.link(pool / master.name, mdir / f"{nb}.jpg")
            stats.append(str(mdir / f"{nb}.jpg"))
            for p in previews:
                os.link(pool / p, vdir / (nb + p[len(base):]))
                stats.append(str(vdir / (nb + p[len(base):])))
        sql.append("COMMIT;")
        subprocess.run(["sqlite3", str(db)], input="\n".join(sql), text=True, check=True)
        n_files = sum(1 for _ in (home / "preview").rglob("*.*"))

        # The anchor: one os.stat of every master and preview (after a first walk that warms
        # the caches, as the daemon's start-up did not need).
        for p in stats:
            os.stat(p)
        t0 = time.perf_counter()
        for p in stats:
            os.stat(p)
        anchor = time.perf_counter() - t0

        d = Daemon(binary, tmp, WHO, extra=FAST)
        t_start = wait_lines(d, "start generate missed preview", 1)
        t_end = wait_lines(d, "next backup is scheduled at", 1)
        repair = t_end - t_start
        d.wait_idle(max_secs=30)
        new_files = sum(1 for _ in (home / "preview").rglob("*.*")) - n_files
        d.stop()

    section = (f"\n### Preview repair ({time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())})\n\n"
               f"{n_assets + 1} assets of one user over {len(made)} days, each with "
               f"{len(previews)} previews present; load average {loadavg()}. "
               "Command: `bench/repair_bench.py`.\n\n"
               "| figure | value | target | |\n| --- | --- | --- | --- |\n")
    ok = repair <= 2 * anchor
    section += (f"| repair / os.stat of {len(stats)} files | {repair:.2f} s / {anchor:.2f} s "
                f"({repair / anchor:.2f}x) | <= 2x | {'met' if ok else '**missed**'} |\n")
    section += (f"| previews made by the repair | {new_files} | 0 | "
                f"{'met' if new_files == 0 else '**missed**'} |\n")
    publish(section, results_path())


if __name__ == "__main__":
    main()
