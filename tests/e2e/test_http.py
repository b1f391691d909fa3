"""The main port as a client sees it: path cleaning, the 405 for unknown paths, CORS, the access
log, login and tokens (plain, JWT, admin), and the routes that are refused for want of a
maintenance loop."""

import re
import socket
import time

import pytest
import websocket

from conftest import (access_lines, add_user, admin_token, basic_auth, http_request, make_jwt,
                      messages, query_db, wait_access_lines)

CORS = sorted([
    ("Access-Control-Allow-Origin", "*"),
    ("Access-Control-Allow-Methods", "PUT,GET,POST,HEAD,PATCH,DELETE"),
    ("Access-Control-Allow-Headers",
     "Accept, Content-Type, Content-Length, Content-Range, Content-Disposition, "
     "Content-Description, Accept-Encoding, X-CSRF-Token, Authorization, "
     "Access-Control-Allow-Origin, Access-Control-Allow-Methods"),
])

NOT_IMPLEMENTED = b'{"id": "16", "text": "Not implemented"}\n'
INVALID_TOKEN = b'{"id": "4", "text": "Invalid Token"}\n'

LINE = re.compile(
    r'^HTTP (begin|end): (\S*) (\S*) (\S*) \[(\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4})\] '
    r'"(\S+) (\S*) (HTTP/1\.[01])"(.*)$')


def cors_headers(reply):
    """The CORS headers of a reply (the server writes header keys sorted, as Go does)."""
    return sorted((k, v) for k, v in reply.headers if k.lower().startswith("access-control-"))


@pytest.fixture
def daemon(start_daemon):
    return start_daemon()


@pytest.fixture
def with_user(start_daemon, base_dir):
    """A daemon whose database holds the user mia (password "pw", plain as stored)."""
    d = start_daemon()
    assert d.stop() == 0
    add_user(base_dir, "mia", "pw")
    return start_daemon()


def login(port, user="mia", password="pw", device="phone"):
    r = http_request(port, "GET", "/login",
                     headers={"Authorization": basic_auth(user, password, device)})
    assert r.status == 200, r.body
    m = re.fullmatch(rb'\{"Token":"([0-9a-f]{32})","Userid":(\d+)\}\n', r.body)
    assert m, r.body
    return m.group(1).decode(), int(m.group(2)), r


# --- the router ---------------------------------------------------------------------------------

@pytest.mark.parametrize("target, location", [
    ("//login", "/login"),
    ("/a/../login?x=1", "/login?x=1"),
    ("/./status", "/status"),
    ("/category//2020/", "/category/2020/"),
])
def test_unclean_path_redirects_to_its_cleaned_form(daemon, base_dir, target, location):
    r = http_request(daemon.port, "GET", target)
    assert r.status == 301
    assert r.header("Location") == location
    assert r.body == b""
    # Neither the handler nor the middleware ran.
    assert access_lines(base_dir) == []


@pytest.mark.parametrize("method, target", [
    ("GET", "/no/such/path"),
    ("POST", "/gallery"),
    ("HEAD", "/"),
    ("GET", "/nw/"),
    ("POST", "/nw"),
    ("GET", "/category/2020/"),
    ("GET", "/system/ccheck/"),
])
def test_unknown_route_is_405_with_empty_body(daemon, base_dir, method, target):
    r = http_request(daemon.port, method, target)
    assert r.status == 405
    assert r.body == b""
    assert cors_headers(r) == []
    assert access_lines(base_dir) == []


@pytest.mark.parametrize("target", ["/login", "/api/stats/", "/no/such/path", "/me", "/"])
def test_options_answers_cors_on_any_path(daemon, target):
    r = http_request(daemon.port, "OPTIONS", target)
    assert r.status == 200
    assert r.body == b""
    assert cors_headers(r) == CORS


