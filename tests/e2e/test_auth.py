"""Authentication as a client sees it: passwords whose every byte counts (also after an
upgrade from bcrypt), tokens that work at once after a login and stop at once after a password
change, a deletion or their expiry, and the order in which routes look at the token."""

import datetime
import json
import sqlite3
import time
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt  # libxcrypt's crypt(3), to make the bcrypt values older versions stored

import pytest

from conftest import add_user, admin_token, basic_auth, http_request, query_db

INVALID_TOKEN = b'{"id": "4", "text": "Invalid Token"}\n'
INVALID_PASSWD = b'{"id": "3", "text": "Invalid Username/Password"}\n'

# Two texts of 200 bytes that agree in their first 72, as the web page's hex-written key
# derivations do (bcrypt would see no difference between them).
PREFIX = "a1" * 36
RIGHT = PREFIX + "r" * 128
WRONG = PREFIX + "w" * 128


def auth(token):
    return {"Authorization": f"token={token}"}


def login(port, user, password, device="phone"):
    return http_request(port, "GET", "/login",
                        headers={"Authorization": basic_auth(user, password, device)})


def token_of(r):
    assert r.status == 200, r.body
    return json.loads(r.body)["Token"]


def token_works(port, token):
    return http_request(port, "HEAD", "/user/token", headers=auth(token)).status == 200


def post_user(port, user, token=None):
    return http_request(port, "POST", "/user", headers=auth(token) if token else {},
                        body=json.dumps(user).encode())


@pytest.fixture
def daemon(start_daemon, mount_dir):
    (mount_dir / "disk1").mkdir()
    return start_daemon()


def stored_password(base_dir, name):
    return query_db(base_dir, "SELECT password FROM user WHERE user_name = ?", (name,))[0][0]


def test_long_passwords_count_whole_before_and_after_an_upgrade_from_bcrypt(
        start_daemon, daemon, base_dir):
    d = daemon
    # Made now: stored with yescrypt, which reads all 200 bytes.
    assert post_user(d.port, {"Name": "mia", "Password": RIGHT, "HomeDir": "disk1"}).status == 200
    assert stored_password(base_dir, "mia").startswith("$y$")
    assert (login(d.port, "mia", WRONG).status, login(d.port, "mia", WRONG).body) == (
        401, INVALID_PASSWD)
    assert login(d.port, "mia", RIGHT).status == 200
    assert d.stop() == 0

    # Values older versions stored with bcrypt: one of the 72-byte prefix the long texts share,
    # one made from the long text itself (bcrypt kept only its first 72 bytes).
    add_user(base_dir, "ben", crypt.crypt(PREFIX, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=16)))
    add_user(base_dir, "cara", crypt.crypt(RIGHT, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=16)))
    assert stored_password(base_dir, "ben").startswith("$2b$")
    d = start_daemon()
    # Before the upgrade: no text longer than 72 bytes passes a bcrypt value, not even the one it
    # was made from, so the two long texts can no longer be told apart by their prefix.
    for name in ("ben", "cara"):
        for text in (RIGHT, WRONG, PREFIX + "x"):
            r = login(d.port, name, text)
            assert (r.status, r.body) == (401, INVALID_PASSWD), (name, len(text))
    assert stored_password(base_dir, "cara").startswith("$2b$")
    # The 72-byte text logs in and is upgraded to yescrypt at that login.
    assert login(d.port, "ben", PREFIX).status == 200
    assert stored_password(base_dir, "ben").startswith("$y$")
    ben = token_of(login(d.port, "ben", PREFIX))
    assert login(d.port, "ben", PREFIX + "x").status == 401
    # After the upgrade a long password is set, and again only the right text logs in.
    r = http_request(d.port, "PUT", "/user", headers=auth(ben),
                     body=json.dumps({"Name": "ben", "Password": RIGHT}).encode())
    assert r.status == 200, r.body
    assert login(d.port, "ben", WRONG).status == 401
    assert login(d.port, "ben", RIGHT).status == 200
    assert d.stop() == 0


def db_time(dt):
    """The database time text of an aware datetime ("2006-01-02 15:04:05.999999999-07:00")."""
    return dt.isoformat(sep=" ")


# (why, what ends the token, whether it needs a restart of the daemon)
def end_by_password_change(d, base_dir, token, start_daemon):
    r = http_request(d.port, "PUT", "/user", headers=auth(token),
                     body=json.dumps({"Name": "mia", "Password": "new"}).encode())
    assert r.status == 200, r.body
    return d


def end_by_deletion(d, base_dir, token, start_daemon):
    r = http_request(d.port, "DELETE", "/user/mia", headers=auth(admin_token(base_dir)))
    assert r.status == 200, r.body
    return d


