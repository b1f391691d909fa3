"""User administration as a client sees it: creating the first and further accounts (folders,
disk marker, documents, permission by token or network), bot users and cast receivers, the
user list, password changes, deletion with every row, the space of the home disk, and the
keep-alive websocket."""

import json
import os
import re
import socket
import sqlite3
import subprocess
import sys
import time
from pathlib import Path

import pytest
import websocket

from conftest import admin_token, basic_auth, http_request, messages, query_db

INVALID_TOKEN = b'{"id": "4", "text": "Invalid Token"}\n'
DUPLICATE = b'{"id": "2", "text": "Requested resource Exist"}\n'
DIFFERENT = b'{"id": "7", "text": "Different username and owner name"}\n'
NOT_EXIST_USER = b'{"id": "9", "text": "User is not exist"}\n'


def post_user(port, user, token=None):
    headers = {"Authorization": f"token={token}"} if token else {}
    return http_request(port, "POST", "/user", headers=headers, body=json.dumps(user).encode())


def auth(token):
    return {"Authorization": f"token={token}"}


def login(port, user, password="pw", device="phone"):
    r = http_request(port, "GET", "/login",
                     headers={"Authorization": basic_auth(user, password, device)})
    assert r.status == 200, r.body
    body = json.loads(r.body)
    return body["Token"], body["Userid"]


def tree(root):
    """Every path below `root`, relative, sorted."""
    root = Path(root)
    return sorted(str(p.relative_to(root)) for p in root.rglob("*"))


@pytest.fixture
def setup(start_daemon, base_dir, mount_dir):
    """A daemon with the disk folder mount/disk1 and one welcome document in BASE/doc."""
    (mount_dir / "disk1").mkdir()
    (base_dir / "doc").mkdir(parents=True)
    (base_dir / "doc" / "welcome.txt").write_text("hello\n")
    return start_daemon()


@pytest.fixture
def first_user(setup, mount_dir):
    """The daemon with its first account mia (password "pw") on disk1, and mia's token."""
    r = post_user(setup.port, {"Name": "mia", "Password": "pw", "HomeDir": "disk1"})
    assert r.status == 200, r.body
    token, _ = login(setup.port, "mia")
    return setup, token


# --- creation -----------------------------------------------------------------------------------

def test_first_account_without_token_gets_folders_marker_and_documents(setup, base_dir,
                                                                       mount_dir):
    r = post_user(setup.port, {"Name": "  mia \t", "Password": "pw", "HomeDir": "disk1",
                               "Email": "m@x", "ID": 77, "Status": 2})
    assert (r.status, r.body) == (200, b"")
    assert r.header("Content-Length") == "0"
    home = mount_dir / "disk1" / "mia"
    # The trash, the share folder and the partial uploads are made when first needed.
    assert tree(home) == [".zuvi", ".zuvi/disk_uuid", "Documents", "Documents/welcome.txt",
                          "Photos", "Photos/master", "Photos/preview"]
    assert (home / ".zuvi" / "disk_uuid").read_text() == "LocalFS:"
    assert (home / "Documents" / "welcome.txt").read_text() == "hello\n"
    assert oct(os.stat(home / "Photos" / "master").st_mode & 0o777) == oct(0o750)
    rows = query_db(base_dir, "SELECT id, user_name, home_dir, admin, status, email FROM user")
    assert rows == [(1, "mia", str(home), 1, 0, "m@x")]
    # The name was trimmed before anything was made.
    assert not list((mount_dir / "disk1").glob("*mia *"))


