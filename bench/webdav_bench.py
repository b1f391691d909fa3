#!/usr/bin/env python3
"""The WebDAV port against references on the same machine, in the same run:

(a) a 1 GiB master downloaded with `curl -o /dev/null` over WebDAV, against the same file from
    nginx (sendfile, loopback) and `cat` of it; the daemon's resident growth over the download.
(b) PROPFIND Depth 1 of a layout-2 year of N masters (rows written with the sqlite3 CLI while
    the daemon is stopped), against `rclone serve webdav --read-only` on the same files in one
    folder: total time, time to the first byte, the daemon's resident growth.

Usage: bench/webdav_bench.py [DIROD_BINARY]   (N from WEBDAV_BENCH_FILES, default 10000)
"""

import base64
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import requests

import benchlib

WHO = "webdav_bench"


def curl(url, auth=None, method="GET", headers=()):
    """(seconds to the first byte, total seconds, bytes) of one curl run."""
    argv = ["curl", "-s", "-o", "/dev/null", "-X", method, "-w",
            "%{time_starttransfer} %{time_total} %{size_download}", url]
    if auth:
        argv += ["-u", auth]
    for h in headers:
        argv += ["-H", h]
    out = subprocess.run(argv, capture_output=True, text=True, check=True).stdout.split()
    return float(out[0]), float(out[1]), int(out[2])


def best(fn, runs=3):
    return min((fn() for _ in range(runs)), key=lambda r: r[1])