@pytest.mark.parametrize("method, target, status, body", [
    ("GET", "/receive", 401, INVALID_TOKEN),               # not built yet, refused first
    ("GET", "/api/albums/date/list/", 401, INVALID_TOKEN),  # compatibility API
    ("DELETE", "/send/12", 401, INVALID_TOKEN),
    ("GET", "/me", 401, INVALID_TOKEN),                    # built: the auth failure
    ("GET", "/login", 401, b'{"id": "3", "text": "Invalid Username/Password"}\n'),
])
def test_cors_routes_carry_the_headers_on_errors(daemon, method, target, status, body):
    r = http_request(daemon.port, method, target)
    assert (r.status, r.body) == (status, body)
    assert cors_headers(r) == CORS
    assert r.header("Content-Type") == "text/plain; charset=utf-8"


@pytest.mark.parametrize("method, target, status, body", [
    ("GET", "/status", 200, b"0"),                         # open
    ("GET", "/group", 401, INVALID_TOKEN),                 # refused first
    ("DELETE", "/album/3", 401, INVALID_TOKEN),
    ("GET", "/system", 200, None),                         # the handler decides
])
def test_other_routes_carry_no_cors_headers(daemon, method, target, status, body):
    r = http_request(daemon.port, method, target)
    assert (r.status, body if body is None else r.body) == (status, body)
    assert cors_headers(r) == []


def test_profiling_routes_answer_an_error(daemon):
    for target in ["/debug/pprof/", "/debug/pprof/heap", "/debug/pprof/goroutine"]:
        for method in ["GET", "POST", "OPTIONS"]:
            r = http_request(daemon.port, method, target)
            assert r.status == 404, (method, target)
            assert r.body == b'{"id": "34", "text": "Resource not found"}\n'


# --- the access log -------------------------------------------------------------------------------

def test_access_log_has_one_begin_and_one_end_line_per_request(daemon, base_dir):
    requests = [
        ("GET", "/status?token=secret1&b=2&a=1&a=0", {}, "/status?a=1&a=0&b=2", 200),
        ("OPTIONS", "/login", {}, "", None),
        ("HEAD", "/user/token", {"Authorization": "token=secret2"}, "/user/token", 401),
        ("POST", "/wifi/wpa/home/pass%0Aword?password=p", {}, "/wifi/wpa/home/***", 200),
        ("GET", "/login?username=u&password=secret3&device=d", {}, "/login?device=d&username=u",
         401),
    ]
    for method, target, headers, _, _ in requests:
        http_request(daemon.port, method, target, headers=headers)
    lines = wait_access_lines(base_dir, 2 * len(requests))
    assert len(lines) == 2 * len(requests), lines
    for i, (method, _, _, logged, status) in enumerate(requests):
        begin, end = LINE.match(lines[2 * i]), LINE.match(lines[2 * i + 1])
        assert begin and end, (lines[2 * i], lines[2 * i + 1])
        assert begin.group(1) == "begin" and end.group(1) == "end"
        for m in (begin, end):
            assert m.group(2) == "127.0.0.1"
            assert m.group(6) == method
            assert m.group(7) == logged
            assert m.group(8) == "HTTP/1.1"
        assert begin.group(9) == ""
        if method == "OPTIONS":
            assert lines[2 * i].startswith("HTTP begin: 127.0.0.1   [")
            assert end.group(9) == ""
        else:
            assert re.fullmatch(r" %d \d+ \d+s" % status, end.group(9)), lines[2 * i + 1]
    text = "\n".join(lines)
    for secret in ["secret1", "secret2", "secret3", "pass"]:
        assert secret not in text
    # A token that resolves to nobody: the names of a failed check.
    assert " - - [" in lines[4]


def test_control_characters_cannot_forge_access_log_lines(daemon, base_dir):
    http_request(daemon.port, "GET", "/status?x=1%0D%0AHTTP%20end:%20forged%20200")
    lines = wait_access_lines(base_dir, 2)
    assert len(lines) == 2, lines
    assert "x=1\\x0d\\x0aHTTP end: forged 200" in lines[0]


