#!/usr/bin/python3
"""The LibrePhotos web client's API on the real dirod binary, all traffic on 127.0.0.1, in one
run:
  (a) the day list `GET /api/albums/date/list/` over 100,000 assets on about 3,000 days against
      the native `GET /category?all=1` of the same library: p50 of each (wrk -t2 -c4), ratio
      (target <= 1.0);
  (b) `POST /api/photos/download` of 1 GiB of masters against Info-ZIP `zip -6` writing the
      same files to /dev/null: rate ratio (target >= 0.8) and the daemon's resident growth
      (target < 16 MiB);
  (c) a cached `/media/square_thumbnails/{name}` at about 1,000 requests/s against the native
      `GET /preview/{name}?width=320`: p99 ratio (target <= 1.2).
The libraries of (a) and (b) are written into the database (and the master folders) before the
daemon starts. It prints the figures and appends a dated section to bench/RESULTS.md.

    /usr/bin/python3 bench/libre_bench.py [DIROD_BINARY]  (default build/cmd/dirod/dirod)

Settings through the environment: ASSETS (100000), DAYS (3000), ZIP_FILES (64), ZIP_MIB (16),
SECS (10), WARMUP_SECS (2), RATE (1000), PACED_CONNS (10), RESULTS (bench/RESULTS.md; "-"
appends nothing). Needs wrk, zip, ffmpeg and exiftool. Everything started here is stopped on
exit; the temp folder is removed.
"""

import datetime
import hashlib
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import requests

sys.path.insert(0, str(Path(__file__).resolve().parent))
from benchlib import (START_LINE, Daemon, dirod_binary, env_int, free_ports,  # noqa: E402
                      loadavg, login, make_photo, publish, results_path, run_wrk, vmrss_kib)

HERE = Path(__file__).resolve().parent
LUA = HERE / "wrk_auth.lua"
WHO = "libre_bench"


def log(*a):
    print(f"{WHO}:", *a, file=sys.stderr, flush=True)


def wrk(url, auth, threads, conns, secs, warmup, pause_ms=0):
    return run_wrk(url, LUA, {"WRK_AUTH": auth, "WRK_DELAY_MS": str(pause_ms)}, threads, conns,
                   secs, warmup)


def upload(d, token, data):
    sha = hashlib.sha1(data).hexdigest()
    r = requests.post(f"{d.url}/asset/{sha}?ext=jpg", data=data, timeout=120,
                      headers={"Authorization": "token=" + token})
    if r.status_code != 200:
        raise SystemExit(f"{WHO}: upload answered {r.status_code}: {r.text}")
    return r.json()["Name"]


def bearer(d):
    r = requests.post(f"{d.url}/api/auth/token/obtain/", timeout=60,
                      data=json.dumps({"username": "bench", "password": "pw"}))
    if r.status_code != 200:
        raise SystemExit(f"{WHO}: obtain answered {r.status_code}: {r.text}")
    return "Bearer " + r.json()["access"]


def copy_rows(base, template_id, rows):
    """Inserts asset rows like `template_id`, each (hash, year, month, day); their ids."""
    db = sqlite3.connect(base / "var" / "assets.db")
    cols = [c[1] for c in db.execute("PRAGMA table_info(asset)")
            if c[1] not in ("id", "hash", "year", "month", "day", "create_time")]
    (created,) = db.execute("SELECT create_time FROM asset WHERE id = ?",
                            (template_id,)).fetchone()
    first = db.execute("SELECT max(id) FROM asset").fetchone()[0] + 1
    sql = (f"INSERT INTO asset (hash, year, month, day, create_time, {', '.join(cols)}) "
           f"SELECT ?, ?, ?, ?, ?, {', '.join(cols)} FROM asset WHERE id = ?")
    with db:
        for h, y, m, dd in rows:
            stamp = f"{y:04d}-{m:02d}-{dd:02d}{str(created)[10:]}"
            db.execute(sql, (h, y, m, dd, stamp, template_id))
    db.close()
    return list(range(first, first + len(rows)))


def download(url, auth, names, sampler):
    start = time.monotonic()
    total = 0
    with requests.post(url, data=json.dumps({"image_hashes": names}), stream=True, timeout=600,
                       headers={"Authorization": auth}) as r:
        if r.status_code != 200:
            raise SystemExit(f"{WHO}: download answered {r.status_code}: {r.text[:300]}")
        for chunk in r.iter_content(1 << 20):
            total += len(chunk)
    sampler.set()
    return total, time.monotonic() - start


