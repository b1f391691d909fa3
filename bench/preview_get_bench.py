#!/usr/bin/python3
"""Cached preview GET on the real dirod binary against nginx serving the same file, all traffic
on 127.0.0.1, in one run:
  (a) throughput: `wrk -t4 -c64` on `GET /preview/{name}?width=320` (a preview that is already
      on disk) and on nginx's GET of that very file; the ratio (target >= 0.25);
  (b) latency at a paced rate of about 1,000 requests/s (wrk paced by its delay() hook, as
      wrk2 is not in Debian): p50 and p99 of both, and the ratio of the p99s (target <= 1.5).
It prints the figures and appends a dated "Cached preview GET" section to bench/RESULTS.md.

    /usr/bin/python3 bench/preview_get_bench.py [DIROD_BINARY]  (default build/cmd/dirod/dirod)

Settings through the environment: WRK_THREADS (4), WRK_CONNS (64), SECS (10), WARMUP_SECS (2),
RATE (1000), PACED_CONNS (10), NGINX_WORKERS (auto), RESULTS (bench/RESULTS.md; "-" appends
nothing). Installs wrk and nginx when missing (scripts/install-bench-deps.sh); needs ffmpeg and
exiftool for the photo. Everything started here is stopped on exit; the temp folder is removed.
"""

import hashlib
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

import requests

sys.path.insert(0, str(Path(__file__).resolve().parent))
from benchlib import (Daemon, dirod_binary, env_int, loadavg, login, make_photo,  # noqa: E402
                      publish, results_path, run_wrk, start_nginx, stop)

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
LUA = HERE / "wrk_preview.lua"


def log(*a):
    print("preview_get_bench:", *a, file=sys.stderr, flush=True)


def wrk(url, token, threads, conns, secs, warmup, pause_ms=0):
    """wrk with bench/wrk_preview.lua; with `pause_ms` every connection pauses that long
    between requests (latency is timed from each send, so the pause is not in it)."""
    return run_wrk(url, LUA, {"WRK_TOKEN": token, "WRK_DELAY_MS": str(pause_ms)}, threads,
                   conns, secs, warmup)


def main():
    binary = dirod_binary("preview_get_bench", sys.argv, "build/cmd/dirod/dirod",
                          ("ffmpeg", "exiftool", "wrk", "nginx"), install=True)
    threads = env_int("WRK_THREADS", 4)
    conns = env_int("WRK_CONNS", 64)
    secs = env_int("SECS", 10)
    warmup = env_int("WARMUP_SECS", 2)
    rate = env_int("RATE", 1000)
    paced_conns = env_int("PACED_CONNS", 10)
    workers = os.environ.get("NGINX_WORKERS", "auto")
    results = results_path()
    pause = max(0, int(1000 * paced_conns / rate) - 1)

    tmp = Path(tempfile.mkdtemp(prefix="dirod-preview-get-bench."))
    d = nginx = None
    try:
        load_before = loadavg()
        d = Daemon(binary, tmp, "preview_get_bench")
        url, home = d.url, d.mount / "disk1"
        token = login(d, "preview_get_bench")
        auth = {"Authorization": "token=" + token}

        photo = make_photo(tmp)
        sha = hashlib.sha1(photo).hexdigest()
        r = requests.post(f"{url}/asset/{sha}?ext=jpg", data=photo, headers=auth, timeout=120)
        if r.status_code != 200:
            raise SystemExit(f"preview_get_bench: upload answered {r.status_code}: {r.text}")
        name = r.json()["Name"]
        preview_url = f"{url}/preview/{name}?width=320"
        r = requests.get(preview_url, headers=auth, timeout=60)  # makes it once
        if r.status_code != 200:
            raise SystemExit(f"preview_get_bench: preview answered {r.status_code}: {r.text[:300]}")
        body = r.content
        found = [p for p in home.rglob("*_320_0.jpg") if p.read_bytes() == body]
        if len(found) != 1:
            raise SystemExit(f"preview_get_bench: the 320-pixel preview file not found: {found}")
        preview_file = found[0]
        nginx, (nginx_url,) = start_nginx(tmp, workers, [f"root {preview_file.parent};"],
                                          "preview_get_bench")
        file_url = f"{nginx_url}/{preview_file.name}"
        if requests.get(file_url, timeout=10).content != body:
            raise SystemExit("preview_get_bench: nginx does not serve the same bytes")
        time.sleep(2)  # the preview runner's follow-up work after the upload settles

        log(f"throughput, wrk -t{threads} -c{conns} ...")
        d_full = wrk(preview_url, token, threads, conns, secs, warmup)
        n_full = wrk(file_url, "", threads, conns, secs, warmup)
        log(f"paced, about {rate} requests/s ...")
        d_paced = wrk(preview_url, token, 2, paced_conns, secs, warmup, pause)
        n_paced = wrk(file_url, "", 2, paced_conns, secs, warmup, pause)
        load_after = loadavg()
    finally:
        if d is not None:
            d.stop()
        stop(nginx)
        shutil.rmtree(tmp, ignore_errors=True)

    for title, w in (("dirod, full load", d_full), ("nginx, full load", n_full),
                     ("dirod, paced", d_paced), ("nginx, paced", n_paced)):
        print(f"---- wrk output: {title}")
        print(w["raw"])

    ratio = d_full["rate"] / n_full["rate"]
    p99_ratio = d_paced["p99"] / n_paced["p99"]
    clean = all(w["non2xx"] == 0 and w["socket_errors"] == "none"
                for w in (d_full, n_full, d_paced, n_paced))

    def verdict(ok):
        return "met" if ok and clean else "missed"

    stamp = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime())
    build = os.environ.get("BUILD_NOTE", binary)
    section = f"""
### Cached preview GET, {stamp}

- Command: `/usr/bin/python3 bench/preview_get_bench.py {binary}`; binary: {build}
- Machine: {os.cpu_count()} cores, shared; load average before {load_before}, after {load_after}
- dirod: `GET /preview/{{name}}?width=320` with a login token, the preview on disk already
  ({len(body)} B); nginx: the same file, `sendfile on`, access_log off, worker_processes {workers}

| load | server | requests/s | p50 | p99 | non-2xx | socket errors |
| --- | --- | ---: | ---: | ---: | ---: | --- |
| wrk -t{threads} -c{conns} -d{secs}s | dirod | {d_full['rate']:.0f} | {d_full['p50']:.3f} ms | {d_full['p99']:.3f} ms | {d_full['non2xx']} | {d_full['socket_errors']} |
| | nginx | {n_full['rate']:.0f} | {n_full['p50']:.3f} ms | {n_full['p99']:.3f} ms | {n_full['non2xx']} | {n_full['socket_errors']} |
| paced: -t2 -c{paced_conns}, {pause} ms pause | dirod | {d_paced['rate']:.0f} | {d_paced['p50']:.3f} ms | {d_paced['p99']:.3f} ms | {d_paced['non2xx']} | {d_paced['socket_errors']} |
| | nginx | {n_paced['rate']:.0f} | {n_paced['p50']:.3f} ms | {n_paced['p99']:.3f} ms | {n_paced['non2xx']} | {n_paced['socket_errors']} |

Rate dirod/nginx: **{ratio:.3f}** (target >= 0.25: **{verdict(ratio >= 0.25)}**); paced p99
dirod/nginx: **{p99_ratio:.2f}** (target <= 1.5: **{verdict(p99_ratio <= 1.5)}**).
"""
    publish(section, results)


if __name__ == "__main__":
    main()