def test_refused_requests_leave_nothing_behind(first_user, base_dir, mount_dir, tmp_path):
    d, token = first_user
    before = tree(mount_dir)
    elsewhere = tmp_path / "elsewhere"
    cases = [
        ("duplicate name", {"Name": "mia", "Password": "x", "HomeDir": "disk2"}, token,
         400, DUPLICATE),
        ("bad name", {"Name": "9lives", "HomeDir": "disk1"}, token, 500,
         b'{"id": "0", "text": "Invalid name (9lives): must start with alphabet, and following'
         b' by alpha-number or - or _."}\n'),
        ("outside the mount folder", {"Name": "eve", "HomeDir": str(elsewhere)}, token, 400,
         f'{{"id": "1", "text": "[home dir {elsewhere} is outside the mount directory]: Bad '
         f'Request"}}\n'.encode()),
        ("backup with ..", {"Name": "eve", "HomeDir": "disk1", "BackupDir": "/x/../y"}, token,
         400, b'{"id": "1", "text": "[backup dir /x/../y holds a \\"..\\" element]: Bad '
         b'Request"}\n'),
        ("inside another user's folders",
         {"Name": "eve", "HomeDir": str(mount_dir / "disk1" / "mia" / "Photos" / "master")},
         token, 400, f'{{"id": "1", "text": "[home dir {mount_dir}/disk1/mia/Photos/master/eve '
         f'overlaps another user\'s folder]: Bad Request"}}\n'.encode()),
        ("backup in another user's home",
         {"Name": "eve", "HomeDir": "disk1", "BackupDir": str(mount_dir / "disk1" / "mia")},
         token, 400, f'{{"id": "1", "text": "[backup dir {mount_dir}/disk1/mia/eve overlaps '
         f'another user\'s folder]: Bad Request"}}\n'.encode()),
        ("inside the base directory, also for the admin token",
         {"Name": "eve", "HomeDir": str(base_dir)}, admin_token(base_dir), 400,
         f'{{"id": "1", "text": "[home dir {base_dir}/eve overlaps the base directory]: Bad '
         f'Request"}}\n'.encode()),
    ]
    for why, body, tok, status, reply in cases:
        r = post_user(d.port, body, tok)
        assert (r.status, r.body) == (status, reply), why
    assert tree(mount_dir) == before
    assert not elsewhere.exists()
    names = [n for (n,) in query_db(base_dir, "SELECT user_name FROM user ORDER BY id")]
    assert names[0] == "mia" and "9lives" not in names


def ipv6_loopback_available():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def test_loopback_caller_without_token_is_refused(first_user, base_dir, mount_dir):
    """Loopback is no LAN address: once an ordinary user exists, a local process without a
    token makes no account, over IPv4 or IPv6; with a token it does."""
    d, token = first_user
    r = post_user(d.port, {"Name": "noah", "Password": "pw", "HomeDir": "disk1"})
    assert (r.status, r.body) == (401, INVALID_TOKEN)
    if ipv6_loopback_available():
        r = http_request(d.port, "POST", "/user", host="::1",
                         body=json.dumps({"Name": "noah", "HomeDir": "disk1"}).encode())
        assert (r.status, r.body) == (401, INVALID_TOKEN)
    assert not (mount_dir / "disk1" / "noah").exists()
    assert query_db(base_dir, "SELECT COUNT(*) FROM user WHERE user_name = 'noah'") == [(0,)]
    r = post_user(d.port, {"Name": "noah", "Password": "pw", "HomeDir": "disk1"}, token)
    assert (r.status, r.body) == (200, b"")
    assert query_db(base_dir, "SELECT admin FROM user WHERE user_name = 'noah'") == [(1,)]
    assert (mount_dir / "disk1" / "noah" / ".zuvi" / "disk_uuid").exists()


def test_admin_token_may_name_any_folder(first_user, base_dir, tmp_path):
    d, _ = first_user
    other = tmp_path / "other"
    r = post_user(d.port, {"Name": "olga", "HomeDir": str(other)}, admin_token(base_dir))
    # The folder is outside the mount folder; it has no Photos yet, so it is made first.
    assert (r.status, r.body) == (200, b""), r.body
    assert (other / "olga" / "Photos" / "master").is_dir()
    assert query_db(base_dir, "SELECT home_dir, admin FROM user WHERE user_name = 'olga'") == [
        (str(other / "olga"), 1)]