def test_access_log_time_is_local(daemon, base_dir):
    http_request(daemon.port, "GET", "/status")
    line = wait_access_lines(base_dir, 2)[0]
    # The tests run in Asia/Kolkata.
    assert re.search(r"\[\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d \+0530\]", line), line


# --- login and tokens -------------------------------------------------------------------------------

def test_login_creates_device_and_token_and_replaces_the_token(with_user, base_dir):
    d = with_user
    token, userid, r = login(d.port)
    assert userid == 1
    assert r.header("Content-Type") == "application/json"
    assert cors_headers(r) == CORS
    assert query_db(base_dir, "SELECT user_id, device_name FROM device") == [(1, "phone")]
    assert query_db(base_dir, "SELECT token, user_id, device_id FROM token") == [(token, 1, 1)]
    # The plain stored password was replaced by its hash.
    (stored,), = query_db(base_dir, "SELECT password FROM user WHERE id = 1")
    assert stored != "pw" and stored.startswith("$y$")

    # A second login on the same device replaces the token.
    token2, _, _ = login(d.port)
    assert token2 != token
    assert query_db(base_dir, "SELECT COUNT(*) FROM device") == [(1,)]
    assert query_db(base_dir, "SELECT token FROM token") == [(token2,)]

    old = http_request(d.port, "HEAD", "/user/token", headers={"Authorization": f"token={token}"})
    assert old.status == 401
    assert old.header("Content-Length") == str(len(INVALID_TOKEN))
    assert http_request(d.port, "GET", "/me",
                        headers={"Authorization": f"token={token}"}).body == INVALID_TOKEN
    new = http_request(d.port, "HEAD", "/user/token", headers={"Authorization": f"token={token2}"})
    assert new.status == 200
    assert new.header("Content-Length") == "0"
    # The token also works as a query key.
    assert http_request(d.port, "HEAD", f"/user/token?token={token2}").status == 200


def test_login_by_query_keys_and_failures(with_user):
    d = with_user
    r = http_request(d.port, "GET", "/login?username=mia&password=pw&device=laptop")
    assert r.status == 200 and b'"Userid":1' in r.body
    wrong = b'{"id": "3", "text": "Invalid Username/Password"}\n'
    for creds in [("mia", "nope", "x"), ("nobody", "pw", "x")]:
        r = http_request(d.port, "GET", "/login", headers={"Authorization": basic_auth(*creds)})
        assert (r.status, r.body) == (401, wrong), creds


def test_me_shows_the_record_in_field_order(with_user, base_dir):
    d = with_user
    token, _, _ = login(d.port)
    r = http_request(d.port, "GET", "/me", headers={"Authorization": f"token={token}"})
    assert r.status == 200
    assert cors_headers(r) == CORS
    keys = re.findall(rb'"(\w+)":', r.body)
    assert keys == [b"ID", b"Status", b"Name", b"Password", b"Phone", b"Email", b"NickName",
                    b"HomeDir", b"BackupDir", b"SubDomain", b"LastLogin", b"BotUser",
                    b"Metadatas"]
    assert r.body.startswith(b'{"ID":1,') and b'"Name":"mia"' in r.body
    assert b'"Password":""' in r.body


def test_bearer_jwt_carrying_the_token_authenticates(with_user, base_dir):
    d = with_user
    token, _, _ = login(d.port)
    (key,), = query_db(base_dir, "SELECT value FROM conf WHERE key = 'jwt_key'")
    assert re.fullmatch(r"[A-Za-z]{19}", key)
    now = int(time.time())
    good = make_jwt(key, {"jti": token, "exp": now + 600, "iat": now, "token_type": "access"})
    r = http_request(d.port, "GET", "/me", headers={"Authorization": f"Bearer {good}"})
    assert r.status == 200 and b'"Name":"mia"' in r.body
    cases = [
        make_jwt("A" * 19, {"jti": token, "exp": now + 600}),   # another key
        make_jwt(key, {"jti": token, "exp": now - 600}),        # expired
        make_jwt(key, {"jti": "0" * 32, "exp": now + 600}),     # a token nobody holds
    ]
    for jwt in cases:
        r = http_request(d.port, "GET", "/me", headers={"Authorization": f"Bearer {jwt}"})
        assert (r.status, r.body) == (401, INVALID_TOKEN), jwt
    assert key not in d.log()


