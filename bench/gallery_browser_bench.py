#!/usr/bin/python3
"""Chromium building a 20-year gallery against a plain client sending the same requests, on the
real dirod binary, all traffic on 127.0.0.1, in one run: a user with one picture in each of 240
months (20 years); Chromium opens /gallery (one /category request, then 240 /category/{y}/{m}
requests, previews left out) and the plain client sends the same 241 requests over 6 keep-alive
connections (Chromium's limit per host). The target: Chromium's time at most 1.5 times the
plain client's (medians of RUNS runs each).

    /usr/bin/python3 bench/gallery_browser_bench.py [DIROD_BINARY]  (default build/cmd/dirod/dirod)

Settings through the environment: RUNS (5), RESULTS (bench/RESULTS.md; "-" appends nothing).
Needs node with npm ci's playwright-core and Debian's chromium (scripts/install-deps.sh).
"""

import hashlib
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import requests

sys.path.insert(0, str(Path(__file__).resolve().parent))
from benchlib import Daemon, dirod_binary, env_int, loadavg, publish, results_path  # noqa: E402

REPO = Path(__file__).resolve().parent.parent
SALT = "@dirodweb.photobox"


def log(*a):
    print("gallery_browser_bench:", *a, file=sys.stderr, flush=True)


def derive(user, password):
    out = subprocess.run(["argon2", user + SALT, "-id", "-t", "3", "-m", "12", "-p", "1", "-l",
                          "32", "-e"], input=password.encode(), capture_output=True,
                         check=True).stdout.strip()
    return out.hex() + "00"


def plain_client(port, token, paths, conns=6):
    """The requests over `conns` keep-alive connections, each taking the next path in turn;
    the first path alone first (the page needs its reply before the others). Seconds taken."""
    todo = list(paths[1:])
    lock = threading.Lock()
    headers = {"Authorization": "token=" + token}

    def worker(conn):
        while True:
            with lock:
                if not todo:
                    return
                p = todo.pop(0)
            conn.request("GET", p, headers=headers)
            r = conn.getresponse()
            r.read()
            assert r.status == 200, (p, r.status)

    pool = [http.client.HTTPConnection("127.0.0.1", port) for _ in range(conns)]
    start = time.perf_counter()
    pool[0].request("GET", paths[0], headers=headers)
    r = pool[0].getresponse()
    r.read()
    threads = [threading.Thread(target=worker, args=(c,)) for c in pool]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.perf_counter() - start
    for c in pool:
        c.close()
    return took


def main():
    binary = dirod_binary("gallery_browser_bench", sys.argv, "build/cmd/dirod/dirod",
                          ("node", "argon2", "ffmpeg", "exiftool"))
    runs = env_int("RUNS", 5)
    results = results_path()
    tmp = Path(tempfile.mkdtemp(prefix="dirod-gallery-bench."))
    d = None
    try:
        load_before = loadavg()
        d = Daemon(binary, tmp, "gallery_browser_bench")
        text = derive("bench", "pw-bench")
        r = requests.post(f"{d.url}/user", json={"Name": "bench", "Password": text,
                                                 "HomeDir": "disk1"}, timeout=30)
        if r.status_code != 200:
            raise SystemExit(f"gallery_browser_bench: user: {r.status_code} {r.text}")
        r = requests.get(f"{d.url}/login", auth=("bench", text + ":bench"), timeout=30)
        token = r.json()["Token"]
        # A small picture without a date of its own: the upload's time dates it.
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=64x48",
                        "-frames:v", "1", str(tmp / "p.jpg")], check=True)
        photo = (tmp / "p.jpg").read_bytes()
        log("uploading one picture in each of 240 months ...")
        for i in range(240):
            year, month = 2001 + i // 12, 1 + i % 12
            data = photo + f"{i}".encode()
            sha = hashlib.sha1(data).hexdigest()
            when = f"{year}-{month:02d}-15T08:00:00Z"
            r = requests.post(f"{d.url}/asset/{sha}?ext=jpg&modifiedtime={when}", data=data,
                              headers={"Authorization": "token=" + token}, timeout=60)
            if r.status_code != 200:
                raise SystemExit(f"gallery_browser_bench: upload: {r.status_code} {r.text}")
        d.wait_idle()
        tree = requests.get(f"{d.url}/category", headers={"Authorization": "token=" + token},
                            timeout=30).json()
        paths = ["/category"] + [f"/category/{y['Year']}/{m['Month']}"
                                 for y in reversed(tree["Years"]) for m in reversed(y["Months"])]
        if len(paths) != 241:
            raise SystemExit(f"gallery_browser_bench: {len(paths)} requests, not 241")
        log(f"plain client, {runs} runs ...")
        plain = [plain_client(d.port, token, paths) * 1000 for _ in range(runs)]
        log(f"chromium, {runs} runs ...")
        env = dict(os.environ, DIROD_BENCH_ENV=json.dumps(
            {"base": d.url, "user": "bench", "password": "pw-bench", "runs": runs}))
        out = subprocess.run(["node", str(REPO / "bench/gallery_browser_bench.mjs")], cwd=REPO,
                             env=env, capture_output=True, text=True, timeout=600)
        if out.returncode != 0:
            raise SystemExit("gallery_browser_bench: chromium run failed:\n" + out.stderr[-3000:])
        browser = json.loads(out.stdout.strip().splitlines()[-1])
        log("chromium:", json.dumps(browser))
        load_after = loadavg()
    finally:
        if d is not None:
            d.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    counts = sorted({b["requests"] for b in browser})
    b_med = statistics.median(b["ms"] for b in browser)
    p_med = statistics.median(plain)
    ratio = b_med / p_med
    ok = ratio <= 1.5 and counts == [241]
    stamp = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime())
    section = f"""
### Gallery of 20 years in Chromium, {stamp}

- Command: `/usr/bin/python3 bench/gallery_browser_bench.py {binary}`
- Machine: {os.cpu_count()} cores, shared; load average before {load_before}, after {load_after}
- One picture in each of 240 months. Chromium (Debian's, headless, playwright-core): /gallery
  opened {runs} times, from its first date-tree request to the page's "all done!" (whole
  time from the navigation's start: {", ".join(f"{b['whole']:.0f}" for b in browser)} ms), previews aborted;
  date-tree requests seen per run: {counts}. Plain client: the same 241 requests over 6
  keep-alive connections ({runs} runs).

| client | median | all runs |
| --- | ---: | --- |
| Chromium | {b_med:.0f} ms | {", ".join(f"{b['ms']:.0f}" for b in browser)} |
| plain | {p_med:.0f} ms | {", ".join(f"{p:.0f}" for p in plain)} |

Chromium / plain: **{ratio:.2f}** (target <= 1.5: **{"met" if ok else "missed"}**).
"""
    publish(section, results)


if __name__ == "__main__":
    main()
