#!/usr/bin/env python3
"""The start-up back-fills against references on the same machine, in one run:

  sizes   100,000 unmeasured rows with 1-byte masters, against Python's os.stat of the same
          files (target: at most 2x);
  ratios  10,000 unmeasured rows with 64x32 WebP previews, read through the daemon's resident
          exiftool, against one batched `exiftool -j -ImageWidth -ImageHeight` over the same
          files (target: at most 1.5x); a new exiftool process per file on 200 files beside;
  scenes  100,000 assets' scene records replayed into label links, against the same inserts in
          one bare SQLite transaction (target: at most 5x);
and meanwhile a token GET's p99 (target < 50 ms) and the daemon's memory growth (< 32 MiB).

Each phase's time is taken from the daemon's log lines as this script sees them appear (polled
every 5 ms), less the same span of a run on an empty database (the start-up itself).

    python3 bench/migrate_bench.py [path/to/dirod]
Appends its section to bench/RESULTS.md (RESULTS=- for none)."""

import contextlib
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import requests

sys.path.insert(0, str(Path(__file__).resolve().parent))
import benchlib  # noqa: E402

WHO = "migrate_bench"
N_SIZES = benchlib.env_int("N_SIZES", 100000)
N_RATIOS = benchlib.env_int("N_RATIOS", 10000)
N_ONESHOT = benchlib.env_int("N_ONESHOT", 200)
SIZE_DONE = "complete migrate asset size"
RATIO_DONE = "complete migrate asset aspect_ratio"


