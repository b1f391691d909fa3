"""What the daemon benchmarks share: free loopback ports, the machine's load and a process's
memory, starting and stopping the real dirod binary, a login, a test photo, an nginx to compare
with, and running wrk and reading its figures.

Every failure to start ends the run with SystemExit, its text led by the calling script's name
(`who`). All traffic stays on 127.0.0.1.
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

import requests

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
START_LINE = "Start serving at ::"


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


def vmrss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def stop(proc):
    """SIGTERM, then SIGKILL after 20 s; nothing for None or a process that has ended."""
    if proc is not None and proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def dirod_binary(who, argv, default, tools, install=False):
    """The dirod binary named by argv[1] (else `default`, relative to the repository), after
    checking that it runs and that every one of `tools` is on PATH; with `install`, wrk and
    nginx are installed first when missing."""
    binary = argv[1] if len(argv) > 1 else str(REPO / default)
    binary = str(Path(binary).resolve())
    if not os.access(binary, os.X_OK):
        raise SystemExit(f"{who}: no dirod binary at {binary}")
    if install and (shutil.which("wrk") is None or shutil.which("nginx") is None):
        subprocess.run(["bash", str(REPO / "scripts/install-bench-deps.sh")], check=True)
    for tool in tools:
        if shutil.which(tool) is None:
            raise SystemExit(f"{who}: {tool} missing")
    return binary


class Daemon:
    """The daemon on free loopback ports, with its store under tmp/base and one disk under
    tmp/mnt/disk1; started once it logged START_LINE."""

    def __init__(self, binary, tmp, who="backup_bench", extra=()):
        self.tmp = tmp
        self.base = tmp / "base"
        self.mount = tmp / "mnt"
        (self.mount / "disk1").mkdir(parents=True, exist_ok=True)
        self.port, webdev, https = free_ports(3)
        self.err_path = tmp / "dirod.stderr"
        err = open(self.err_path, "w")
        self.proc = subprocess.Popen(
            [binary, "-b", str(self.base), "--mount-dir", str(self.mount),
             "-p", str(self.port), "--port-webdev", str(webdev), "--port-https", str(https),
             "--no-mdns", *extra],
            cwd=tmp, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        err.close()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if START_LINE in self.log():
                break
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        if START_LINE not in self.log():
            self.stop()
            raise SystemExit(f"{who}: dirod did not start:\n" + self.log()[-3000:])
        self.url = f"http://127.0.0.1:{self.port}"

    def log(self):
        try:
            return self.err_path.read_text(errors="replace")
        except OSError:
            return ""

    def stop(self):
        stop(self.proc)

    def wait_idle(self, max_secs=90, quiet_ticks=3):
        """Waits until the daemon used under `quiet_ticks` CPU ticks in a 0.5 s window (the
        preview runner has drained), at most `max_secs`."""
        deadline = time.monotonic() + max_secs
        last = cpu_ticks(self.proc.pid)
        while time.monotonic() < deadline:
            time.sleep(0.5)
            now = cpu_ticks(self.proc.pid)
            if now - last < quiet_ticks:
                return True
            last = now
        return False


def login(d, who="backup_bench"):
    """Makes the user "bench" with the daemon's disk as home and returns a login token."""
    home = str(d.mount / "disk1")
    r = requests.post(d.url + "/user", timeout=20,
                      data=json.dumps({"Name": "bench", "Password": "pw", "HomeDir": home}))
    if r.status_code != 200:
        raise SystemExit(f"{who}: POST /user answered {r.status_code}: {r.text}")
    r = requests.get(d.url + "/login", auth=("bench", "pw:bench"), timeout=20)
    if r.status_code != 200:
        raise SystemExit(f"{who}: login answered {r.status_code}: {r.text}")
    return r.json()["Token"]


def make_photo(tmp):
    """A 1920x1440 JPEG with an EXIF date."""
    path = tmp / "photo.jpg"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1920x1440",
                    "-frames:v", "1", "-q:v", "3", str(path)], check=True)
    subprocess.run(["exiftool", "-q", "-overwrite_original",
                    "-DateTimeOriginal=2021:03:04 05:06:07", str(path)], check=True)
    return path.read_bytes()


def start_nginx(tmp, workers, servers, who):
    """One nginx under tmp/nginx with Debian's defaults for static files (sendfile and
    tcp_nopush on) and one server on a free loopback port per entry of `servers` (the server
    block's directives besides `listen`). Returns (process, [base URL of each server])."""
    ngx = tmp / "nginx"
    (ngx / "logs").mkdir(parents=True)
    (ngx / "tmp").mkdir()
    ports = free_ports(len(servers))
    blocks = "".join(f"""  server {{
    listen 127.0.0.1:{port};
    {body}
  }}
""" for port, body in zip(ports, servers))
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
{blocks}}}
""")
    proc = subprocess.Popen(["nginx", "-p", str(ngx), "-c", str(ngx / "nginx.conf"),
                             "-e", str(ngx / "logs/error.log")],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    urls = [f"http://127.0.0.1:{port}" for port in ports]
    for _ in range(100):
        try:
            for url in urls:
                requests.head(url + "/", timeout=1)
            return proc, urls
        except requests.RequestException:
            if proc.poll() is not None:
                break
            time.sleep(0.1)
    stop(proc)
    raise SystemExit(f"{who}: nginx did not start:\n" +
                     (ngx / "logs/error.log").read_text(errors="replace")[-2000:])


def parse_wrk(out):
    """The figures of wrk's --latency output; latencies in ms (NaN when not printed)."""
    unit = {"us": 0.001, "ms": 1.0, "s": 1000.0}

    def pct(p):
        m = re.search(rf"^\s+{p}%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
        return float(m.group(1)) * unit[m.group(2)] if m else float("nan")

    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    total = re.search(r"(\d+) requests in", out)
    bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    errs = re.search(r"Socket errors:.*", out)
    return {"rate": float(m.group(1)) if m else 0.0, "p50": pct(50), "p99": pct(99),
            "requests": int(total.group(1)) if total else 0,
            "non2xx": int(bad.group(1)) if bad else 0,
            "socket_errors": errs.group(0) if errs else "none", "raw": out}


def run_wrk(url, lua, env, threads, conns, secs, warmup):
    """wrk with the script `lua` and the extra environment `env`: a warm-up of `warmup` s
    (none for 0), then `secs` s measured; returns parse_wrk of the measured run."""
    env = dict(os.environ, **env)
    if warmup > 0:
        subprocess.run(["wrk", f"-t{threads}", f"-c{conns}", f"-d{warmup}s", "-s", str(lua), url],
                       env=env, capture_output=True, timeout=warmup + 60)
    out = subprocess.run(["wrk", f"-t{threads}", f"-c{conns}", f"-d{secs}s", "--latency",
                          "-s", str(lua), url], env=env, capture_output=True, text=True,
                         timeout=secs + 60).stdout
    return parse_wrk(out)


def env_int(name, default):
    return int(os.environ.get(name, str(default)))


def results_path():
    """Where a run appends its section: RESULTS, else bench/RESULTS.md; "-" for nowhere."""
    return os.environ.get("RESULTS", str(REPO / "bench/RESULTS.md"))


def publish(section, results):
    """Prints the run's section and appends it to `results` (unless that is "-")."""
    print(section)
    if results != "-":
        with open(results, "a") as f:
            f.write(section)