@pytest.fixture
def listener():
    """A fake cast receiver on loopback (tests/fakes/fake_chromecast.py)."""
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fakes"))
    from fake_chromecast import FakeChromecast
    f = FakeChromecast()
    yield f.port
    f.stop()


def test_bot_users_and_cast_receivers(first_user, base_dir, listener):
    d, token = first_user
    ok = [
        ({"Name": "bot1", "Password": "b", "BotUser": True}, 2),
        ({"Name": "tv1", "Password": "t", "BotUser": True,
          "Metadatas": {"DeviceIP": "127.0.0.1", "DevicePort": str(listener)}}, 6),
        ({"Name": "bot2", "BotUser": True, "Metadatas": {"DeviceIP": "", "DevicePort": "0"}}, 2),
    ]
    for body, flag in ok:
        r = post_user(d.port, body, token)
        assert (r.status, r.body) == (200, b""), body
        assert query_db(base_dir, "SELECT admin, home_dir FROM user WHERE user_name = ?",
                        (body["Name"],)) == [(flag, str(base_dir / "home" / body["Name"]))]
        assert tree(base_dir / "home" / body["Name"]) == [
            "Photos", "Photos/master", "Photos/preview", "Photos/share"]
    # The receiver was logged in on the device "dirod".
    assert query_db(base_dir, "SELECT d.device_name FROM token t JOIN device d ON d.id = "
                    "t.device_id JOIN user u ON u.id = t.user_id WHERE u.user_name = 'tv1'") == [
        ("dirod",)]

    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    closed_port = closed.getsockname()[1]
    closed.close()
    refused = [
        ({"DeviceIP": "127.0.0.1"}, b'{"id": "0", "text": "chrome cast port not exist"}\n'),
        ({"DeviceIP": 5, "DevicePort": "1"},
         b'{"id": "0", "text": "chrome cast IP is not string"}\n'),
        ({"DeviceIP": "127.0.0.1", "DevicePort": 8009},
         b'{"id": "0", "text": "chrome cast port 8009 is not int, false"}\n'),
        ({"DeviceIP": "127.0.0.1", "DevicePort": "0"},
         b'{"id": "0", "text": "chromecast should have both IP (127.0.0.1) and port (0)"}\n'),
        ({"DeviceIP": "203.0.113.9", "DevicePort": "8009"},
         b'{"id": "0", "text": "chrome cast IP 203.0.113.9 is not on the local network"}\n'),
        ({"DeviceIP": "127.0.0.1", "DevicePort": str(closed_port)},
         f'{{"id": "0", "text": "unable to connect to chromecast at \'127.0.0.1:{closed_port}\': '
         f'dial tcp 127.0.0.1:{closed_port}: connect: connection refused"}}\n'.encode()),
    ]
    for md, reply in refused:
        r = post_user(d.port, {"Name": "tv9", "BotUser": True, "Metadatas": md}, token)
        assert (r.status, r.body) == (500, reply), md
    assert query_db(base_dir, "SELECT COUNT(*) FROM user WHERE user_name = 'tv9'") == [(0,)]
    assert not (base_dir / "home" / "tv9").exists()


def test_bot_token_creates_nothing_and_bot_users_do_not_count(setup, base_dir, mount_dir):
    d = setup
    # While only bot users exist, anyone may still create accounts (with their flag word).
    r = post_user(d.port, {"Name": "bot1", "Password": "b", "BotUser": True})
    assert r.status == 200, r.body
    r = post_user(d.port, {"Name": "mia", "Password": "pw", "HomeDir": "disk1"})
    assert r.status == 200, r.body
    assert query_db(base_dir, "SELECT user_name, admin FROM user ORDER BY id") == [
        ("bot1", 2), ("mia", 1)]


