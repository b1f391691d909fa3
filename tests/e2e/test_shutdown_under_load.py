"""Shutdown under load: SIGTERM while requests are in flight ends the process with status 0
after "Handler is closed". Run on the daemon built under the sanitizers too (the e2e_asan
test), where any report of theirs fails it (conftest)."""

import http.client
import signal
import socket
import threading
import time

from conftest import add_user, basic_auth, http_request, messages


def hammer(port, token, stop, counts):
    """Keep-alive requests of several kinds until `stop` is set."""
    targets = [
        ("HEAD", "/user/token", {"Authorization": f"token={token}"}),
        ("GET", "/me", {"Authorization": f"token={token}"}),
        ("OPTIONS", "/login", {}),
        ("GET", "/log", {"Authorization": f"token={token}"}),
        ("GET", "/category", {}),
        ("GET", "/no/such/path", {}),
    ]
    i = 0
    while not stop.is_set():
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            for _ in range(20):
                method, target, headers = targets[i % len(targets)]
                i += 1
                conn.request(method, target, headers=headers)
                conn.getresponse().read()
                counts.append(1)
                if stop.is_set():
                    break
            conn.close()
        except (OSError, http.client.HTTPException):
            time.sleep(0.01)


def trickle_upload(port, token, stop):
    """An upload whose body arrives slowly, so that it is in flight at the signal."""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.sendall(f"POST /log HTTP/1.1\r\nHost: x\r\nAuthorization: token={token}\r\n"
                  f"Content-Length: 1000000\r\n\r\n".encode())
        while not stop.is_set():
            s.sendall(b"x" * 100)
            time.sleep(0.05)
        s.close()
    except OSError:
        pass


def test_sigterm_with_requests_in_flight(start_daemon, base_dir):
    d = start_daemon()
    assert d.stop() == 0
    add_user(base_dir, "mia", "pw")
    d = start_daemon()
    r = http_request(d.port, "GET", "/login", headers={"Authorization": basic_auth("mia", "pw", "p")})
    assert r.status == 200, r.body
    token = r.body.split(b'"Token":"')[1].split(b'"')[0].decode()

    stop = threading.Event()
    counts = []
    threads = [threading.Thread(target=hammer, args=(d.port, token, stop, counts))
               for _ in range(8)]
    threads.append(threading.Thread(target=trickle_upload, args=(d.port, token, stop)))
    for t in threads:
        t.start()
    try:
        deadline = time.monotonic() + 20
        while len(counts) < 300 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert len(counts) >= 300, "the daemon answered too few requests"
        d.proc.send_signal(signal.SIGTERM)
        status = d.wait_exit(timeout=60)
    finally:
        stop.set()
        for t in threads:
            t.join()
    log = d.log()
    assert status == 0, log[-4000:]
    assert messages(log)[-1] == "Handler is closed"
