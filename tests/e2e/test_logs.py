"""The log routes: the archive of all logs and of the access log, who may fetch them, the level
route, and client log uploads."""

import gzip
import http.client
import io
import os
import re
import tarfile
import threading
import time

import pytest

from conftest import (add_user, admin_token, basic_auth, http_request, messages)

INVALID_TOKEN = b'{"id": "4", "text": "Invalid Token"}\n'
BAD_REQUEST = b'{"id": "1", "text": "Bad Request"}\n'


def log_dir(base_dir):
    return base_dir / "var" / "log"


def open_archive(body):
    """The tar members of a log archive, after checking that it is a plain tar.gz: the tar
    stream ends after its two end blocks, without padding to a 10 KB block."""
    raw = gzip.decompress(body)
    tar = tarfile.open(fileobj=io.BytesIO(raw), mode="r:")
    members = tar.getmembers()
    expected = sum(512 + (m.size + 511) // 512 * 512 for m in members) + 1024
    # A name that is not plain ASCII takes one more header (and its data) in front.
    assert len(raw) >= expected and len(raw) % 512 == 0
    assert len(raw) - expected < 2048, (len(raw), expected)
    return tar, members


@pytest.fixture
def user_daemon(start_daemon, base_dir):
    """A daemon with the ordinary users mia and dirod; returns (daemon, mia's token)."""
    d = start_daemon()
    assert d.stop() == 0
    add_user(base_dir, "mia", "pw")
    add_user(base_dir, "dirod", "pw2")
    d = start_daemon()
    r = http_request(d.port, "GET", "/login", headers={"Authorization": basic_auth("mia", "pw", "p")})
    assert r.status == 200
    token = r.body.split(b'"Token":"')[1].split(b'"')[0].decode()
    return d, token


def test_archive_of_all_logs_while_no_user_exists(start_daemon, base_dir):
    d = start_daemon()
    logs = log_dir(base_dir)
    (logs / "dirod-2026-01-01T00-00-00.000.log").write_text("rotated\n")
    (logs / "capture.csv").write_text("a,b\n")
    (logs / "sub").mkdir()
    (logs / "sub" / "trace.pcap").write_bytes(b"\x00\x01")
    (logs / "notes.txt").write_text("left out\n")
    (logs / "ü-import.log").write_text("non-ascii name\n")
    os.symlink("/etc/passwd", logs / "link.log")  # not a regular file: left out
    r = http_request(d.port, "GET", "/log")
    assert r.status == 200
    assert r.header("Content-Type") == "application/octet-stream"
    assert r.header("Content-Encoding") is None
    tar, members = open_archive(r.body)
    names = [m.name for m in members]
    assert names == ["capture.csv", "dirod-2026-01-01T00-00-00.000.log", "dirod.log",
                     "dirod_access.log", "dirod_backup.log", "dirod_check.log", "trace.pcap",
                     "ü-import.log"]
    for m in members:
        assert m.mode == 0o600 and m.mtime == 0 and m.isfile()
    assert tar.extractfile("dirod-2026-01-01T00-00-00.000.log").read() == b"rotated\n"
    assert tar.extractfile("trace.pcap").read() == b"\x00\x01"
    assert tar.extractfile("ü-import.log").read() == b"non-ascii name\n"
    assert b"Start serving at" in tar.extractfile("dirod.log").read()

    r = http_request(d.port, "GET", "/system/log/access")
    assert r.status == 200
    tar, members = open_archive(r.body)
    assert [m.name for m in members] == ["dirod_access.log"]
    assert b'"GET /log HTTP/1.1"' in tar.extractfile("dirod_access.log").read()


def test_unreadable_log_is_left_out_with_a_warning(start_daemon, unprivileged):
    # Root reads files without read permission: the daemon runs as an ordinary user.
    user, folder = unprivileged
    base = folder / "base"
    d = start_daemon("-b", base, "--mount-dir", folder, base=False, cwd=folder, user=user)
    secret = log_dir(base) / "locked.log"
    secret.write_text("x")
    secret.chmod(0)
    r = http_request(d.port, "GET", "/log")
    assert r.status == 200
    _, members = open_archive(r.body)
    assert "locked.log" not in [m.name for m in members]
    assert any("locked.log" in m for m in messages(d.log(), "warning"))


def test_log_routes_need_a_login_once_a_user_exists(user_daemon, base_dir):
    d, token = user_daemon
    admin = admin_token(base_dir)
    for target in ["/log", "/log/access", "/system/log"]:
        r = http_request(d.port, "GET", target)
        assert (r.status, r.body) == (401, INVALID_TOKEN), target
        r = http_request(d.port, "GET", target, headers={"Authorization": f"token={admin}"})
        assert (r.status, r.body) == (401, b'{"id": "29", "text": "Invalid admin token"}\n')
        r = http_request(d.port, "GET", target, headers={"Authorization": f"token={token}"})
        assert r.status == 200
        open_archive(r.body)
    r = http_request(d.port, "POST", "/log/4")
    assert (r.status, r.body) == (401, INVALID_TOKEN)


@pytest.mark.parametrize("target, status, body", [
    ("/log/6", 200, b""),
    ("/system/log/0", 200, b""),
    ("/log/+4", 200, b""),
    ("/log/7", 400, BAD_REQUEST),
    ("/log/-1", 400, BAD_REQUEST),
    ("/log/4294967296", 200, b""),  # the low 32 bits: level 0
    ("/system/log/-4294967290", 200, b""),  # level 6
    ("/log/4294967303", 400, BAD_REQUEST),  # level 7
    ("/log/-4294967297", 400, BAD_REQUEST),  # 2^32 - 1
    ("/log/x", 500, b'{"id": "0", "text": "strconv.Atoi: parsing \\"x\\": invalid syntax"}\n'),
    ("/log/access", 500,
     b'{"id": "0", "text": "strconv.Atoi: parsing \\"access\\": invalid syntax"}\n'),
    ("/log/99999999999999999999", 500,
     b'{"id": "0", "text": "strconv.Atoi: parsing \\"99999999999999999999\\": '
     b'value out of range"}\n'),
])
def test_set_log_level(start_daemon, target, status, body):
    d = start_daemon()
    r = http_request(d.port, "POST", target)
    assert (r.status, r.body) == (status, body)


def test_log_level_changes_what_the_main_log_lets_through(start_daemon):
    d = start_daemon()
    assert http_request(d.port, "POST", "/log/6").status == 200
    http_request(d.port, "GET", "/log")  # its database step is traced at trace level
    assert d.wait_for("level=trace")
    assert http_request(d.port, "POST", "/log/3").status == 200
    before = len(d.log())
    http_request(d.port, "GET", "/log")
    assert "level=info" not in d.log()[before:]
    # 2^32 + 6 is level 6 by its low 32 bits.
    assert http_request(d.port, "POST", "/log/4294967302").status == 200
    before = len(d.log())
    http_request(d.port, "GET", "/log")
    deadline = time.monotonic() + 10
    while "level=trace" not in d.log()[before:] and time.monotonic() < deadline:
        time.sleep(0.05)
    assert "level=trace" in d.log()[before:]


def test_upload_replaces_the_users_file(user_daemon, base_dir):
    d, token = user_daemon
    auth = {"Authorization": f"token={token}"}
    r = http_request(d.port, "POST", "/log", headers=auth, body=b"first upload\n")
    assert (r.status, r.body) == (200, b"")
    r = http_request(d.port, "POST", "/system/log", headers=auth, body=b"second\n")
    assert r.status == 200
    assert (log_dir(base_dir) / "mia.log").read_bytes() == b"second\n"

    r = http_request(d.port, "POST", "/log", body=b"anonymous")
    assert (r.status, r.body) == (401, INVALID_TOKEN)


def test_upload_never_replaces_a_log_of_the_daemon(user_daemon, base_dir):
    d, _ = user_daemon
    r = http_request(d.port, "GET", "/login",
                     headers={"Authorization": basic_auth("dirod", "pw2", "p")})
    assert r.status == 200
    token = r.body.split(b'"Token":"')[1].split(b'"')[0].decode()
    main_log = log_dir(base_dir) / "dirod.log"
    r = http_request(d.port, "POST", "/log", headers={"Authorization": f"token={token}"},
                     body=b"not a daemon log\n")
    assert r.status == 200
    assert (log_dir(base_dir) / "upload_dirod.log").read_bytes() == b"not a daemon log\n"
    assert b"not a daemon log" not in main_log.read_bytes()
    assert b"Start serving at" in main_log.read_bytes()


ACCESS_LINE = re.compile(r'HTTP (begin|end): 127\.0\.0\.1 p mia \[[^\]]+\] '
                         r'"GET /me\?n=(\d+)-(\d+) HTTP/1\.1"( \d{3} \d+ \d+s)?')


def _client(port, token, c, count, answered, stop):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    try:
        for i in range(count):
            if stop.is_set() and i % 2:
                return
            conn.request("GET", f"/me?n={c}-{i}&token={token}")
            r = conn.getresponse()
            r.read()
            if r.status != 200:
                return
            answered.append((c, i))
    except (OSError, http.client.HTTPException):
        return
    finally:
        conn.close()


def _request_lines(text):
    return [l for l in text.splitlines() if l.startswith("HTTP ")]


def test_access_lines_keep_order_and_bytes_under_parallel_clients(user_daemon, base_dir):
    """64 clients at once, SIGTERM while they still run: every answered request has its begin
    and end line, each client's lines are in its order, and standard error carries the same
    lines in the same order as the file."""
    d, token = user_daemon
    clients, count = 64, 40
    answered, stop = [], threading.Event()
    threads = [threading.Thread(target=_client, args=(d.port, token, c, count, answered, stop))
               for c in range(clients)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + 30
    while len(answered) < clients * count // 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    stop.set()
    assert d.stop() == 0
    for t in threads:
        t.join()
    assert len(answered) >= clients * count // 2

    path = log_dir(base_dir) / "dirod_access.log"
    file_lines = _request_lines(path.read_text())
    assert file_lines == _request_lines(d.log()), "standard error differs from the file"

    seen = {}
    for line in (l for l in file_lines if '"GET /me?' in l):
        m = ACCESS_LINE.fullmatch(line)
        assert m, line
        kind, c, i, suffix = m.group(1), int(m.group(2)), int(m.group(3)), m.group(4)
        assert (kind == "end") == (suffix is not None), line
        seen.setdefault(c, []).append((i, kind))
    for c, i in answered:
        assert (i, "begin") in seen[c] and (i, "end") in seen[c], (c, i)
    for c, got in seen.items():
        # One request after the other on its connection: begin 0, end 0, begin 1 ...
        expected = [(i, k) for i in range(len(got) // 2 + 1) for k in ("begin", "end")]
        assert got == expected[:len(got)], c