# --- the network rule, from a network namespace of the test's own -------------------------------

NS_SETUP = ("ip link set lo up && ip addr add 10.77.0.1/24 dev lo && "
            "ip route add local 203.0.113.0/24 dev lo && exec \"$0\" \"$@\"")

NS_CLIENT = r"""
import http.client, json, socket, sys
src, dst, port, body, token = sys.argv[1:6]
s = socket.create_connection((dst, int(port)), timeout=20, source_address=(src, 0))
conn = http.client.HTTPConnection(dst, int(port), timeout=20)
conn.sock = s
headers = {"Content-Length": str(len(body))}
if token:
    headers["Authorization"] = "token=" + token
conn.request("POST", "/user", body=body.encode(), headers=headers)
r = conn.getresponse()
print(json.dumps({"status": r.status, "body": r.read().decode()}))
"""


def unshare_available():
    return subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode == 0


@pytest.mark.skipif(not unshare_available(), reason="needs network namespaces")
def test_network_rule(start_daemon, dirod_bin, base_dir, mount_dir, tmp_path):
    """The daemon runs in a namespace whose one LAN address is 10.77.0.1 and whose lo also
    answers for 203.0.113.0/24 (a route only, not an interface address): callers from
    203.0.113.5 and 127.0.0.1 (loopback is no LAN address) are outside, callers from 10.77.0.9
    are inside."""
    (mount_dir / "disk1").mkdir()
    wrapper = tmp_path / "in-netns.sh"
    wrapper.write_text(f"#!/bin/sh\nexec unshare -n sh -c '{NS_SETUP}' {dirod_bin} \"$@\"\n")
    wrapper.chmod(0o755)
    d = start_daemon(binary=str(wrapper))

    def post(src, body, token=""):
        dst = "127.0.0.1" if src.startswith("127.") else "10.77.0.1"
        out = subprocess.run(
            ["nsenter", "-t", str(d.proc.pid), "-n", sys.executable, "-c", NS_CLIENT, src, dst,
             str(d.port), json.dumps(body), token],
            capture_output=True, text=True, timeout=30)
        assert out.returncode == 0, out.stderr
        r = json.loads(out.stdout)
        return r["status"], r["body"].encode()

    # The first account: from anywhere.
    assert post("203.0.113.5", {"Name": "mia", "Password": "pw", "HomeDir": "disk1"}) == (200, b"")
    # From outside without a token: refused before any folder is made.
    assert post("203.0.113.5", {"Name": "eve", "HomeDir": "disk1"}) == (401, INVALID_TOKEN)
    assert not (mount_dir / "disk1" / "eve").exists()
    # From the daemon's /16: made, with the flag word 0. From the host itself: refused.
    assert post("10.77.0.9", {"Name": "lan", "HomeDir": "disk1"}) == (200, b"")
    assert post("127.0.0.1", {"Name": "local", "HomeDir": "disk1"}) == (401, INVALID_TOKEN)
    assert not (mount_dir / "disk1" / "local").exists()
    assert query_db(base_dir, "SELECT user_name, admin FROM user ORDER BY id") == [
        ("mia", 1), ("lan", 0)]
    assert d.stop() == 0


# --- listing, changing, deleting -----------------------------------------------------------------

