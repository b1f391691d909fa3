#!/usr/bin/python3
"""Backup service benchmark on the real dirod binary, all traffic on 127.0.0.1.

In one run it records
  (a) the rate of one large `enc` upload (1 GiB, 256 MiB when the disk is short) against
      `sha1sum` followed by `cp` of the same file, the ratio, and the daemon's resident-memory
      growth (VmRSS before the upload and its peak while the upload runs);
  (b) photos ingested per second with 3 parallel clients uploading distinct ~3 MB JPEGs with
      EXIF dates (exiftool runs inside every upload);
  (c) p99 latency of a 409 for a known hash and of a cached preview GET, both with wrk paced
      by its delay() hook to about 1,000 requests/s for 10 s.
It prints the figures and appends a dated "Backup service" section to bench/RESULTS.md.

    /usr/bin/python3 bench/backup_bench.py [DIROD_BINARY]   (default build/cmd/dirod/dirod)

Settings through the environment: BIG_MIB (size of the large upload; default 1024, or 256
when the disk is short), PHOTOS (60), CLIENTS (3), RATE (1000), SECS (10),
RESULTS (bench/RESULTS.md; "-" appends nothing). Needs ffmpeg, exiftool, wrk, sha1sum, cp.
Everything started here is stopped on exit; the temp folder is removed.
"""

import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import requests

sys.path.insert(0, str(Path(__file__).resolve().parent))
import benchlib  # noqa: E402
from benchlib import (Daemon, env_int, loadavg, login, publish, results_path,  # noqa: E402
                      vmrss_kib)

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
MiB = 1 << 20


def log(*a):
    print("backup_bench:", *a, file=sys.stderr, flush=True)


