#!/usr/bin/python3
"""Ingest and access-log benchmark on the real dirod binary, all traffic on 127.0.0.1.

In one run it records
  (a) what one exiftool reading costs on a ~3 MB JPEG: a fresh `exiftool` process with the
      daemon's arguments against one resident `exiftool -stay_open True -@ -` answering the
      same request (the daemon's pool), mean of READS readings each;
  (b) photos ingested per second with 3 parallel clients uploading distinct ~3 MB JPEGs with
      EXIF dates (exiftool reads every one before the reply);
  (c) `wrk -t4 -c64` for SECS s against `HEAD /user/token` with a login token (each request
      writes its begin and end line into the access log), then SIGTERM, and the daemon's own
      count of lines that had to wait for room in the access-log queue (its shutdown line
      "access log queue: N of M lines waited for room").
It prints the figures and appends a dated "Ingest and access log" section to bench/RESULTS.md.

    /usr/bin/python3 bench/ingest_bench.py [DIROD_BINARY]   (default build/cmd/dirod/dirod)

Settings through the environment: PHOTOS (120), CLIENTS (3), READS (40), SECS (10),
RESULTS (bench/RESULTS.md; "-" appends nothing). Needs ffmpeg, exiftool, wrk.
Everything started here is stopped on exit; the temp folder is removed.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from backup_bench import bench_photos, make_photos  # noqa: E402
from benchlib import (Daemon, dirod_binary, env_int, loadavg, login, publish,  # noqa: E402
                      results_path, run_wrk)

HERE = Path(__file__).resolve().parent
REPO = HERE.parent


def log(*a):
    print("ingest_bench:", *a, file=sys.stderr, flush=True)


def exif_args(out_dir, path):
    return ["-n", "-c", "'%.10f'", "-j", "-w", f"{out_dir}/output%c.json", str(path)]


def bench_exiftool(tmp, reads):
    photo = tmp / "one.jpg"
    photo.write_bytes(make_photos(tmp, 1)[0])
    out = tmp / "exif-out"
    out.mkdir()

    t0 = time.perf_counter()
    for _ in range(reads):
        subprocess.run(["exiftool", *exif_args(out, photo)], check=True, capture_output=True)
        (out / "output.json").unlink()
    fresh = (time.perf_counter() - t0) / reads

    p = subprocess.Popen(["exiftool", "-stay_open", "True", "-@", "-"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    request = ("\n".join(exif_args(out, photo) + ["-echo3", "${status}", "-execute"]) +
               "\n").encode()

    def ask():
        p.stdin.write(request)
        p.stdin.flush()
        buf = b""
        while not buf.endswith(b"{ready}\n"):
            buf += os.read(p.stdout.fileno(), 65536)
        (out / "output.json").unlink()

    ask()  # start-up, not timed: the daemon starts its processes before the first upload
    t0 = time.perf_counter()
    for _ in range(reads):
        ask()
    resident = (time.perf_counter() - t0) / reads
    p.stdin.write(b"-stay_open\nFalse\n")
    p.stdin.close()
    p.wait(timeout=20)
    return {"fresh": fresh, "resident": resident, "reads": reads,
            "size_mb": photo.stat().st_size / 1e6}


def bench_access_log(d, token, secs):
    w = run_wrk(d.url + "/user/token", HERE / "wrk_head.lua", {"WRK_TOKEN": token}, 4, 64, secs,
                2)
    p99 = w["p99"] if w["p99"] == w["p99"] else None  # NaN: wrk printed no 99th percentile
    d.stop()
    m = re.search(r"access log queue: (\d+) of (\d+) lines waited for room", d.log())
    if not m:
        raise SystemExit("ingest_bench: the daemon did not report its access-log queue")
    lines = sum(1 for l in (d.base / "var" / "log").glob("dirod_access*.log")
                for _ in open(l, errors="replace"))
    return {"rate": w["rate"], "p99": p99, "non2xx": w["non2xx"],
            "waits": int(m.group(1)), "queued": int(m.group(2)), "file_lines": lines,
            "secs": secs}


def main():
    binary = dirod_binary("ingest_bench", sys.argv, "build/cmd/dirod/dirod",
                          ("ffmpeg", "exiftool", "wrk"))
    count = env_int("PHOTOS", 120)
    clients = env_int("CLIENTS", 3)
    reads = env_int("READS", 40)
    secs = env_int("SECS", 10)
    results = results_path()

    tmp = Path(tempfile.mkdtemp(prefix="dirod-ingest-bench."))
    d = None
    try:
        load_before = loadavg()
        ex = bench_exiftool(tmp, reads)
        log(f"exiftool: fresh {ex['fresh'] * 1000:.1f} ms, resident {ex['resident'] * 1000:.1f} ms")
        d = Daemon(binary, tmp, "ingest_bench")
        token = login(d, "ingest_bench")
        time.sleep(1)  # the pool's processes finish starting
        ph = bench_photos(d, token, tmp, count, clients)
        log(f"photos: {ph['ok']}/{ph['count']} in {ph['secs']:.2f} s, {ph['per_sec']:.1f}/s")
        d.wait_idle()  # previews of the photos made, so the load below is the access log's
        al = bench_access_log(d, token, secs)
        log(f"wrk: {al['rate']:.0f} req/s, {al['waits']} of {al['queued']} lines waited")
        load_after = loadavg()
    finally:
        if d is not None:
            d.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    stamp = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime())
    verdict = "met" if ph["per_sec"] >= 60 else "missed"
    text = f"""
### Ingest and access log, {stamp}

Command: `/usr/bin/python3 bench/ingest_bench.py` (RelWithDebInfo build; {os.cpu_count()}
cores shared with other builds, load average {load_before} before, {load_after} after).

(a) One exiftool reading of a {ex['size_mb']:.1f} MB JPEG with the daemon's arguments, mean of
{ex['reads']}: fresh process **{ex['fresh'] * 1000:.1f} ms**, resident `-stay_open` process
**{ex['resident'] * 1000:.1f} ms** ({ex['fresh'] / ex['resident']:.0f} times as fast).

(b) {ph['ok']}/{ph['count']} distinct {ph['size_mb']:.1f} MB 4032x3024 JPEGs with EXIF dates,
{ph['clients']} parallel clients, exiftool in every upload: {ph['secs']:.2f} s,
**{ph['per_sec']:.1f} photos/s** (target >= 60/s: **{verdict}**). Previews are made after each
reply and are not in this time.

(c) `wrk -t4 -c64 -d{al['secs']}s` on `HEAD /user/token` with a token: {al['rate']:.0f}
requests/s, p99 {al['p99']} ms, {al['non2xx']} unexpected replies. Access-log lines that had to
wait for room in the queue (16,384 entries): **{al['waits']} of {al['queued']}**; lines in the
access log files after SIGTERM: {al['file_lines']}.
"""
    publish(text, results)


if __name__ == "__main__":
    main()