def test_list_users(first_user, base_dir, listener):
    d, token = first_user
    for body in ({"Name": "bot1", "Password": "b", "BotUser": True},
                 {"Name": "tv1", "BotUser": True,
                  "Metadatas": {"DeviceIP": "127.0.0.1", "DevicePort": str(listener)}}):
        assert post_user(d.port, body, token).status == 200
    # The bot user holds a keep-alive connection from its device "phone".
    bot_token, _ = login(d.port, "bot1", "b", "phone")
    ws = websocket.create_connection(f"ws://127.0.0.1:{d.port}/user/ping/10s?port=8123",
                                     header=[f"Authorization: token={bot_token}"])
    try:
        for tok in (token, admin_token(base_dir)):
            r = http_request(d.port, "GET", "/user", headers=auth(tok))
            assert r.status == 200, r.body
            users = json.loads(r.body)["Users"]
            assert [u["Name"] for u in users] == ["bot1", "mia", "tv1"]
            by = {u["Name"]: u for u in users}
            assert list(by["mia"]) == ["ID", "Status", "Name", "Password", "Phone", "Email",
                                       "NickName", "HomeDir", "BackupDir", "SubDomain",
                                       "LastLogin", "BotUser", "Metadatas"]
            assert by["mia"]["Password"] == "" and by["mia"]["BotUser"] is False
            ka = by["bot1"]["Keepalive"]
            assert list(ka) == ["phone"]
            assert ka["phone"]["IP"] == "127.0.0.1" and ka["phone"]["Port"] == 8123
            assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", ka["phone"]["LastSeen"])
            # Written in UTC although the daemon runs in Asia/Kolkata.
            seen = time.strptime(ka["phone"]["LastSeen"], "%Y-%m-%dT%H:%M:%SZ")
            assert abs(time.mktime(seen) - time.mktime(time.gmtime())) < 120
            # A receiver that no discovery pass has reported yet is listed as it is.
            assert by["tv1"]["BotUser"] is True and "Keepalive" not in by["tv1"]
    finally:
        ws.close()
    r = http_request(d.port, "GET", "/user")
    assert (r.status, r.body) == (401, INVALID_TOKEN)


def test_hostile_bodies_are_refused_and_the_daemon_stays_up(first_user):
    """Bodies nested far too deep or far too large get the decoder's failure, with or without
    a token, and the daemon answers the next request as before."""
    d, token = first_user
    deep = b"[" * 300_000
    cases = [
        ("PUT", "/user", {}, b'{"Name": "mia", "Metadatas": ' + deep,
         b'{"id": "0", "text": "invalid character \'[\' exceeded max depth"}\n'),
        ("POST", "/user", auth(token), b'{"Name": "x", "Metadatas": ' + b"{" * 200_000,
         b'{"id": "0", "text": "invalid character \'{\' exceeded max depth"}\n'),
        ("PUT", "/user", {}, b'{"Name": "' + b"a" * (33 << 20) + b'"}',
         b'{"id": "0", "text": "http: request body too large"}\n'),
    ]
    for method, path, headers, body, reply in cases:
        r = http_request(d.port, method, path, headers=headers, body=body)
        assert (r.status, r.body) == (500, reply), (method, path)
        assert d.proc.poll() is None
    assert http_request(d.port, "HEAD", "/user/token", headers=auth(token)).status == 200


def test_password_change_drops_every_token(first_user, base_dir):
    d, token = first_user
    token2, _ = login(d.port, "mia", device="laptop")
    r = http_request(d.port, "PUT", "/user", headers=auth(token),
                     body=b'{"name": "mia", "Password": "new", "NickName": "M"}')
    assert (r.status, r.body) == (200, b"")
    for t in (token, token2):
        assert http_request(d.port, "HEAD", "/user/token", headers=auth(t)).status == 401
    assert query_db(base_dir, "SELECT COUNT(*) FROM token") == [(0,)]
    new_token, _ = login(d.port, "mia", "new")
    assert query_db(base_dir, "SELECT nick_name FROM user WHERE user_name = 'mia'") == [("M",)]

    cases = [
        ("no name, checked before the token", b'{"Phone": "1"}', None, 400,
         b'{"id": "28", "text": "Empty user"}\n'),
        ("nothing to change", b'{"Name": "mia", "Metadatas": {"a": 1}}', new_token, 400,
         b'{"id": "1", "text": "Bad Request"}\n'),
        ("no token", b'{"Name": "mia", "Phone": "1"}', None, 401, INVALID_TOKEN),
        ("another user", b'{"Name": "ben", "Phone": "1"}', new_token, 400, DIFFERENT),
        ("admin, unknown name", b'{"Name": "ghost", "Phone": "1"}', admin_token(base_dir), 404,
         NOT_EXIST_USER),
        ("admin, known name", b'{"Name": "mia", "Phone": "555"}', admin_token(base_dir), 200,
         b""),
        ("not JSON", b'{"Name": ', new_token, 500, None),
    ]
    for why, body, tok, status, reply in cases:
        r = http_request(d.port, "PUT", "/user", headers=auth(tok) if tok else {}, body=body)
        assert r.status == status, (why, r.body)
        if reply is not None:
            assert r.body == reply, why
    assert query_db(base_dir, "SELECT phone FROM user WHERE user_name = 'mia'") == [("555",)]
    # The admin's change kept mia's password: her token still works.
    assert http_request(d.port, "HEAD", "/user/token", headers=auth(new_token)).status == 200