def main():
    binary = benchlib.dirod_binary(WHO, sys.argv, "build/cmd/dirod/dirod",
                                   ["curl", "nginx", "rclone", "sqlite3"])
    n_files = benchlib.env_int("WEBDAV_BENCH_FILES", 10000)
    tmp = Path(tempfile.mkdtemp(prefix="webdav-bench-"))
    d = rclone = ngx = None
    try:
        d = benchlib.Daemon(binary, tmp, WHO)
        token = benchlib.login(d, WHO)
        photo = benchlib.make_photo(tmp)
        import hashlib
        sha = hashlib.sha1(photo).hexdigest()
        r = requests.post(f"{d.url}/asset/{sha}?ext=jpg", data=photo, timeout=60,
                          headers={"Authorization": "token=" + token})
        if r.status_code != 200:
            raise SystemExit(f"{WHO}: upload answered {r.status_code}: {r.text}")
        d.wait_idle()
        webdev_port = int(d.proc.args[d.proc.args.index("--port-webdev") + 1])
        d.stop()

        db = d.base / "var" / "assets.db"
        con = sqlite3.connect(db)
        uid, home = con.execute("SELECT id, home_dir FROM user WHERE user_name='bench'").fetchone()
        row = con.execute("SELECT id, year, month, day FROM asset").fetchone()
        con.close()
        first_id, year, month, day = row
        master_dir = Path(home) / "Photos" / "master"
        # (a) one 1 GiB master (an asset of year 2020), (b) N small masters in year 2019.
        big_id = first_id + 1
        sql = [f"INSERT INTO asset (id, user_id, year, month, day, ext_id, hash, device_id, "
               f"create_time, upload_time, size) SELECT {big_id}, user_id, 2020, 1, 1, 5, "
               f"'{'b' * 40}', device_id, create_time, upload_time, 1073741824 FROM asset "
               f"WHERE id = {first_id};"]
        flat = tmp / "flat"
        flat.mkdir()
        for i in range(n_files):
            aid = big_id + 1 + i
            m, dd = 1 + i % 12, 1 + (i // 12) % 28
            sql.append(f"INSERT INTO asset (id, user_id, year, month, day, ext_id, hash, "
                       f"device_id, create_time, upload_time, size) SELECT {aid}, user_id, 2019, "
                       f"{m}, {dd}, 1, '{hashlib.sha1(str(aid).encode()).hexdigest()}', "
                       f"device_id, create_time, upload_time, 2048 FROM asset WHERE id = "
                       f"{first_id};")
            folder = master_dir / "2019" / f"{m:02d}" / f"{dd:02d}"
            folder.mkdir(parents=True, exist_ok=True)
            name = f"2019{m:02d}{dd:02d}_{aid}.jpg"
            (folder / name).write_bytes(b"x" * 2048)
            (flat / name).write_bytes(b"x" * 2048)
        subprocess.run(["sqlite3", str(db)], input="BEGIN;\n" + "\n".join(sql) + "\nCOMMIT;\n",
                       text=True, check=True)
        big_dir = master_dir / "2020" / "01" / "01"
        big_dir.mkdir(parents=True, exist_ok=True)
        big = big_dir / f"20200101_{big_id}.mov"
        subprocess.run(["dd", "if=/dev/urandom", f"of={big}", "bs=1M", "count=1024",
                        "status=none"], check=True)

        con = sqlite3.connect(db)
        con.execute("DELETE FROM conf WHERE key = 'webdav_layout'")
        con.execute("INSERT INTO conf (key, value) VALUES ('webdav_layout', '2')")
        con.commit()
        con.close()

        # The same daemon store again (the index is built at start).
        d2 = benchlib.Daemon.__new__(benchlib.Daemon)
        d2.tmp, d2.base, d2.mount = tmp, d.base, d.mount
        d2.err_path = tmp / "dirod2.stderr"
        err = open(d2.err_path, "w")
        d2.proc = subprocess.Popen(d.proc.args, cwd=tmp, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=err)
        err.close()
        deadline = time.monotonic() + 60
        while benchlib.START_LINE not in d2.log() and time.monotonic() < deadline:
            time.sleep(0.1)
        d = d2
        dav = f"http://127.0.0.1:{webdev_port}"
        auth = "bench:pw"

        ngx, (ngx_url,) = benchlib.start_nginx(tmp, 1, [f"root {big_dir};"], WHO)

        # (a) the 1 GiB master.
        subprocess.run(["cat", str(big)], stdout=subprocess.DEVNULL, check=True)  # warm cache
        t0 = time.monotonic()
        subprocess.run(["cat", str(big)], stdout=subprocess.DEVNULL, check=True)
        cat_s = time.monotonic() - t0
        ngx_run = best(lambda: curl(f"{ngx_url}/{big.name}"))
        rss0 = benchlib.vmrss_kib(d.proc.pid)
        dav_run = best(lambda: curl(f"{dav}/bench/Photos/2020/{big.name}", auth))
        rss1 = benchlib.vmrss_kib(d.proc.pid)
        assert dav_run[2] == 1 << 30, dav_run

        # (b) PROPFIND Depth 1 of the year against rclone on the same files in one folder.
        rport = benchlib.free_ports(1)[0]
        rclone = subprocess.Popen(["rclone", "serve", "webdav", "--read-only", "--addr",
                                   f"127.0.0.1:{rport}", str(flat)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                requests.request("PROPFIND", f"http://127.0.0.1:{rport}/", timeout=2,
                                 headers={"Depth": "0"})
                break
            except requests.RequestException:
                time.sleep(0.2)
        hdr = ["Depth: 1"]
        curl(f"http://127.0.0.1:{rport}/", method="PROPFIND", headers=hdr)  # rclone's cache
        rc_run = best(lambda: curl(f"http://127.0.0.1:{rport}/", method="PROPFIND", headers=hdr))
        rss2 = benchlib.vmrss_kib(d.proc.pid)
        pf_run = best(lambda: curl(f"{dav}/bench/Photos/2019/", auth, "PROPFIND", hdr))
        rss3 = benchlib.vmrss_kib(d.proc.pid)

        gib = 1024.0
        section = f"""
## WebDAV port (bench/webdav_bench.py), {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}

Load average at the start of the run: {benchlib.loadavg()}.

(a) 1 GiB master, `curl -o /dev/null` on loopback, best of 3:

| reader | MiB/s | ratio to nginx |
|---|---|---|
| `cat` (page cache) | {gib / cat_s:.0f} | |
| nginx (sendfile) | {gib / ngx_run[1]:.0f} | 1.00 |
| dirod WebDAV | {gib / dav_run[1]:.0f} | {ngx_run[1] / dav_run[1]:.2f} |

Resident growth of the daemon over the downloads: {(rss1 - rss0) / 1024:.1f} MiB.

(b) PROPFIND Depth 1 of a layout-2 year of {n_files} masters, best of 3:

| server | total s | first byte s | bytes |
|---|---|---|---|
| rclone serve webdav --read-only (one folder) | {rc_run[1]:.3f} | {rc_run[0]:.3f} | {rc_run[2]} |
| dirod WebDAV | {pf_run[1]:.3f} | {pf_run[0]:.3f} | {pf_run[2]} |

Ratio dirod / rclone: {pf_run[1] / rc_run[1]:.2f}. Resident growth of the daemon over the
listings: {(rss3 - rss2) / 1024:.1f} MiB.
"""
        benchlib.publish(section, benchlib.results_path())
    finally:
        benchlib.stop(rclone)
        benchlib.stop(ngx)
        if d is not None:
            d.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