def test_admin_token_works_on_its_allow_list_only(with_user, base_dir):
    d = with_user
    admin = admin_token(base_dir)
    auth = {"Authorization": f"token={admin}"}
    # Off the list: the handlers that need a user answer "Invalid admin token".
    refused = b'{"id": "29", "text": "Invalid admin token"}\n'
    for method, target in [("GET", "/me"), ("GET", "/user/conf"), ("PUT", "/system/backup")]:
        r = http_request(d.port, method, target, headers=auth)
        assert (r.status, r.body) == (401, refused), target
    assert http_request(d.port, "HEAD", "/user/token", headers=auth).status == 401
    # On the list the middleware admits it (the handlers there come with later features).
    for method, target in [("GET", "/system"), ("DELETE", "/user/bob"), ("GET", "/user")]:
        http_request(d.port, method, target, headers=auth)
    time.sleep(0.2)
    log = d.log()
    assert "127.0.0.1--: use admin token access /system" in messages(log, "debug")
    assert "127.0.0.1--: use admin token access /user/bob" in messages(log, "debug")
    warnings = messages(log, "warning")
    assert "127.0.0.1----: admin token try to access unauthorized url /me" in warnings
    assert not any("/system" == w.rsplit(" ", 1)[-1] for w in warnings)
    assert admin not in log
    assert admin not in "\n".join(access_lines(base_dir))


def test_user_settings_round_trip(with_user):
    d = with_user
    token, _, _ = login(d.port)
    auth = {"Authorization": f"token={token}"}
    r = http_request(d.port, "POST", "/user/conf", headers=auth, body=b'{"theme":"dark"}')
    assert r.status == 200 and r.body == b""
    r = http_request(d.port, "GET", "/user/conf", headers=auth)
    assert r.status == 200 and r.body.startswith(b'{"theme":"dark"}')
    # An empty document is an empty reply of known length, not a chunked one.
    r = http_request(d.port, "POST", "/user/conf", headers=auth, body=b"")
    assert (r.status, r.body) == (200, b"")
    r = http_request(d.port, "GET", "/user/conf", headers=auth)
    assert (r.status, r.body) == (200, b"")
    assert r.header("Content-Length") == "0"
    assert r.header("Transfer-Encoding") is None


# --- routes that need the maintenance loop --------------------------------------------------------

@pytest.mark.parametrize("method, target", [("PUT", "/system/backup"), ("POST", "/system/ccheck")])
def test_trigger_routes_refuse_at_once_without_a_maintenance_loop(start_daemon, base_dir, method,
                                                                   target):
    # A backup time of two parts: no maintenance loop runs.
    d = start_daemon("--backup-time", "02:00")
    assert d.stop() == 0
    add_user(base_dir, "mia", "pw")
    d = start_daemon("--backup-time", "02:00")
    token, _, _ = login(d.port)
    start = time.monotonic()
    r = http_request(d.port, method, target, headers={"Authorization": f"token={token}"},
                     timeout=5)
    assert time.monotonic() - start < 2
    assert (r.status, r.body) == (503, b'{"id": "26", "text": "Service is in maintenance mode"}\n')
    r = http_request(d.port, method, target)
    assert (r.status, r.body) == (401, INVALID_TOKEN)


# --- the main server --------------------------------------------------------------------------

