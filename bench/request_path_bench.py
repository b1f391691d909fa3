#!/usr/bin/python3
"""The request path of the real dirod binary against nginx, in one run, all traffic on 127.0.0.1.

One daemon and one nginx (two servers: `return 200;` and the daemon's own cached preview file as
a static file, `sendfile on`) run side by side; every wrk run gets a warm-up first, and each
dirod run is followed at once by the matching nginx run, so a change of the machine's load hits
both alike.
  1. `HEAD /user/token` with a login token (the token check only) vs nginx `return 200`:
     rate >= 0.5 of nginx, p99 < 4 ms;
  2. `GET /me` with a token (token check and one user-row read) vs nginx `return 200` with
     GET: rate >= 0.35;
  3. `OPTIONS /me` (the CORS answer) vs nginx `return 200` with OPTIONS: rate >= 0.6;
  4. the cached 320-pixel preview `GET /preview/{name}?width=320` vs nginx serving that very
     file: rate >= 0.25; then both paced at about RATE (1,000) requests/s (wrk's delay() hook,
     wrk2 is not in Debian): dirod's p99 at most 1.5 times nginx's;
  5. the daemon's resident memory (VmRSS, sampled every 0.25 s) over MEM_SECS (60) s of wrk
     load cycling through the four requests above: growth < 16 MiB over its value when the
     measured load starts (after a warm-up of the same load);
  6. ingest: PHOTOS (120) distinct ~3 MB 4032x3024 JPEGs with EXIF dates from 3 clients,
     exiftool in every upload: >= 60 photos/s;
  7. a write step's latency under read load against idle (bench/dbx_read_load_bench.cpp,
     run after the daemon has stopped): mean and p99 at most 1.25 times idle.
Runs 1-4 use `wrk -tWRK_THREADS -cWRK_CONNS` (4, 64). It prints one summary table (figure,
target, met/missed) and appends a dated section to bench/RESULTS.md with the command.

    /usr/bin/python3 bench/request_path_bench.py [DIROD_BINARY]
        default build-bench/cmd/dirod/dirod, the Release build of
        BUILD_DIR=build-bench BUILD_TYPE=Release bash scripts/build.sh

Builds nothing. The write-step program is taken from next to the binary's build tree
(BUILD/common/dbx/dbx_read_load_bench) or from DBX_READ_LOAD_BENCH; it runs with its own
defaults unless DBX_ROUNDS (5), DBX_WRITES (1000), DBX_READ_RATE (10000) say otherwise.
Other settings through the environment: SECS (10), WARMUP_SECS (2), RATE (1000),
PACED_CONNS (10), MEM_SECS (60), PHOTOS (120), CLIENTS (3),
NGINX_WORKERS (auto: one per core; the daemon's loop threads and its worker threads, one per
request being handled, may use every core too), BUILD_NOTE (text on the binary),
RESULTS (bench/RESULTS.md; "-" appends nothing).
Installs wrk and nginx when missing (scripts/install-bench-deps.sh); needs ffmpeg and exiftool.
Everything started here is stopped on exit; the temp folder is removed.
"""

import hashlib
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import requests

sys.path.insert(0, str(Path(__file__).resolve().parent))
from backup_bench import bench_photos  # noqa: E402
from benchlib import (Daemon, dirod_binary, env_int, loadavg, login, make_photo,  # noqa: E402
                      publish, results_path, run_wrk, start_nginx, stop, vmrss_kib)

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
LUA = HERE / "wrk_request.lua"
LUA_MIXED = HERE / "wrk_mixed.lua"
MiB = 1 << 20


def log(*a):
    print("request_path_bench:", *a, file=sys.stderr, flush=True)


def wrk(url, method, token, threads, conns, secs, warmup, pause_ms=0, lua=LUA, extra_env=None):
    env = dict(WRK_METHOD=method, WRK_TOKEN=token, WRK_DELAY_MS=str(pause_ms),
               **(extra_env or {}))
    return run_wrk(url, lua, env, threads, conns, secs, warmup)


def nginx_workers(proc):
    """How many worker processes nginx runs, once they have had time to start."""
    time.sleep(0.3)
    try:
        return subprocess.run(["pgrep", "-c", "-P", str(proc.pid)], capture_output=True,
                              text=True).stdout.strip()
    except OSError:
        return "?"


def check_reply(method, url, token, want=200):
    headers = {"Authorization": "token=" + token} if token else {}
    r = requests.request(method, url, headers=headers, timeout=20)
    if r.status_code != want:
        raise SystemExit(f"request_path_bench: {method} {url} answered {r.status_code}: "
                         f"{r.text[:300]}")
    return r