def start(binary, tmp, port):
    err_path = tmp / f"dirod-{port}.stderr"
    err = open(err_path, "w")
    ports = benchlib.free_ports(2)
    t0 = time.monotonic()
    proc = subprocess.Popen(
        [binary, "-b", str(tmp / "base"), "--mount-dir", str(tmp / "mnt"), "-p", str(port),
         "--port-webdev", str(ports[0]), "--port-https", str(ports[1]), "--no-mdns",
         "--no-memdb"],
        cwd=tmp, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    err.close()
    return proc, err_path, t0


def wait_line(err_path, text, proc, timeout=1800):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if text in err_path.read_text(errors="replace"):
            return time.monotonic()
        if proc.poll() is not None:
            raise SystemExit(f"{WHO}: dirod ended:\n{err_path.read_text()[-3000:]}")
        time.sleep(0.005)
    raise SystemExit(f"{WHO}: no line {text!r}")


def seed(db_path, home, uid, tmp):
    """N_SIZES rows to measure (1-byte masters, scene records each), N_RATIOS rows with
    previews; returns (master paths, preview paths, scene inserts)."""
    master_day = home / "Photos" / "master" / "2021" / "03" / "04"
    preview_day = home / "Photos" / "preview" / "2021" / "03" / "04"
    master_day.mkdir(parents=True, exist_ok=True)
    preview_day.mkdir(parents=True, exist_ok=True)
    webp = tmp / "p.webp"
    subprocess.run(["vips", "black", str(webp), "64", "32"], check=True)
    webp_bytes = webp.read_bytes()
    masters, previews = [], []
    with contextlib.closing(sqlite3.connect(db_path)) as db, db:
        cur = db.cursor()
        for i in range(N_SIZES):
            cur.execute("INSERT INTO asset (user_id, year, month, day, ext_id, hash, device_id,"
                        " create_time, upload_time, size, aspect_ratio) VALUES"
                        " (?, 2021, 3, 4, 1, ?, 0, 0, 0, 0, 1.0)", (uid, f"s{i:039d}"))
            aid = cur.lastrowid
            masters.append(master_day / f"20210304_{aid}.jpg")
            for name, value in (("a.vision.classify.label", "dog"),
                                ("a.vision.classify.confidence", "0.9")):
                cur.execute("INSERT INTO metadata_scene (source_device, asset_id, name, value,"
                            " model, version, create_time, last_modified_time) VALUES"
                            " (0, ?, ?, ?, 'm', 1, 0, 0)", (aid, name, value))
        for i in range(N_RATIOS):
            cur.execute("INSERT INTO asset (user_id, year, month, day, ext_id, hash, device_id,"
                        " create_time, upload_time, size, aspect_ratio) VALUES"
                        " (?, 2021, 3, 4, 1, ?, 0, 0, 0, 5, 0.0)", (uid, f"r{i:039d}"))
            previews.append(preview_day / f"20210304_{cur.lastrowid}_640_0.webp")
    for p in masters:
        p.write_bytes(b"x")
    for p in previews:
        p.write_bytes(webp_bytes)
    return masters, previews


class TokenProbe(threading.Thread):
    """GET /user/conf with a token, one after the other, recording each latency."""

    def __init__(self, url, token):
        super().__init__(daemon=True)
        self.url, self.token = url, token
        self.lat = []
        self.stop = threading.Event()

    def run(self):
        s = requests.Session()
        while not self.stop.is_set():
            t = time.monotonic()
            try:
                s.get(self.url + "/user/conf", headers={"Authorization": "token=" + self.token},
                      timeout=30)
                self.lat.append((time.monotonic() - t) * 1000)
            except requests.RequestException:
                time.sleep(0.01)
            time.sleep(0.005)

    def p99(self):
        if not self.lat:
            return float("nan")
        return statistics.quantiles(self.lat, n=100)[98] if len(self.lat) > 1 else self.lat[0]


def main():
    binary = benchlib.dirod_binary(WHO, sys.argv, "build/cmd/dirod/dirod",
                                   ["exiftool", "vips"])
    tmp = Path(tempfile.mkdtemp(prefix="migrate-bench-"))
    try:
        # The schema and the user, then the start-up of an empty database.
        d = benchlib.Daemon(binary, tmp, WHO)
        token = benchlib.login(d, WHO)
        d.stop()
        db_path = tmp / "base" / "var" / "assets.db"
        port = benchlib.free_ports(1)[0]
        proc, err, t0 = start(binary, tmp, port)
        empty_size = wait_line(err, SIZE_DONE, proc) - t0
        empty_ratio = wait_line(err, RATIO_DONE, proc) - t0 - empty_size
        benchlib.stop(proc)
        with contextlib.closing(sqlite3.connect(db_path)) as db, db:
            uid, home = db.execute(
                "SELECT id, home_dir FROM user WHERE user_name='bench'").fetchone()
        masters, previews = seed(db_path, Path(home), uid, tmp)
        with contextlib.closing(sqlite3.connect(db_path)) as db, db:
            dog = db.execute("SELECT id FROM label WHERE label='dog'").fetchone()[0]
        shutil.copy(db_path, tmp / "ref.db")
        # References.
        t = time.monotonic()
        for p in masters:
            os.stat(p)
        ref_sizes = time.monotonic() - t
        argfile = tmp / "args.txt"
        argfile.write_text("".join(f"{p}\n" for p in previews))
        t = time.monotonic()
        subprocess.run(["exiftool", "-j", "-ImageWidth", "-ImageHeight", "-@", str(argfile)],
                       check=True, capture_output=True)
        ref_ratios = time.monotonic() - t
        t = time.monotonic()
        for p in previews[:N_ONESHOT]:
            subprocess.run(["exiftool", "-j", "-ImageWidth", "-ImageHeight", str(p)],
                           check=True, capture_output=True)
        oneshot = (time.monotonic() - t) / N_ONESHOT * N_RATIOS
        with contextlib.closing(sqlite3.connect(tmp / "ref.db")) as ref, ref:
            t = time.monotonic()
            ref.execute("BEGIN")
            now = time.strftime("%Y-%m-%d %H:%M:%S+00:00", time.gmtime())
            for (aid,) in ref.execute("SELECT DISTINCT asset_id FROM metadata_scene").fetchall():
                ref.execute("INSERT OR IGNORE INTO asset_album_label (asset_id, label_id,"
                            " confidence, create_time) VALUES (?, ?, ?, ?)", (aid, dog, 0.9, now))
            ref.execute("COMMIT")
            ref_scenes = time.monotonic() - t
        # The daemon on the seeded database.
        proc, err, t0 = start(binary, tmp, port)
        wait_line(err, "Start serving at ::", proc)
        base_rss = benchlib.vmrss_kib(proc.pid)
        peak = [base_rss]
        probe = TokenProbe(f"http://127.0.0.1:{port}", token)
        probe.start()
        watching = threading.Event()

        def watch():
            while not watching.is_set():
                peak[0] = max(peak[0], benchlib.vmrss_kib(proc.pid))
                time.sleep(0.05)
        threading.Thread(target=watch, daemon=True).start()
        t_size = wait_line(err, SIZE_DONE, proc)
        t_ratio = wait_line(err, RATIO_DONE, proc)
        def links():
            db = sqlite3.connect(db_path)
            try:
                return db.execute("SELECT COUNT(*) FROM asset_album_label").fetchone()[0]
            finally:
                db.close()
        while links() < N_SIZES:
            if time.monotonic() - t_ratio > 1800:
                raise SystemExit(f"{WHO}: the scene links did not come")
            time.sleep(0.25)  # seldom: an outside reader holds up the daemon's checkpoints
        t_scene = time.monotonic()
        probe.stop.set()
        watching.set()
        probe.join()
        end_rss = benchlib.vmrss_kib(proc.pid)
        benchlib.stop(proc)
        sizes = t_size - t0 - empty_size
        ratios = t_ratio - t_size - empty_ratio
        scenes = t_scene - t_ratio
        p99 = probe.p99()
        growth = (peak[0] - base_rss) / 1024
        rows = [
            (f"sizes of {N_SIZES} rows / os.stat", sizes, ref_sizes, 2.0),
            (f"ratios of {N_RATIOS} WebP previews / batched exiftool", ratios, ref_ratios, 1.5),
            (f"scene replay of {N_SIZES} assets / one bare transaction", scenes, ref_scenes, 5.0),
        ]
        met = 0
        out = [f"\n### Start-up back-fills ({time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())})"
               f"\n\nload average {benchlib.loadavg()}; `python3 bench/migrate_bench.py`\n\n"
               "| measure | dirod | reference | ratio | target | |\n"
               "| --- | ---: | ---: | ---: | ---: | --- |\n"]
        for name, mine, ref, target in rows:
            ok = mine / ref <= target
            met += ok
            out.append(f"| {name} | {mine:.2f} s | {ref:.2f} s | {mine / ref:.2f} | "
                       f"<= {target} | {'met' if ok else '**missed**'} |\n")
        out.append(f"| a new exiftool per file (from {N_ONESHOT}, scaled) | | {oneshot:.2f} s | "
                   f"{ratios / oneshot:.2f} | | |\n")
        ok = p99 < 50
        met += ok
        out.append(f"| token GET p99 during the back-fills ({len(probe.lat)} requests) | "
                   f"{p99:.1f} ms | | | < 50 ms | {'met' if ok else '**missed**'} |\n")
        ok = growth < 32
        met += ok
        out.append(f"| memory growth | {growth:.1f} MiB ({base_rss // 1024} -> peak "
                   f"{peak[0] // 1024}, end {end_rss // 1024}) | | | < 32 MiB | "
                   f"{'met' if ok else '**missed**'} |\n")
        out.append(f"\n{met} of 5 targets met. The empty start-up took {empty_size:.2f} s to the "
                   "size line, subtracted above.\n")
        benchlib.publish("".join(out), benchlib.results_path())
    finally:
        if not os.environ.get("KEEP"):
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