def end_by_expiry(d, base_dir, token, start_daemon):
    # The daemon reads expiry times at start: the row is given one a few seconds ahead, and the
    # token must stop once that has passed, without any write.
    assert d.stop() == 0
    expires = datetime.datetime.now().astimezone() + datetime.timedelta(seconds=3)
    with sqlite3.connect(base_dir / "var" / "assets.db") as db:
        db.execute("UPDATE token SET expire_time = ?", (db_time(expires),))
    d = start_daemon()
    assert token_works(d.port, token)
    while datetime.datetime.now().astimezone() < expires + datetime.timedelta(milliseconds=200):
        time.sleep(0.1)
    return d


@pytest.mark.parametrize("end", [end_by_password_change, end_by_deletion, end_by_expiry],
                         ids=["password change", "user deletion", "expiry"])
def test_token_works_at_once_and_stops_at_once(start_daemon, daemon, base_dir, end):
    d = daemon
    assert post_user(d.port, {"Name": "mia", "Password": "pw", "HomeDir": "disk1"}).status == 200
    token = token_of(login(d.port, "mia", "pw"))
    # At once after the login, with no request in between.
    assert token_works(d.port, token)
    # A second login on the same device replaces it at once.
    newer = token_of(login(d.port, "mia", "pw"))
    assert not token_works(d.port, token)
    assert token_works(d.port, newer)
    d = end(d, base_dir, newer, start_daemon)
    r = http_request(d.port, "HEAD", "/user/token", headers=auth(newer))
    assert r.status == 401
    r = http_request(d.port, "GET", "/me", headers=auth(newer))
    assert (r.status, r.body) == (401, INVALID_TOKEN)


def test_routes_that_parse_first_answer_that_first(daemon, base_dir):
    """Without any token: where the route's Part puts another check before the token, that
    check answers; where the token comes first, the token's failure answers."""
    d = daemon
    assert post_user(d.port, {"Name": "mia", "Password": "pw", "HomeDir": "disk1"}).status == 200
    bad = "0" * 39
    good = "0" * 40
    cases = [
        # (method, target, headers, body, status, reply or None)
        ("POST", "/asset?ext=jpg", {}, b"x", 400, b'{"id": "1", "text": "Bad Request"}\n'),
        ("POST", f"/asset/{bad}?ext=jpg", {}, b"x", 400, b'{"id": "1", "text": "Bad Request"}\n'),
        ("PATCH", f"/asset/{good}?ext=jpg", {"If-Match": "size=3"}, b"x", 400,
         b'{"id": "1", "text": "Bad Request"}\n'),
        ("PUT", "/user", {}, json.dumps({"Phone": "1"}).encode(), 400,
         b'{"id": "28", "text": "Empty user"}\n'),
        ("PUT", "/user", {}, json.dumps({"Name": "mia"}).encode(), 400,
         b'{"id": "1", "text": "Bad Request"}\n'),
        ("PUT", "/user", {}, json.dumps({"Name": "mia", "Phone": "1"}).encode(), 401,
         INVALID_TOKEN),
        ("POST", "/user", {}, b"[1", 500, None),                      # the decoder's failure
        ("POST", "/user", {}, json.dumps({"Name": "9x"}).encode(), 500, None),  # the name rule
        ("POST", "/user", {}, json.dumps({"Name": "eve"}).encode(), 401, INVALID_TOKEN),
        ("DELETE", "/group/x/1", {}, None, 500,                       # the path values first
         b'{"id": "0", "text": "strconv.Atoi: parsing \\"x\\": invalid syntax"}\n'),
        # Refused first, before a value that does not parse is looked at.
        ("GET", "/category/abc", {}, None, 401, INVALID_TOKEN),
        ("PUT", f"/asset/{bad}/2020/1/1", {}, None, 401, INVALID_TOKEN),
        ("POST", "/log/abc", {}, None, 401, INVALID_TOKEN),
        ("HEAD", f"/asset/{bad}", {}, None, 401, b""),
        ("GET", "/user/space", {}, None, 401, INVALID_TOKEN),
    ]
    for method, target, headers, body, status, reply in cases:
        r = http_request(d.port, method, target, headers=headers, body=body)
        assert r.status == status, (method, target, r.body)
        if reply is not None:
            assert r.body == reply, (method, target)
    assert query_db(base_dir, "SELECT COUNT(*) FROM user") == [(1,)]


def test_a_user_token_created_by_the_admin_token_works_at_once(daemon, base_dir):
    d = daemon
    assert post_user(d.port, {"Name": "mia", "Password": "pw", "HomeDir": "disk1"}).status == 200
    r = post_user(d.port, {"Name": "ben", "Password": "pw2", "HomeDir": "disk1"},
                  admin_token(base_dir))
    assert r.status == 200, r.body
    assert token_works(d.port, token_of(login(d.port, "ben", "pw2")))
    # The admin token is no user's token.
    assert http_request(d.port, "HEAD", "/user/token",
                        headers=auth(admin_token(base_dir))).status == 401