def raw_upload(port, token, sha, path, size, query):
    """POST /asset/{sha}?{query} with the file sent by sendfile(); returns (status, body)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=300)
    try:
        head = (f"POST /asset/{sha}?{query} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                f"Authorization: token={token}\r\nContent-Length: {size}\r\n"
                "Connection: close\r\n\r\n").encode()
        s.sendall(head)
        with open(path, "rb") as f:
            s.sendfile(f)
        reply = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    finally:
        s.close()
    status = int(reply.split(b" ", 2)[1]) if reply.startswith(b"HTTP/") else 0
    return status, reply.split(b"\r\n\r\n", 1)[-1]


def bench_large(d, token, tmp):
    free = shutil.disk_usage(tmp).free
    want = env_int("BIG_MIB", 0) * MiB
    # Source, the baseline copy and the daemon's partial + master: room for about 4 copies.
    size = want or (1024 * MiB if free > 5 * 1024 * MiB else 256 * MiB)
    src = tmp / "big.enc"
    h = hashlib.sha1()
    block = os.urandom(4 * MiB)
    with open(src, "wb") as f:
        for i in range(size // len(block)):
            # Every block differs so nothing upstream can shortcut repeated content.
            b = i.to_bytes(8, "little") + block[8:]
            h.update(b)
            f.write(b)
    sha = h.hexdigest()

    # Baseline: hash the file, then copy it (the same source read from the page cache).
    subprocess.run(["cat", str(src)], stdout=subprocess.DEVNULL, check=True)  # warm the cache
    t0 = time.perf_counter()
    out = subprocess.run(["sha1sum", str(src)], capture_output=True, text=True, check=True)
    t1 = time.perf_counter()
    subprocess.run(["cp", str(src), str(d.mount / "copy.enc")], check=True)
    t2 = time.perf_counter()
    assert out.stdout.split()[0] == sha
    os.unlink(d.mount / "copy.enc")
    base_secs, hash_secs, copy_secs = t2 - t0, t1 - t0, t2 - t1

    rss_before = vmrss_kib(d.proc.pid)
    peak = [rss_before]
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            peak[0] = max(peak[0], vmrss_kib(d.proc.pid))
            time.sleep(0.01)

    th = threading.Thread(target=sample, daemon=True)
    th.start()
    t0 = time.perf_counter()
    status, body = raw_upload(d.port, token, sha, src, size,
                              "ext=enc&createtime=2022-06-07T08:09:10Z")
    up_secs = time.perf_counter() - t0
    stop.set()
    th.join()
    peak[0] = max(peak[0], vmrss_kib(d.proc.pid))
    if status != 200:
        raise SystemExit(f"backup_bench: large upload answered {status}: {body[:300]!r}")
    name = json.loads(body)["Name"]
    master = d.mount / "disk1" / "bench" / "Photos" / "master" / "2022" / "06" / "07"
    found = list(master.glob(f"20220607_{name}")) or list(master.glob("*" + name))
    stored = found[0].stat().st_size if found else -1
    os.unlink(src)
    return {
        "size_mib": size // MiB,
        "base_secs": base_secs, "hash_secs": hash_secs, "copy_secs": copy_secs,
        "base_mibs": size / MiB / base_secs, "up_secs": up_secs,
        "up_mibs": size / MiB / up_secs, "ratio": base_secs / up_secs,
        "rss_before_mib": rss_before / 1024, "rss_peak_mib": peak[0] / 1024,
        "rss_growth_mib": (peak[0] - rss_before) / 1024, "stored_ok": stored == size,
        "sha": sha,
    }


def make_photos(tmp, count):
    """`count` distinct ~3 MB 4032x3024 JPEGs, each with its own EXIF date: one is made with
    ffmpeg and exiftool, the others are copies with the date text changed in place (same
    length, so the EXIF block stays valid) and so a different SHA-1."""
    base = tmp / "base.jpg"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=4032x3024",
                    "-vf", "noise=alls=19:allf=u", "-frames:v", "1", "-q:v", "3", str(base)],
                   check=True)
    subprocess.run(["exiftool", "-q", "-overwrite_original",
                    "-DateTimeOriginal=2021:03:04 05:06:07", "-CreateDate=2021:03:04 05:06:07",
                    "-Make=Acme", "-Model=Snap 3", str(base)], check=True)
    data = base.read_bytes()
    stamp = b"2021:03:04 05:06:07"
    assert stamp in data
    photos = []
    for i in range(count):
        day, minute, sec = 1 + i // 60 % 28, i // 60 % 60, i % 60
        new = b"2021:03:%02d 05:%02d:%02d" % (day, minute, sec)
        photos.append(data.replace(stamp, new))
    return photos


def bench_photos(d, token, tmp, count, clients):
    photos = make_photos(tmp, count)
    size_mb = sum(map(len, photos)) / len(photos) / 1e6
    names, errors = [], []
    lock = threading.Lock()

    def worker(k):
        s = requests.Session()
        s.headers["Authorization"] = "token=" + token
        for data in photos[k::clients]:
            sha = hashlib.sha1(data).hexdigest()
            r = s.post(f"{d.url}/asset/{sha}?ext=jpg", data=data, timeout=120)
            with lock:
                if r.status_code == 200:
                    names.append((r.json()["Name"], sha))
                else:
                    errors.append(f"{r.status_code} {r.text[:200]}")

    ths = [threading.Thread(target=worker, args=(k,)) for k in range(clients)]
    t0 = time.perf_counter()
    for t in ths:
        t.start()
    for t in ths:
        t.join()
    secs = time.perf_counter() - t0
    if errors:
        log(f"{len(errors)} photo uploads failed, first: {errors[0]}")
    return {"count": count, "ok": len(names), "clients": clients, "size_mb": size_mb,
            "secs": secs, "per_sec": len(names) / secs, "names": names}


def run_wrk(lua, url, token, rate, secs, conns=10, threads=2):
    """wrk with every connection pausing about 1000*conns/rate ms between requests (wrk's
    delay() hook, whole milliseconds; 1 ms less to leave room for the reply itself; latency is
    timed from each send, so the pause is not in it)."""
    pause = max(0, int(1000 * conns / rate) - 1)
    w = benchlib.run_wrk(url, lua, {"WRK_TOKEN": token, "WRK_DELAY_MS": str(pause)}, threads,
                         conns, secs, 2)
    return dict(w, conns=conns, threads=threads, pause=pause)


def main():
    binary = benchlib.dirod_binary("backup_bench", sys.argv, "build/cmd/dirod/dirod",
                                   ("ffmpeg", "exiftool", "wrk", "sha1sum", "cp"))
    count = env_int("PHOTOS", 60)
    clients = env_int("CLIENTS", 3)
    rate = env_int("RATE", 1000)
    secs = env_int("SECS", 10)
    results = results_path()

    tmp = Path(tempfile.mkdtemp(prefix="dirod-backup-bench."))
    d = None
    try:
        load_before = loadavg()
        d = Daemon(binary, tmp)
        token = login(d)
        log("large upload ...")
        a = bench_large(d, token, tmp)
        log("photos ...")
        b = bench_photos(d, token, tmp, count, clients)
        if not b["names"]:
            raise SystemExit("backup_bench: no photo was stored")
        log("waiting for the preview runner to drain ...")
        idle = d.wait_idle()

        auth = {"Authorization": "token=" + token}
        name, sha = b["names"][0]
        r = requests.post(f"{d.url}/asset/{sha}?ext=jpg", data=b"x", headers=auth, timeout=20)
        if r.status_code != 409:
            raise SystemExit(f"backup_bench: known hash answered {r.status_code}: {r.text}")
        preview = f"{d.url}/preview/{name}?width=200"
        r = requests.get(preview, headers=auth, timeout=60)
        if r.status_code != 200:
            raise SystemExit(f"backup_bench: preview answered {r.status_code}: {r.text[:300]}")
        preview_bytes = len(r.content)
        log("409 at a paced rate ...")
        c409 = run_wrk(HERE / "wrk_409.lua", f"{d.url}/asset/{sha}?ext=jpg", token, rate, secs)
        log("cached preview at a paced rate ...")
        cprev = run_wrk(HERE / "wrk_preview.lua", preview, token, rate, secs)
        load_after = loadavg()
        rss_end = vmrss_kib(d.proc.pid) / 1024
    finally:
        if d is not None:
            d.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    ok409 = c409["non2xx"] == c409["requests"] and c409["socket_errors"] == "none"
    okprev = cprev["non2xx"] == 0 and cprev["socket_errors"] == "none"
    for name_, w in (("409", c409), ("preview", cprev)):
        print(f"---- wrk output: {name_}")
        print(w["raw"])

    def verdict(ok):
        return "met" if ok else "missed"

    stamp = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime())
    build = os.environ.get("BUILD_NOTE", binary)
    section = f"""