def seed_rows(base_dir, uid, asset_id):
    """One row of user `uid` (and of its asset `asset_id`) in every table that links to a
    user or an asset."""
    now = "2026-01-01 00:00:00+00:00"
    with sqlite3.connect(Path(base_dir) / "var" / "assets.db", timeout=10) as db:
        db.execute("INSERT INTO asset (id, user_id, year, month, day, ext_id, hash, device_id,"
                   " create_time, upload_time) VALUES (?, ?, 2020, 1, 1, 1, ?, 1, ?, ?)",
                   (asset_id, uid, f"{asset_id:040d}", now, now))
        db.execute("INSERT INTO album (id, user_id, title, description, author, create_time,"
                   " last_modified_time) VALUES (?, ?, 't', '', '', ?, ?)",
                   (asset_id, uid, now, now))
        db.execute("INSERT INTO asset_album (asset_id, album_id, create_time) VALUES (?, ?, ?)",
                   (asset_id, asset_id, now))
        db.execute("INSERT INTO asset_album_geo (asset_id, album_id, create_time) VALUES (?, 1,"
                   " ?)", (asset_id, now))
        db.execute("INSERT INTO metadata (category, source_device, asset_id, name, value, model,"
                   " version, create_time, last_modified_time) VALUES (0, 0, ?, 'n', 'v', 'm',"
                   " 1, ?, ?)", (asset_id, now, now))
        for t in ("geo", "scene", "face", "recface", "text", "human", "similarity", "tag",
                  "encrypt"):
            db.execute(f"INSERT INTO metadata_{t} (source_device, asset_id, name, value, model,"
                       " version, create_time, last_modified_time) VALUES (0, ?, 'n', 'v', 'm',"
                       " 1, ?, ?)", (asset_id, now, now))
        db.execute("INSERT INTO asset_album_label (asset_id, label_id, confidence) VALUES (?, 3,"
                   " 1)", (asset_id,))
        db.execute("INSERT INTO asset_album_camera_make (make_id, asset_id) VALUES (1, ?)",
                   (asset_id,))
        db.execute("INSERT INTO groups (group_name, owner_id, create_time, last_modified_time)"
                   " VALUES ('g', ?, ?, ?)", (uid, now, now))
        db.execute("INSERT INTO member (group_id, user_id, create_time) VALUES (99, ?, ?)",
                   (uid, now))
        for a, b in ((uid, 1000), (1000, uid)):
            db.execute("INSERT INTO share (share_type, sender_id, receiver_id, asset_id,"
                       " read_flag, create_time, expire_time, last_modified_time) VALUES (0, ?,"
                       " ?, 1, 0, ?, ?, ?)", (a, b, now, now, now))
        db.execute("INSERT INTO assets_hide (share_id, receiver_id, group_id, create_time)"
                   " VALUES (?, ?, 0, ?)", (asset_id, uid, now))
        db.execute("INSERT INTO conf (key, value) VALUES (?, '{}')", (f"user-{uid}-1",))


