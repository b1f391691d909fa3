#!/usr/bin/python3
"""The static box under /static/ on the real dirod binary against nginx serving the same bytes
from disk (the box's source tree in the build folder), all traffic on 127.0.0.1, in one run:
  (a) throughput, `wrk -t4 -c16` (keep-alive): the largest box file (heic2any/heic2any.js,
      about 1.3 MB; target >= 0.7 of nginx's requests/s) and a file of about 40 KB
      (bootstrap-3.3.7/js/bootstrap.min.js; target >= 0.3);
  (b) the daemon's resident growth over `wrk -t4 -c64` on the largest file (target < 8 MiB).
It prints the figures and appends a dated "Static box" section to bench/RESULTS.md.

    /usr/bin/python3 bench/static_box_bench.py [DIROD_BINARY]  (default build/cmd/dirod/dirod)

Settings through the environment: SECS (10), WARMUP_SECS (2), NGINX_WORKERS (auto), BOX_DIR
(build/handler/web/static), RESULTS (bench/RESULTS.md; "-" appends nothing).
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import requests

sys.path.insert(0, str(Path(__file__).resolve().parent))
from benchlib import (Daemon, dirod_binary, env_int, loadavg, parse_wrk, publish,  # noqa: E402
                      results_path, start_nginx, stop, vmrss_kib)

REPO = Path(__file__).resolve().parent.parent
LARGE = "heic2any/heic2any.js"
SMALL = "bootstrap-3.3.7/js/bootstrap.min.js"


def log(*a):
    print("static_box_bench:", *a, file=sys.stderr, flush=True)


def wrk(url, conns, secs, warmup):
    if warmup > 0:
        subprocess.run(["wrk", "-t4", f"-c{conns}", f"-d{warmup}s", url], capture_output=True,
                       timeout=warmup + 60)
    out = subprocess.run(["wrk", "-t4", f"-c{conns}", f"-d{secs}s", "--latency", url],
                         capture_output=True, text=True, timeout=secs + 60).stdout
    return parse_wrk(out)


def main():
    binary = dirod_binary("static_box_bench", sys.argv, "build/cmd/dirod/dirod", ("wrk", "nginx"),
                          install=True)
    secs = env_int("SECS", 10)
    warmup = env_int("WARMUP_SECS", 2)
    workers = os.environ.get("NGINX_WORKERS", "auto")
    box = Path(os.environ.get("BOX_DIR", REPO / "build/handler/web/static")).resolve()
    results = results_path()
    tmp = Path(tempfile.mkdtemp(prefix="dirod-static-box-bench."))
    d = nginx = None
    try:
        load_before = loadavg()
        d = Daemon(binary, tmp, "static_box_bench")
        nginx, (nginx_url,) = start_nginx(tmp, workers, [f"root {box};"], "static_box_bench")
        sizes = {}
        for f in (LARGE, SMALL):
            a = requests.get(f"{d.url}/static/{f}", timeout=10).content
            b = requests.get(f"{nginx_url}/{f}", timeout=10).content
            if a != b or a != (box / f).read_bytes():
                raise SystemExit(f"static_box_bench: {f}: the servers answer other bytes")
            sizes[f] = len(a)
        figures = {}
        for f in (LARGE, SMALL):
            log(f"wrk -t4 -c16 on {f} ...")
            figures[(f, "dirod")] = wrk(f"{d.url}/static/{f}", 16, secs, warmup)
            figures[(f, "nginx")] = wrk(f"{nginx_url}/{f}", 16, secs, warmup)
        log("resident growth, wrk -t4 -c64 on the largest file ...")
        rss_before = vmrss_kib(d.proc.pid)
        wide = wrk(f"{d.url}/static/{LARGE}", 64, secs, 0)
        time.sleep(1)
        rss_after = vmrss_kib(d.proc.pid)
        load_after = loadavg()
    finally:
        if d is not None:
            d.stop()
        stop(nginx)
        shutil.rmtree(tmp, ignore_errors=True)

    clean = all(w["non2xx"] == 0 and w["socket_errors"] == "none"
                for w in list(figures.values()) + [wide])

    def verdict(ok):
        return "met" if ok and clean else "missed"

    large = figures[(LARGE, "dirod")]["rate"] / figures[(LARGE, "nginx")]["rate"]
    small = figures[(SMALL, "dirod")]["rate"] / figures[(SMALL, "nginx")]["rate"]
    growth = (rss_after - rss_before) / 1024
    rows = "".join(
        f"| {f} ({sizes[f]} B) | {s} | {w['rate']:.0f} | {w['p50']:.3f} ms | {w['p99']:.3f} ms"
        f" | {w['non2xx']} | {w['socket_errors']} |\n"
        for (f, s), w in figures.items())
    stamp = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime())
    section = f"""
### Static box, {stamp}

- Command: `/usr/bin/python3 bench/static_box_bench.py {binary}`
- Machine: {os.cpu_count()} cores, shared; load average before {load_before}, after {load_after}
- dirod: `GET /static/...` from the box in the executable; nginx: the same files from
  {box}, `sendfile on`, access_log off, worker_processes {workers}; wrk -t4 -c16 -d{secs}s

| file | server | requests/s | p50 | p99 | non-2xx | socket errors |
| --- | --- | ---: | ---: | ---: | ---: | --- |
{rows}
Rate dirod/nginx, largest file: **{large:.3f}** (target >= 0.7: **{verdict(large >= 0.7)}**);
40 KB file: **{small:.3f}** (target >= 0.3: **{verdict(small >= 0.3)}**). Resident growth over
wrk -t4 -c64 -d{secs}s on the largest file ({wide['rate']:.0f} requests/s): **{growth:.1f} MiB**
(target < 8 MiB: **{verdict(growth < 8)}**).
"""
    publish(section, results)


if __name__ == "__main__":
    main()