def test_taken_main_port_closes_the_handler_and_exits_1(start_daemon):
    import socket
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", 0))
        s.listen(1)
        port = s.getsockname()[1]
        d = start_daemon("--port", str(port), ready=False)
        assert d.wait_exit() == 1
    log = d.log()
    fatal = messages(log, "fatal")
    assert len(fatal) == 1 and "address already in use" in fatal[0].lower(), log
    info = messages(log, "info")
    assert any(m.startswith("Start serving at ::%d " % port) for m in info)
    closing = [m for m in info if m.startswith("closing log file ")]
    assert [c.rsplit("/", 1)[-1] for c in closing] == [
        "dirod_access.log", "dirod.log", "dirod_backup.log", "dirod_check.log"]
    assert log.index("closing log file") < log.index("level=fatal")


# --- hostile clients ----------------------------------------------------------------------------

def open_idle(port, count, source="127.0.0.1", first_bytes=b""):
    """`count` connections from `source` that send `first_bytes` and then nothing."""
    conns = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        if first_bytes:
            s.sendall(first_bytes)
        conns.append(s)
    return conns


def closed_by_server(s, timeout):
    s.settimeout(timeout)
    try:
        return s.recv(1) == b""
    except socket.timeout:
        return False
    except OSError:
        return True


def test_idle_and_slow_connections_from_one_address_do_not_keep_others_out(with_user):
    d = with_user
    token, _, _ = login(d.port)
    # More silent and trickling connections from 127.0.0.1 than the daemon has room for: the
    # address gets its 64, the rest are closed at once.
    flood = open_idle(d.port, 800) + open_idle(d.port, 400, first_bytes=b"GET /me HTTP/1.1\r\nX")
    try:
        refused = sum(closed_by_server(s, 0.05) for s in flood)
        assert refused >= len(flood) - 64
        # Another client answers at once, again and again.
        for _ in range(20):
            started = time.monotonic()
            conn = socket.create_connection(("127.0.0.1", d.port), source_address=("127.0.0.2", 0))
            conn.sendall(f"GET /me HTTP/1.1\r\nHost: t\r\nAuthorization: token={token}\r\n"
                         "Connection: close\r\n\r\n".encode())
            conn.settimeout(5)
            reply = b""
            while chunk := conn.recv(65536):
                reply += chunk
            conn.close()
            assert reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply[:200]
            assert b'"Name":"mia"' in reply or b"mia" in reply
            assert time.monotonic() - started < 1
    finally:
        for s in flood:
            s.close()


def ping_socket(port, token, interval="10s"):
    return websocket.create_connection(f"ws://127.0.0.1:{port}/user/ping/{interval}",
                                       header=[f"Authorization: token={token}"])


def test_keepalive_keeps_16_per_device_and_replies_without_server_header(with_user):
    d = with_user
    token, _, _ = login(d.port)
    other, _, _ = login(d.port, device="laptop")
    first = ping_socket(d.port, token)
    assert first.getheaders().get("server") is None
    assert first.getheaders().get("access-control-allow-origin") == "*"
    rest = [ping_socket(d.port, token) for _ in range(15)]
    laptop = ping_socket(d.port, other)
    try:
        # Sixteen of one device are open; the seventeenth closes the oldest, only that one.
        first.settimeout(0.3)
        with pytest.raises(websocket.WebSocketTimeoutException):
            first.recv_data_frame(True)
        newest = ping_socket(d.port, token)
        first.settimeout(5)
        with pytest.raises((websocket.WebSocketConnectionClosedException, ConnectionError, OSError)):
            first.recv_data_frame(True)
        assert d.wait_for("has too many keep-alive connections: the oldest closes")
        for ws in rest + [newest, laptop]:
            ws.ping("p")
            ws.settimeout(5)
            opcode, _ = ws.recv_data_frame(True)
            assert opcode == websocket.ABNF.OPCODE_PONG
    finally:
        for ws in [first, newest, laptop] + rest:
            ws.close()