### Backup service, {stamp}

- Command: `/usr/bin/python3 bench/backup_bench.py {binary}`; binary: {build}
- Machine: {os.cpu_count()} cores, shared; load average before {load_before}, after {load_after}
- Daemon started with defaults (previews made after each reply), `--no-mdns`, loopback only

(a) One {a['size_mib']} MiB upload (`enc`, body sent with sendfile() on one connection; the
daemon checks its SHA-1) against `sha1sum` then `cp` of the same page-cached file to the same
disk, run one after the other:

| path | seconds | MiB/s |
| --- | ---: | ---: |
| sha1sum + cp | {a['base_secs']:.2f} ({a['hash_secs']:.2f} + {a['copy_secs']:.2f}) | {a['base_mibs']:.0f} |
| dirod upload (until the 200) | {a['up_secs']:.2f} | {a['up_mibs']:.0f} |

Ratio upload/baseline: **{a['ratio']:.2f}** (target >= 0.8: **{verdict(a['ratio'] >= 0.8)}**); master stored whole: {a['stored_ok']}.
Daemon VmRSS {a['rss_before_mib']:.1f} MiB before, peak {a['rss_peak_mib']:.1f} MiB while uploading:
growth **{a['rss_growth_mib']:.1f} MiB** (target < 16 MiB: **{verdict(a['rss_growth_mib'] < 16)}**).

(b) {b['ok']}/{b['count']} distinct {b['size_mb']:.1f} MB 4032x3024 JPEGs with EXIF dates, {b['clients']} parallel
clients: {b['secs']:.2f} s, **{b['per_sec']:.1f} photos/s** (target >= 15/s: **{verdict(b['per_sec'] >= 15 and b['ok'] == b['count'])}**).
Previews are made after each reply and are not in this time.

(c) wrk paced with its delay() hook ({c409['threads']} threads, {c409['conns']} connections, each pausing
{c409['pause']} ms between requests; latency timed from each send), {secs} s after a 2 s warm-up;
preview runner idle before: {idle}:

| request | requests/s | p50 | p99 | unexpected replies | socket errors |
| --- | ---: | ---: | ---: | ---: | --- |
| POST known hash -> 409 | {c409['rate']:.0f} | {c409['p50']:.3f} ms | {c409['p99']:.3f} ms | {c409['requests'] - c409['non2xx']} | {c409['socket_errors']} |
| GET cached preview ({preview_bytes} B) | {cprev['rate']:.0f} | {cprev['p50']:.3f} ms | {cprev['p99']:.3f} ms | {cprev['non2xx']} | {cprev['socket_errors']} |

409 p99 target < 5 ms: **{verdict(ok409 and c409['p99'] < 5)}**; cached preview p99 target < 2 ms: **{verdict(okprev and cprev['p99'] < 2)}**.
Daemon VmRSS at the end: {rss_end:.1f} MiB.
"""
    publish(section, results)


if __name__ == "__main__":
    main()
