"""Shared fixtures of the end-to-end tests: the built daemon, temporary folders, and a helper
that starts the daemon on free loopback ports and stops it again.

The binary comes from DIROD_BIN (set by ctest). Every daemon gets a base directory and a mount
directory of its own, a clean environment (no DIROD_* variables but the ones a test sets),
umask 022, mDNS off, and its standard error in a file that tests read.

Under the sanitizers (DIROD_BIN built with AddressSanitizer and UndefinedBehaviorSanitizer,
ASAN_OPTIONS and UBSAN_OPTIONS passed through) a report in a daemon's standard error fails the
test that ran it, checked when the test ends."""

import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

START_LINE = "Start serving at ::"


# Ports for the daemons under test come from below the kernel's ephemeral range (32768 and up),
# so that no client socket of another test can take one between our check and the daemon's
# bind; each suite run (the plain and the sanitizer daemon's run side by side) starts at its own
# place in that range, given by DIROD_E2E_PORT_BASE.
# An ACME directory nobody answers, so that an HTTPS port never asks a real one.
ACME_OFFLINE = "https://127.0.0.1:1/directory"

_PORT_FIRST = int(os.environ.get("DIROD_E2E_PORT_BASE", "20000"))
_PORT_SPAN = 6000
_next_port = [0]


def free_port():
    """A TCP port on 127.0.0.1 that nobody listens on right now, from this run's own range."""
    for _ in range(_PORT_SPAN):
        port = _PORT_FIRST + _next_port[0] % _PORT_SPAN
        _next_port[0] += 1
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port in the test range")


def clean_env(extra=None):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("DIROD_") and k not in ("REZID_FOOT_HTML", "TEST_DEBUG")}
    env.setdefault("TZ", "Asia/Kolkata")
    env.update(extra or {})
    return env


def _umask():
    os.umask(0o022)


# The first line of every AddressSanitizer, LeakSanitizer or UndefinedBehaviorSanitizer report.
_SANITIZER_REPORT = re.compile(
    r"^(==\d+==ERROR: \w+Sanitizer|\S+:\d+(:\d+)?: runtime error: |SUMMARY: \w+Sanitizer)",
    re.MULTILINE)


def sanitizer_reports(text):
    """The report lines of the sanitizers in a daemon's standard error."""
    return [m.group(0) for m in _SANITIZER_REPORT.finditer(text)]


def check_no_sanitizer_report(what, text):
    reports = sanitizer_reports(text)
    if reports:
        pytest.fail(f"{what}: sanitizer report\n{text[-8000:]}", pytrace=False)


@pytest.fixture(scope="session")
def dirod_bin():
    path = os.environ.get("DIROD_BIN")
    if not path or not os.access(path, os.X_OK):
        pytest.fail("DIROD_BIN must name the built dirod binary (run through ctest)")
    return path


@pytest.fixture
def base_dir(tmp_path):
    return tmp_path / "base"


@pytest.fixture
def mount_dir(tmp_path):
    d = tmp_path / "mount"
    d.mkdir()
    return d


def run_dirod(dirod_bin, args, cwd, env=None, timeout=30):
    """Runs the binary to its end (for options that make it stop at once)."""
    r = subprocess.run([dirod_bin, *args], cwd=cwd, env=clean_env(env),
                       capture_output=True, text=True, timeout=timeout,
                       preexec_fn=_umask)
    check_no_sanitizer_report(f"dirod {' '.join(map(str, args))}", r.stderr)
    return r