def rows_of(base_dir, uid, asset_id):
    """(table, column, count) of every row left that names the user or its asset."""
    left = []
    with sqlite3.connect(Path(base_dir) / "var" / "assets.db") as db:
        tables = [n for (n,) in db.execute("SELECT name FROM sqlite_master WHERE type='table'")]
        for t in tables:
            cols = [c[1] for c in db.execute(f"PRAGMA table_info({t})")]
            for col, value in (("user_id", uid), ("owner_id", uid), ("sender_id", uid),
                               ("receiver_id", uid), ("asset_id", asset_id)):
                if col in cols:
                    (n,) = db.execute(f"SELECT COUNT(*) FROM {t} WHERE {col} = ?",
                                      (value,)).fetchone()
                    if n:
                        left.append((t, col, n))
        (n,) = db.execute("SELECT COUNT(*) FROM user WHERE id = ?", (uid,)).fetchone()
        if n:
            left.append(("user", "id", n))
        (n,) = db.execute("SELECT COUNT(*) FROM conf WHERE key LIKE ?",
                          (f"user-{uid}-%",)).fetchone()
        if n:
            left.append(("conf", "key", n))
        (n,) = db.execute("SELECT COUNT(*) FROM album WHERE id = ?", (asset_id,)).fetchone()
        if n:
            left.append(("album", "id", n))
    return left


def test_delete_user_leaves_no_row(first_user, base_dir):
    d, token = first_user
    assert post_user(d.port, {"Name": "ben", "Password": "pw", "HomeDir": "disk1"},
                     token).status == 200
    ben_token, ben = login(d.port, "ben")
    seed_rows(base_dir, 1, 11)
    seed_rows(base_dir, ben, 12)
    assert rows_of(base_dir, 1, 11)

    cases = [
        ("no token", "/user/mia", None, 401, INVALID_TOKEN),
        ("another user", "/user/mia", ben_token, 400, DIFFERENT),
        ("unknown, admin", "/user/ghost", admin_token(base_dir), 404, NOT_EXIST_USER),
    ]
    for why, target, tok, status, reply in cases:
        r = http_request(d.port, "DELETE", target, headers=auth(tok) if tok else {})
        assert (r.status, r.body) == (status, reply), why

    r = http_request(d.port, "DELETE", "/user/mia", headers=auth(token))
    assert (r.status, r.body) == (200, b"")
    assert rows_of(base_dir, 1, 11) == []
    # ben's rows are all still there.
    assert len(rows_of(base_dir, ben, 12)) >= 20
    # The folders stay.
    assert http_request(d.port, "HEAD", "/user/token", headers=auth(token)).status == 401
    r = http_request(d.port, "DELETE", f"/user/ben", headers=auth(admin_token(base_dir)))
    assert (r.status, r.body) == (200, b"")
    assert query_db(base_dir, "SELECT COUNT(*) FROM user") == [(0,)]


def test_space_matches_statfs(first_user, mount_dir):
    d, token = first_user
    r = http_request(d.port, "GET", "/user/space", headers=auth(token))
    assert r.status == 200, r.body
    home = str(mount_dir / "disk1" / "mia")
    body = json.loads(r.body)
    assert list(body) == ["Type", "UUID", "Dir", "FreeSize", "TotalSize", "Error"]
    st = os.statvfs(home)
    assert body["Dir"] == home
    assert body["TotalSize"] == (st.f_bsize * st.f_blocks) >> 20
    # Free blocks, those of the superuser included (not f_bavail); allow for other writers.
    assert abs(body["FreeSize"] - ((st.f_bsize * st.f_bfree) >> 20)) <= 64
    assert (body["Type"], body["UUID"], body["Error"]) == ("", "", "")
    r = http_request(d.port, "GET", "/user/space")
    assert (r.status, r.body) == (401, INVALID_TOKEN)