def memory_phase(d, token, preview_path, threads, conns, secs, warmup):
    env = {"WRK_PREVIEW_PATH": preview_path}
    subprocess.run(["wrk", f"-t{threads}", f"-c{conns}", f"-d{warmup}s", "-s", str(LUA_MIXED),
                    d.url], env=dict(os.environ, WRK_TOKEN=token, **env), capture_output=True,
                   timeout=warmup + 60)
    samples = []
    done = threading.Event()

    def sample():
        while not done.is_set():
            samples.append((time.monotonic(), vmrss_kib(d.proc.pid)))
            done.wait(0.25)

    before = vmrss_kib(d.proc.pid)
    t = threading.Thread(target=sample)
    t.start()
    try:
        w = wrk(d.url, "GET", token, threads, conns, secs, 0, lua=LUA_MIXED, extra_env=env)
    finally:
        done.set()
        t.join()
    kib = [k for _, k in samples if k > 0]
    first_half = kib[:max(1, len(kib) // 2)]
    return {"before": before, "peak": max(kib), "end": kib[-1], "min": min(kib),
            "peak_first_half": max(first_half), "growth": max(kib) - before, "wrk": w,
            "secs": secs, "samples": len(kib)}


def dbx_phase(binary):
    prog = os.environ.get("DBX_READ_LOAD_BENCH") or str(
        Path(binary).parent.parent.parent / "common/dbx/dbx_read_load_bench")
    if not os.access(prog, os.X_OK):
        log(f"no {prog}: the write-step figure is skipped")
        return None
    env = dict(os.environ, ROUNDS=os.environ.get("DBX_ROUNDS", "5"),
               WRITES=os.environ.get("DBX_WRITES", "1000"),
               READ_RATE=os.environ.get("DBX_READ_RATE", "10000"))
    out = subprocess.run([prog], env=env, capture_output=True, text=True, timeout=900).stdout

    def row(name):
        m = re.search(rf"^{re.escape(name)}\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+(\d+)", out, re.M)
        return [float(x) for x in m.groups()] if m else None

    m = re.search(r"mean ([\d.]+), p99 ([\d.]+)", out)
    if not m:
        raise SystemExit("request_path_bench: dbx_read_load_bench printed no ratio:\n" + out)
    return {"prog": prog, "raw": out, "mean": float(m.group(1)), "p99": float(m.group(2)),
            "idle": row("idle"), "loaded": row("read steps on the readers"),
            "settings": f"ROUNDS={env['ROUNDS']} WRITES={env['WRITES']} "
                        f"READ_RATE={env['READ_RATE']}"}


def main():
    binary = dirod_binary("request_path_bench", sys.argv, "build-bench/cmd/dirod/dirod",
                          ("ffmpeg", "exiftool", "wrk", "nginx"), install=True)
    threads = env_int("WRK_THREADS", 4)
    conns = env_int("WRK_CONNS", 64)
    secs = env_int("SECS", 10)
    warmup = env_int("WARMUP_SECS", 2)
    rate = env_int("RATE", 1000)
    paced_conns = env_int("PACED_CONNS", 10)
    mem_secs = env_int("MEM_SECS", 60)
    photos = env_int("PHOTOS", 120)
    clients = env_int("CLIENTS", 3)
    workers = os.environ.get("NGINX_WORKERS", "auto")
    results = results_path()
    pause = max(0, int(1000 * paced_conns / rate) - 1)

    tmp = Path(tempfile.mkdtemp(prefix="dirod-request-path-bench."))
    d = nginx = None
    loads = {}
    runs = {}
    try:
        loads["start"] = loadavg()
        d = Daemon(binary, tmp, "request_path_bench")
        token = login(d, "request_path_bench")
        photo = make_photo(tmp)
        sha = hashlib.sha1(photo).hexdigest()
        r = requests.post(f"{d.url}/asset/{sha}?ext=jpg", data=photo,
                          headers={"Authorization": "token=" + token}, timeout=120)
        if r.status_code != 200:
            raise SystemExit(f"request_path_bench: upload answered {r.status_code}: {r.text}")
        preview_path = f"/preview/{r.json()['Name']}?width=320"
        body = check_reply("GET", d.url + preview_path, token).content  # made once here
        home = d.mount / "disk1"
        found = [p for p in home.rglob("*_320_0.jpg") if p.read_bytes() == body]
        if len(found) != 1:
            raise SystemExit(f"request_path_bench: the 320-pixel preview file not found: {found}")
        nginx, (n200, nfile) = start_nginx(
            tmp, workers, ["location / { return 200; }", f"root {found[0].parent};"],
            "request_path_bench")
        nginx_procs = nginx_workers(nginx)
        file_url = f"{nfile}/{found[0].name}"
        if requests.get(file_url, timeout=10).content != body:
            raise SystemExit("request_path_bench: nginx does not serve the same bytes")
        for method, path, tok in (("HEAD", "/user/token", token), ("GET", "/me", token),
                                  ("OPTIONS", "/me", "")):
            check_reply(method, d.url + path, tok)
            check_reply(method, n200 + path, "")
        d.wait_idle()  # the preview runner's work after the upload is done
        loads["http"] = loadavg()

        cases = (("head", "HEAD", "/user/token", token), ("me", "GET", "/me", token),
                 ("options", "OPTIONS", "/me", ""))
        for key, method, path, tok in cases:
            log(f"{method} {path}: dirod, then nginx return 200 ...")
            runs[key] = (wrk(d.url + path, method, tok, threads, conns, secs, warmup),
                         wrk(n200 + path, method, "", threads, conns, secs, warmup))
        log("cached preview: dirod, then nginx serving the file ...")
        runs["preview"] = (wrk(d.url + preview_path, "GET", token, threads, conns, secs, warmup),
                           wrk(file_url, "GET", "", threads, conns, secs, warmup))
        log(f"cached preview paced at about {rate} requests/s ...")
        runs["paced"] = (wrk(d.url + preview_path, "GET", token, 2, paced_conns, secs, warmup,
                             pause),
                         wrk(file_url, "GET", "", 2, paced_conns, secs, warmup, pause))
        loads["memory"] = loadavg()
        log(f"resident memory over {mem_secs} s of mixed load ...")
        mem = memory_phase(d, token, preview_path, threads, conns, mem_secs, warmup + 3)
        log(f"VmRSS {mem['before']} KiB before, peak {mem['peak']} KiB, end {mem['end']} KiB")
        loads["ingest"] = loadavg()
        d.wait_idle()
        log(f"ingest of {photos} photos with {clients} clients ...")
        ingest = bench_photos(d, token, tmp, photos, clients)
        log(f"photos: {ingest['ok']}/{ingest['count']} in {ingest['secs']:.2f} s")
        stop(nginx)
        nginx = None
        d.stop()
        loads["dbx"] = loadavg()
        log("write step under read load ...")
        dbx = dbx_phase(binary)
        loads["end"] = loadavg()
    finally:
        if d is not None:
            d.stop()
        stop(nginx)
        shutil.rmtree(tmp, ignore_errors=True)

    for key, (dw, nw) in runs.items():
        print(f"---- wrk output: {key}, dirod\n{dw['raw']}---- wrk output: {key}, nginx\n{nw['raw']}")
    print(f"---- wrk output: memory phase, mixed\n{mem['wrk']['raw']}")
    if dbx:
        print(f"---- dbx_read_load_bench\n{dbx['raw']}")

    def clean(*ws):
        return all(w["non2xx"] == 0 and w["socket_errors"] == "none" and w["rate"] > 0
                   for w in ws)

    def ratio(key):
        dw, nw = runs[key]
        return dw["rate"] / nw["rate"] if nw["rate"] else 0.0

    def mark(ok):
        return "met" if ok else "**missed**"

    h_d, h_n = runs["head"]
    p_d, p_n = runs["paced"]
    paced_ratio = p_d["p99"] / p_n["p99"]
    rows = [
        ("`HEAD /user/token` rate / nginx `return 200`",
         f"{ratio('head'):.3f} ({h_d['rate']:.0f} / {h_n['rate']:.0f})", ">= 0.5",
         ratio("head") >= 0.5 and clean(h_d, h_n)),
        ("`HEAD /user/token` p99", f"{h_d['p99']:.2f} ms (nginx {h_n['p99']:.2f} ms)", "< 4 ms",
         h_d["p99"] < 4.0),
        ("`GET /me` rate / nginx `return 200`",
         f"{ratio('me'):.3f} ({runs['me'][0]['rate']:.0f} / {runs['me'][1]['rate']:.0f})",
         ">= 0.35", ratio("me") >= 0.35 and clean(*runs["me"])),
        ("`OPTIONS /me` rate / nginx `return 200`",
         f"{ratio('options'):.3f} ({runs['options'][0]['rate']:.0f} / "
         f"{runs['options'][1]['rate']:.0f})", ">= 0.6",
         ratio("options") >= 0.6 and clean(*runs["options"])),
        ("cached 320 px preview rate / nginx file",
         f"{ratio('preview'):.3f} ({runs['preview'][0]['rate']:.0f} / "
         f"{runs['preview'][1]['rate']:.0f})", ">= 0.25",
         ratio("preview") >= 0.25 and clean(*runs["preview"])),
        (f"preview p99 at ~{rate}/s, dirod / nginx",
         f"{paced_ratio:.2f} ({p_d['p99']:.2f} / {p_n['p99']:.2f} ms)", "<= 1.5",
         paced_ratio <= 1.5 and clean(p_d, p_n)),
        (f"ingest, {ingest['size_mb']:.1f} MB JPEGs, {clients} clients",
         f"{ingest['per_sec']:.1f} photos/s ({ingest['ok']}/{ingest['count']})", ">= 60/s",
         ingest["per_sec"] >= 60 and ingest["ok"] == ingest["count"]),
    ]
    if dbx:
        rows.append(("write step under read load / idle (mean, p99)",
                     f"{dbx['mean']:.2f}, {dbx['p99']:.2f}", "<= 1.25",
                     dbx["mean"] <= 1.25 and dbx["p99"] <= 1.25))
    else:
        rows.append(("write step under read load / idle", "not run", "<= 1.25", False))
    rows.append((f"daemon VmRSS growth over {mem_secs} s of load",
                 f"{mem['growth'] / 1024:.1f} MiB ({mem['before'] / 1024:.1f} -> peak "
                 f"{mem['peak'] / 1024:.1f}, end {mem['end'] / 1024:.1f})", "< 16 MiB",
                 mem["growth"] < 16 * 1024 and clean(mem["wrk"])))

    table = ["| figure | measured | target | verdict |", "| --- | --- | --- | --- |"]
    table += [f"| {a} | {b} | {c} | {mark(ok)} |" for a, b, c, ok in rows]
    detail = ["| run | server | requests/s | p50 | p99 | non-2xx | socket errors |",
              "| --- | --- | ---: | ---: | ---: | ---: | --- |"]
    names = {"head": "HEAD /user/token", "me": "GET /me", "options": "OPTIONS /me",
             "preview": "cached preview", "paced": f"preview paced (-t2 -c{paced_conns}, "
                                                   f"{pause} ms pause)"}
    for key, (dw, nw) in runs.items():
        for who, w in (("dirod", dw), ("nginx", nw)):
            detail.append(f"| {names[key] if who == 'dirod' else ''} | {who} | {w['rate']:.0f} | "
                          f"{w['p50']:.3f} ms | {w['p99']:.3f} ms | {w['non2xx']} | "
                          f"{w['socket_errors']} |")
    mw = mem["wrk"]
    detail.append(f"| mixed, {mem_secs} s (memory) | dirod | {mw['rate']:.0f} | {mw['p50']:.3f} ms "
                  f"| {mw['p99']:.3f} ms | {mw['non2xx']} | {mw['socket_errors']} |")

    met = sum(1 for *_, ok in rows if ok)
    stamp = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime())
    cmd = "/usr/bin/python3 bench/request_path_bench.py " + shlex.quote(
        os.path.relpath(binary, REPO) if binary.startswith(str(REPO)) else binary)
    build = os.environ.get("BUILD_NOTE", "Release build (build-bench)")
    dbx_line = (f"- Write steps: `{dbx['settings']} {os.path.relpath(dbx['prog'], REPO)}` "
                f"(the temp folder's file system); idle p50/p99/mean "
                f"{dbx['idle'][0]:.3f}/{dbx['idle'][1]:.3f}/{dbx['idle'][2]:.3f} ms, under read "
                f"load {dbx['loaded'][0]:.3f}/{dbx['loaded'][1]:.3f}/{dbx['loaded'][2]:.3f} ms "
                f"({dbx['loaded'][3]:.0f} read steps/s)\n" if dbx else "")
    section = f"""
### Request path, {stamp}

- Command: `{cmd}`; binary: {build}
- Machine: {os.cpu_count()} cores, shared with other builds; load average at the start
  {loads['start']}, before the HTTP runs {loads['http']}, before the memory phase
  {loads['memory']}, before the ingest {loads['ingest']}, before the write steps
  {loads['dbx']}, at the end {loads['end']}
- wrk -t{threads} -c{conns} -d{secs}s --latency (bench/wrk_request.lua), {warmup} s warm-up each;
  nginx 1.22: worker_processes {workers} ({nginx_procs} workers; the daemon's loop threads and
  one worker thread per request being handled may use every core as well), access_log off,
  `return 200;` for the first three, the daemon's preview file with `sendfile on` for the preview
  ({len(body)} B)
- Memory: VmRSS every 0.25 s while `wrk -t{threads} -c{conns} -d{mem_secs}s` cycles through the
  four requests (bench/wrk_mixed.lua, {mw['rate']:.0f} requests/s), after a {warmup + 3} s warm-up
  of the same load; growth = peak - value at the start
{dbx_line}
{chr(10).join(table)}

{met} of {len(rows)} targets met.

{chr(10).join(detail)}
"""
    publish(section, results)


if __name__ == "__main__":
    main()
