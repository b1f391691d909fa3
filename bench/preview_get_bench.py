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
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import requests

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
START_LINE = "Start serving at ::"
LUA = HERE / "wrk_preview.lua"


def log(*a):
    print("preview_get_bench:", *a, file=sys.stderr, flush=True)


def free_ports(n):
    socks = []
    for _ in range(n):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        socks.append(s)
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    return ports


def loadavg():
    return " ".join(open("/proc/loadavg").read().split()[:3])


def stop(proc):
    if proc is not None and proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def start_dirod(binary, tmp):
    base, mount = tmp / "base", tmp / "mnt"
    (mount / "disk1").mkdir(parents=True)
    port, webdev, https = free_ports(3)
    err_path = tmp / "dirod.stderr"
    with open(err_path, "w") as err:
        proc = subprocess.Popen(
            [binary, "-b", str(base), "--mount-dir", str(mount), "-p", str(port),
             "--port-webdev", str(webdev), "--port-https", str(https), "--no-mdns"],
            cwd=tmp, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and proc.poll() is None:
        if START_LINE in err_path.read_text(errors="replace"):
            return proc, f"http://127.0.0.1:{port}", mount / "disk1"
        time.sleep(0.1)
    stop(proc)
    raise SystemExit("preview_get_bench: dirod did not start:\n" +
                     err_path.read_text(errors="replace")[-3000:])


def start_nginx(tmp, root, workers):
    ngx = tmp / "nginx"
    (ngx / "logs").mkdir(parents=True)
    (ngx / "tmp").mkdir()
    (port,) = free_ports(1)
    # Debian's defaults for static files: sendfile and tcp_nopush on.
    # As root, the workers would run as "nobody", who may not enter the daemon's folders.
    user = "user root;\n" if os.geteuid() == 0 else ""
    (ngx / "nginx.conf").write_text(f"""daemon off;
{user}master_process on;
worker_processes {workers};
pid {ngx}/nginx.pid;
error_log {ngx}/logs/error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  default_type image/jpeg;
  client_body_temp_path {ngx}/tmp/body;
  proxy_temp_path {ngx}/tmp/proxy;
  fastcgi_temp_path {ngx}/tmp/fastcgi;
  uwsgi_temp_path {ngx}/tmp/uwsgi;
  scgi_temp_path {ngx}/tmp/scgi;
  server {{
    listen 127.0.0.1:{port};
    root {root};
  }}
}}
""")
    proc = subprocess.Popen(["nginx", "-p", str(ngx), "-c", str(ngx / "nginx.conf"),
                             "-e", str(ngx / "logs/error.log")],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    url = f"http://127.0.0.1:{port}"
    for _ in range(100):
        try:
            requests.get(url + "/", timeout=1)
            return proc, url
        except requests.RequestException:
            if proc.poll() is not None:
                break
            time.sleep(0.1)
    stop(proc)
    raise SystemExit("preview_get_bench: nginx did not start")


def make_photo(tmp):
    path = tmp / "photo.jpg"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1920x1440",
                    "-frames:v", "1", "-q:v", "3", str(path)], check=True)
    subprocess.run(["exiftool", "-q", "-overwrite_original",
                    "-DateTimeOriginal=2021:03:04 05:06:07", str(path)], check=True)
    return path.read_bytes()


def wrk(url, token, threads, conns, secs, warmup, pause_ms=0):
    """wrk with bench/wrk_preview.lua; with `pause_ms` every connection pauses that long
    between requests (latency is timed from each send, so the pause is not in it)."""
    env = dict(os.environ, WRK_TOKEN=token, WRK_DELAY_MS=str(pause_ms))
    subprocess.run(["wrk", f"-t{threads}", f"-c{conns}", f"-d{warmup}s", "-s", str(LUA), url],
                   env=env, capture_output=True, timeout=warmup + 60)
    out = subprocess.run(["wrk", f"-t{threads}", f"-c{conns}", f"-d{secs}s", "--latency",
                          "-s", str(LUA), url], env=env, capture_output=True, text=True,
                         timeout=secs + 60).stdout
    unit = {"us": 0.001, "ms": 1.0, "s": 1000.0}

    def pct(p):
        m = re.search(rf"^\s+{p}%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
        return float(m.group(1)) * unit[m.group(2)] if m else float("nan")

    bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    errs = re.search(r"Socket errors:.*", out)
    return {"rate": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
            "p50": pct(50), "p99": pct(99), "non2xx": int(bad.group(1)) if bad else 0,
            "socket_errors": errs.group(0) if errs else "none", "raw": out}


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else str(REPO / "build/cmd/dirod/dirod")
    binary = str(Path(binary).resolve())
    if not os.access(binary, os.X_OK):
        raise SystemExit(f"preview_get_bench: no dirod binary at {binary}")
    if shutil.which("wrk") is None or shutil.which("nginx") is None:
        subprocess.run(["bash", str(REPO / "scripts/install-bench-deps.sh")], check=True)
    for tool in ("ffmpeg", "exiftool", "wrk", "nginx"):
        if shutil.which(tool) is None:
            raise SystemExit(f"preview_get_bench: {tool} missing")
    threads = int(os.environ.get("WRK_THREADS", "4"))
    conns = int(os.environ.get("WRK_CONNS", "64"))
    secs = int(os.environ.get("SECS", "10"))
    warmup = int(os.environ.get("WARMUP_SECS", "2"))
    rate = int(os.environ.get("RATE", "1000"))
    paced_conns = int(os.environ.get("PACED_CONNS", "10"))
    workers = os.environ.get("NGINX_WORKERS", "auto")
    results = os.environ.get("RESULTS", str(REPO / "bench/RESULTS.md"))
    pause = max(0, int(1000 * paced_conns / rate) - 1)

    tmp = Path(tempfile.mkdtemp(prefix="dirod-preview-get-bench."))
    dirod = nginx = None
    try:
        load_before = loadavg()
        dirod, url, home = start_dirod(binary, tmp)
        r = requests.post(url + "/user", timeout=20,
                          data=json.dumps({"Name": "bench", "Password": "pw", "HomeDir": str(home)}))
        if r.status_code != 200:
            raise SystemExit(f"preview_get_bench: POST /user answered {r.status_code}: {r.text}")
        r = requests.get(url + "/login", auth=("bench", "pw:bench"), timeout=20)
        if r.status_code != 200:
            raise SystemExit(f"preview_get_bench: login answered {r.status_code}: {r.text}")
        token = r.json()["Token"]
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
        nginx, nginx_url = start_nginx(tmp, preview_file.parent, workers)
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
        stop(dirod)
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
    print(section)
    if results != "-":
        with open(results, "a") as f:
            f.write(section)


if __name__ == "__main__":
    main()