# --- keep-alive ---------------------------------------------------------------------------------

def status_of(base_dir, name="mia"):
    return query_db(base_dir, "SELECT status FROM user WHERE user_name = ?", (name,))[0][0]


def wait_status(base_dir, want, timeout=5, name="mia"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if status_of(base_dir, name) == want:
            return True
        time.sleep(0.02)
    return status_of(base_dir, name) == want


def ping_url(d, interval, query=""):
    return f"ws://127.0.0.1:{d.port}/user/ping/{interval}{query}"


def test_keepalive_online_while_pinging_offline_after_two_intervals(first_user, base_dir):
    d, token = first_user
    ws = websocket.create_connection(ping_url(d, "200ms"), header=[f"Authorization: token={token}"])
    try:
        assert ws.getheaders().get("access-control-allow-origin") == "*"
        assert wait_status(base_dir, 2)
        # Pings every 100 ms for a second keep it open and online.
        for i in range(10):
            ws.ping(f"p{i}")
            time.sleep(0.1)
        assert status_of(base_dir) == 2
        ws.settimeout(0.3)
        opcode, _ = ws.recv_data_frame(True)  # the daemon answered the pings
        assert opcode == websocket.ABNF.OPCODE_PONG
        # Silence: after two intervals (400 ms) the daemon ends the connection.
        started = time.monotonic()
        ws.settimeout(5)
        with pytest.raises(Exception):
            while True:
                ws.recv_data_frame(True)
        assert time.monotonic() - started < 3
        assert wait_status(base_dir, 1)
    finally:
        ws.close()
    assert d.wait_for("no heartbeat within 400ms")


def test_keepalive_user_online_until_last_connection_ends(first_user, base_dir):
    d, token = first_user
    token2, _ = login(d.port, "mia", device="laptop")
    a = websocket.create_connection(ping_url(d, "10s"), header=[f"Authorization: token={token}"])
    b = websocket.create_connection(ping_url(d, "10s"), header=[f"Authorization: token={token2}"])
    assert wait_status(base_dir, 2)
    a.close()
    assert d.wait_for("closed keep-alive: (1000)")
    time.sleep(0.3)
    assert status_of(base_dir) == 2
    b.close()
    assert wait_status(base_dir, 1)


def test_keepalive_refusals(first_user, base_dir):
    d, token = first_user
    # No token: the error, nothing recorded.
    with pytest.raises(websocket.WebSocketBadStatusException) as e:
        websocket.create_connection(ping_url(d, "1s"))
    assert e.value.status_code == 401
    assert status_of(base_dir) == 0
    # Not a websocket handshake: the websocket layer's 400, then offline.
    r = http_request(d.port, "GET", "/user/ping/1s", headers=auth(token))
    assert r.status == 400
    assert r.body.startswith(b"Bad Request\n")
    assert b"'upgrade' token not found in 'Connection' header" in r.body
    assert wait_status(base_dir, 1)
    # A bad interval falls back to 60 s (the connection stays) and is logged.
    ws = websocket.create_connection(ping_url(d, "30", "?port=x"),
                                     header=[f"Authorization: token={token}"])
    assert wait_status(base_dir, 2)
    ws.close()
    assert wait_status(base_dir, 1)
    assert "wrong ping interval: 30" in messages(d.log(), "warning")
    assert any(m.startswith("convert client port [x]: ") for m in messages(d.log(), "warning"))


def test_keepalive_ends_on_shutdown(first_user, base_dir):
    d, token = first_user
    ws = websocket.create_connection(ping_url(d, "1m"), header=[f"Authorization: token={token}"])
    assert wait_status(base_dir, 2)
    started = time.monotonic()
    assert d.stop() == 0
    assert time.monotonic() - started < 10
    assert status_of(base_dir) == 1
    ws.close()