def main():
    binary = dirod_binary(WHO, sys.argv, "build/cmd/dirod/dirod",
                          ("ffmpeg", "exiftool", "wrk", "zip"))
    n_assets, n_days = env_int("ASSETS", 100000), env_int("DAYS", 3000)
    zip_files, zip_mib = env_int("ZIP_FILES", 64), env_int("ZIP_MIB", 16)
    secs, warmup = env_int("SECS", 10), env_int("WARMUP_SECS", 2)
    rate, paced_conns = env_int("RATE", 1000), env_int("PACED_CONNS", 10)
    pause = max(0, int(1000 * paced_conns / rate) - 1)
    results = results_path()

    tmp = Path(tempfile.mkdtemp(prefix="dirod-libre-bench."))
    d = None
    try:
        load_before = loadavg()
        # The library: one uploaded photo as the template of every written row.
        d = Daemon(binary, tmp, WHO)
        token = login(d, WHO)
        photo = make_photo(tmp)
        name = upload(d, token, photo)
        template = int(name.split(".")[0])
        d.wait_idle()
        d.stop()

        log(f"writing {n_assets} assets on {n_days} days and {zip_files} x {zip_mib} MiB masters")
        start = datetime.date(2010, 1, 1)
        rows = []
        for i in range(n_assets - zip_files):
            day = start + datetime.timedelta(days=i % n_days)
            rows.append((hashlib.sha1(b"a%d" % i).hexdigest(), day.year, day.month, day.day))
        copy_rows(tmp / "base", template, rows)
        big = copy_rows(tmp / "base", template,
                        [(hashlib.sha1(b"z%d" % i).hexdigest(), 2021, 3, 4)
                         for i in range(zip_files)])
        found = list((tmp / "mnt").rglob(f"*_{template}.jpg"))
        if len(found) != 1:
            raise SystemExit(f"{WHO}: the template's master not found: {found}")
        folder = found[0].parent  # HOME/Photos/master/2021/03/04, the photo's day
        chunk = os.urandom(1 << 20)
        masters = []
        for aid in big:
            p = folder / f"20210304_{aid}.jpg"
            with open(p, "wb") as f:
                for k in range(zip_mib):
                    f.write(chunk[k:] + chunk[:k])
            masters.append(p)
        big_names = [f"{aid}.jpg" for aid in big]

        # The daemon again, on the written library.
        d = Restarted(binary, tmp)
        token = relogin(d)
        auth = bearer(d)
        native = "token=" + token

        # (a) the day list against the native date tree.
        r = requests.get(f"{d.url}/api/albums/date/list/", headers={"Authorization": auth},
                         timeout=60)
        days_listed = len(r.json()["results"])
        log(f"(a) {days_listed} days listed")
        a_libre = wrk(f"{d.url}/api/albums/date/list/", auth, 2, 4, secs, warmup)
        a_native = wrk(f"{d.url}/category?all=1", native, 2, 4, secs, warmup)

        # (b) the download against zip -6 to /dev/null.
        log("(b) download of the masters")
        t0 = time.monotonic()
        subprocess.run(["zip", "-q", "-6", "-j", "-"] + [str(p) for p in masters],
                       stdout=subprocess.DEVNULL, check=True)
        zip_secs = time.monotonic() - t0
        rss_before = vmrss_kib(d.proc.pid)
        peak = [rss_before]
        stop_sampling = threading.Event()

        def sample():
            while not stop_sampling.wait(0.05):
                peak[0] = max(peak[0], vmrss_kib(d.proc.pid))
        sampler = threading.Thread(target=sample)
        sampler.start()
        size, dl_secs = download(f"{d.url}/api/photos/download", auth, big_names, stop_sampling)
        sampler.join()
        in_bytes = sum(p.stat().st_size for p in masters)
        dl_rate, zip_rate = in_bytes / dl_secs, in_bytes / zip_secs

        # (c) a cached media thumbnail against the native preview, paced.
        log("(c) cached thumbnails, paced")
        for u, h in ((f"{d.url}/media/square_thumbnails/{name}", auth),
                     (f"{d.url}/preview/{name}?width=320", native)):
            if requests.get(u, headers={"Authorization": h}, timeout=60).status_code != 200:
                raise SystemExit(f"{WHO}: {u} failed")
        c_libre = wrk(f"{d.url}/media/square_thumbnails/{name}", auth, 2, paced_conns, secs,
                      warmup, pause)
        c_native = wrk(f"{d.url}/preview/{name}?width=320", native, 2, paced_conns, secs, warmup,
                       pause)
        load_after = loadavg()
    finally:
        if d is not None:
            d.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    for title, w in (("(a) day list", a_libre), ("(a) /category?all=1", a_native),
                     ("(c) media", c_libre), ("(c) preview", c_native)):
        print(f"---- wrk output: {title}")
        print(w["raw"])
    clean = all(w["non2xx"] == 0 and w["socket_errors"] == "none"
                for w in (a_libre, a_native, c_libre, c_native))
    a_ratio = a_libre["p50"] / a_native["p50"]
    b_ratio = dl_rate / zip_rate
    growth = (peak[0] - rss_before) / 1024
    c_ratio = c_libre["p99"] / c_native["p99"]

    def verdict(ok):
        return "met" if ok and clean else "missed"

    def row(label, w):
        return (f"| {label} | {w['rate']:.0f} | {w['p50']:.3f} ms | {w['p99']:.3f} ms | "
                f"{w['non2xx']} | {w['socket_errors']} |")

    stamp = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime())
    section = f"""
### LibrePhotos compatibility API, {stamp}

- Command: `/usr/bin/python3 bench/libre_bench.py {binary}`
- Machine: {os.cpu_count()} cores, shared; load average before {load_before}, after {load_after}
- Library: {n_assets} assets on {days_listed} listed days (rows written before the start);
  {zip_files} masters of {zip_mib} MiB of random bytes

| run | requests/s | p50 | p99 | non-2xx | socket errors |
| --- | ---: | ---: | ---: | ---: | --- |
{row("(a) GET /api/albums/date/list/, wrk -t2 -c4", a_libre)}
{row("(a) GET /category?all=1, wrk -t2 -c4", a_native)}
{row(f"(c) GET /media/square_thumbnails/, paced -t2 -c{paced_conns}, {pause} ms pause", c_libre)}
{row(f"(c) GET /preview/?width=320, paced -t2 -c{paced_conns}, {pause} ms pause", c_native)}

| target | measured | goal | verdict |
| --- | --- | --- | --- |
| (a) p50 day list / p50 /category?all=1 | {a_ratio:.3f} | <= 1.0 | **{verdict(a_ratio <= 1.0)}** |
| (b) download rate / `zip -q -6 -j -` to /dev/null | {dl_rate / 2**20:.1f} / {zip_rate / 2**20:.1f} MiB/s = {b_ratio:.3f} ({size / 2**20:.0f} MiB archive in {dl_secs:.1f} s) | >= 0.8 | **{verdict(b_ratio >= 0.8)}** |
| (b) daemon VmRSS growth during the download | {growth:.1f} MiB ({rss_before / 1024:.1f} -> peak {peak[0] / 1024:.1f}) | < 16 MiB | **{verdict(growth < 16)}** |
| (c) p99 media / p99 native preview at ~{rate}/s | {c_ratio:.2f} | <= 1.2 | **{verdict(c_ratio <= 1.2)}** |
"""
    publish(section, results)


class Restarted(Daemon):
    """The daemon again on the library under tmp (its base and mount folders as they are)."""

    def __init__(self, binary, tmp):  # noqa: super().__init__ would make the disk folder anew
        self.tmp, self.base, self.mount = tmp, tmp / "base", tmp / "mnt"
        self.port, webdev, https = free_ports(3)
        self.err_path = tmp / "dirod-2.stderr"
        with open(self.err_path, "w") as err:
            self.proc = subprocess.Popen(
                [binary, "-b", str(self.base), "--mount-dir", str(self.mount),
                 "-p", str(self.port), "--port-webdev", str(webdev), "--port-https", str(https),
                 "--no-mdns"],
                cwd=tmp, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and START_LINE not in self.log():
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        if START_LINE not in self.log():
            self.stop()
            raise SystemExit(f"{WHO}: dirod did not start again:\n" + self.log()[-3000:])
        self.url = f"http://127.0.0.1:{self.port}"


def relogin(d):
    r = requests.get(d.url + "/login", auth=("bench", "pw:bench"), timeout=20)
    if r.status_code != 200:
        raise SystemExit(f"{WHO}: login answered {r.status_code}: {r.text}")
    return r.json()["Token"]


if __name__ == "__main__":
    main()