class Daemon:
    """One started daemon. `log()` is its standard error so far."""

    def __init__(self, proc, err_path, port, port_webdev, port_https):
        self.proc = proc
        self.err_path = err_path
        self.port = port
        self.port_webdev = port_webdev
        self.port_https = port_https

    def log(self):
        return self.err_path.read_text(errors="replace")

    def wait_for(self, text, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log():
                return True
            if self.proc.poll() is not None:
                return text in self.log()
            time.sleep(0.05)
        return False

    def stop(self, sig=signal.SIGTERM, timeout=20):
        """Sends `sig` and returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise

    def wait_exit(self, timeout=20):
        return self.proc.wait(timeout=timeout)


@pytest.fixture
def start_daemon(dirod_bin, base_dir, mount_dir, tmp_path):
    """start_daemon(*args, env=None, base=True, ready=True, binary=None, user=None, stdout=None)
    -> Daemon.

    Runs `binary` (default: the built daemon) and adds -b BASE_DIR (unless base=False), the
    mount directory, three free loopback ports, --no-mdns and an ACME directory on loopback
    that refuses every connection (ACME_OFFLINE; a test may name another) in front of `args`; with
    ready=True waits for the start line (and fails the test if the daemon ends first). `user`
    (a pwd entry) runs the daemon as that user, with its group and no other; `stdout` (a path)
    takes the daemon's standard output."""
    started = []

    def start(*args, env=None, base=True, ready=True, cwd=None, binary=None, user=None,
              stdout=None):
        ports = set()
        while len(ports) < 3:
            ports.add(free_port())
        port, webdev, https = sorted(ports)
        argv = [binary or dirod_bin]
        if base:
            argv += ["-b", str(base_dir)]
        argv += ["--mount-dir", str(mount_dir), "--port", str(port),
                 "--port-webdev", str(webdev), "--port-https", str(https),
                 "--acme-directory", ACME_OFFLINE, "--no-mdns"]
        argv += [str(a) for a in args]
        err_path = tmp_path / f"dirod-{len(started)}.stderr"
        as_user = {}
        if user is not None:
            as_user = {"user": user.pw_uid, "group": user.pw_gid, "extra_groups": []}
        out = open(stdout, "w") if stdout is not None else subprocess.DEVNULL
        with open(err_path, "w") as err:
            proc = subprocess.Popen(argv, cwd=cwd or tmp_path, env=clean_env(env),
                                    stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=err, preexec_fn=_umask, **as_user)
        if stdout is not None:
            out.close()
        d = Daemon(proc, err_path, port, webdev, https)
        started.append(d)
        if ready and not d.wait_for(START_LINE):
            code = proc.poll()
            pytest.fail(f"dirod did not start (status {code}):\n{d.log()}")
        return d

    yield start
    for d in started:
        if d.proc.poll() is None:
            d.proc.kill()
            d.proc.wait()
    for i, d in enumerate(started):
        check_no_sanitizer_report(f"daemon {i}", d.log())


@pytest.fixture
def unprivileged():
    """(user, folder) for a daemon that must not have root's rights: under root, the user
    `nobody` and a fresh folder it owns (pytest's own temporary folders are closed to other
    users); otherwise no user (the daemon runs as the tests do) and a fresh folder."""
    folder = Path(tempfile.mkdtemp(prefix="dirod-e2e-"))
    user = None
    if os.geteuid() == 0:
        user = pwd.getpwnam("nobody")
        os.chown(folder, user.pw_uid, user.pw_gid)
    try:
        yield user, folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def mode(path):
    return os.stat(path).st_mode & 0o7777


def fatal_lines(text):
    return [line for line in text.splitlines() if "level=fatal" in line]


_MSG = re.compile(r'level=(\w+) msg=("(?:[^"\\]|\\.)*"|\S*)')
_ESC = {"n": "\n", "r": "\r", "t": "\t", '"': '"', "\\": "\\"}


def messages(text, level=None):
    """The decoded messages of the log lines in `text` (of one level if given)."""
    out = []
    for line in text.splitlines():
        m = _MSG.search(line)
        if not m or (level and m.group(1) != level):
            continue
        raw = m.group(2)
        if raw.startswith('"'):
            raw = re.sub(r'\\(x[0-9a-f]{2}|.)',
                         lambda e: chr(int(e.group(1)[1:], 16)) if e.group(1)[0] == "x"
                         and len(e.group(1)) == 3 else _ESC.get(e.group(1), e.group(1)),
                         raw[1:-1])
        out.append(raw)
    return out


# --- HTTP helpers ------------------------------------------------------------------------------

import base64
import hashlib
import hmac
import http.client
import json as _json
import sqlite3


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (name, value) in the order sent
        self.body = body

    def header(self, name):
        """The first value of `name` (case-insensitive), or None."""
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def values(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]


def http_request(port, method, target, headers=None, body=None, timeout=20, host="127.0.0.1"):
    """One request with the target sent exactly as given (no client-side path clean-up)."""
    conn = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        conn.putrequest(method, target, skip_accept_encoding=True)
        for k, v in (headers or {}).items():
            conn.putheader(k, v)
        if body is not None:
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        resp = conn.getresponse()
        data = resp.read()
        return Reply(resp.status, resp.getheaders(), data)
    finally:
        conn.close()


def basic_auth(user, password, device):
    raw = f"{user}:{password}:{device}".encode()
    return "Basic " + base64.b64encode(raw).decode()


def add_user(base_dir, name, password, flags=1, home=None):
    """Inserts a user row into BASE/var/assets.db (the daemon must be stopped). The password
    is stored as given: the daemon accepts a plain value and upgrades it at the first login."""
    home = home or str(Path(base_dir) / "users" / name)
    now = "2026-01-01 00:00:00+00:00"
    with sqlite3.connect(Path(base_dir) / "var" / "assets.db") as db:
        cur = db.execute(
            "INSERT INTO user (user_name, password, phone, email, nick_name, home_dir, admin,"
            " status, create_time, last_modified_time, last_login_time)"
            " VALUES (?, ?, '', '', '', ?, ?, 0, ?, ?, ?)",
            (name, password, home, flags, now, now, now))
        return cur.lastrowid


def query_db(base_dir, sql, args=()):
    with sqlite3.connect(Path(base_dir) / "var" / "assets.db") as db:
        return db.execute(sql, args).fetchall()


def admin_token(base_dir):
    return _json.loads((Path(base_dir) / "etc" / "admin.json").read_text())["admin-token"]


def _b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def make_jwt(key, claims):
    """An HS256 JWT of `claims` signed with `key`."""
    header = _b64url(_json.dumps({"typ": "JWT", "alg": "HS256"}).encode())
    payload = _b64url(_json.dumps(claims).encode())
    signing_input = f"{header}.{payload}".encode()
    sig = hmac.new(key.encode(), signing_input, hashlib.sha256).digest()
    return f"{header}.{payload}.{_b64url(sig)}"


def wait_until(pred, timeout=10):
    """Waits up to `timeout` seconds for `pred` to hold, and says whether it does at the end."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.05)
    return pred()


def access_lines(base_dir):
    """The request lines of the access log (the SQL trace lines left out)."""
    path = Path(base_dir) / "var" / "log" / "dirod_access.log"
    if not path.exists():
        return []
    return [l for l in path.read_text(errors="replace").splitlines() if l.startswith("HTTP ")]


def wait_access_lines(base_dir, count, timeout=10):
    """Waits until the access log holds at least `count` request lines (the end line of a
    request is written just after its reply went out)."""
    deadline = time.monotonic() + timeout
    while True:
        lines = access_lines(base_dir)
        if len(lines) >= count or time.monotonic() > deadline:
            return lines
        time.sleep(0.05)
