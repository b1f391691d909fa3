"""The relay-cloud routes against a fake cloud on port 8002 of a loopback address of this run's
own (127.x.y.1, derived from DIROD_E2E_PORT_BASE): the order of the cloud calls, the stored
settings keys, the replies, and what is never sent. The daemon runs with --no-mdns; nothing here
asks the router (POST /cloud/portmap is not called on the host network)."""

import json
import os
import sqlite3
import sys
import threading
import time
from pathlib import Path

import pytest

from conftest import add_user, basic_auth, http_request, query_db

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "fakes"))
from fake_cloud import FakeCloud  # noqa: E402

_BASE = int(os.environ.get("DIROD_E2E_PORT_BASE", "20000"))
CLOUD_HOST = f"127.{(_BASE >> 8) & 255}.{_BASE & 255}.1"
CLOUD_KEYS = ["cloud_password", "cloud_subdomain", "cloud_token", "cloud_username",
              "portmap_local_port", "portmap_public_port"]


def error(id_, text):
    return json.dumps({"id": str(id_), "text": text}, separators=(", ", ": ")).encode() + b"\n"


@pytest.fixture
def cloud():
    c = FakeCloud(CLOUD_HOST)
    yield c
    c.close()


def cloud_keys(base_dir):
    rows = query_db(base_dir, "SELECT key FROM conf WHERE key LIKE 'cloud_%' OR key LIKE 'portmap_%'")
    return sorted(r[0] for r in rows if r[0] != "cloud_ip_helper")


def conf_value(base_dir, key):
    rows = query_db(base_dir, "SELECT value FROM conf WHERE key = ?", (key,))
    return rows[0][0] if rows else None


def login(d, name="mia"):
    r = http_request(d.port, "POST", "/user", body=json.dumps(
        {"Name": name, "Password": "pw", "HomeDir": "disk1"}).encode())
    assert r.status == 200, r.body
    r = http_request(d.port, "GET", "/login", headers={"Authorization": basic_auth(name, "pw", "phone")})
    assert r.status == 200, r.body
    return {"Authorization": "token=" + json.loads(r.body)["Token"]}


@pytest.fixture
def daemon(start_daemon, mount_dir, cloud):
    (mount_dir / "disk1").mkdir(exist_ok=True)
    d = start_daemon("--rizudevuz", CLOUD_HOST, "--timings", "cloud-refresh=1h")
    return d, login(d)


def test_first_mapping_registers_logs_in_and_maps_in_order(daemon, cloud, base_dir):
    d, auth = daemon
    r = http_request(d.port, "POST", "/cloud/portmap/443", headers=auth)
    assert r.status == 200, r.body
    assert json.loads(r.body) == {"SubDomain": "s1.cloud.example"}
    assert cloud.paths() == [("POST", "/account"), ("POST", "/login"),
                             ("POST", f"/account/portmap/{d.port_https}/443")]
    # Basic user:password:device name, the password exactly as the cloud gave it.
    login_headers = cloud.requests[1][2]
    assert login_headers["Authorization"] == basic_auth("acct1", "pw:1", os.uname().nodename)
    assert cloud.requests[2][2]["Authorization"] == "token=cloud-token"
    assert cloud_keys(base_dir) == CLOUD_KEYS
    assert conf_value(base_dir, "portmap_local_port") == str(d.port_https)
    assert conf_value(base_dir, "portmap_public_port") == "443"
    # The HTTPS listener was asked to start for the sub domain.
    assert d.wait_for("start listen at s1.cloud.example with lets encrypt URL: ", timeout=5)
    # No credential reaches the log.
    assert "pw:1" not in d.log() and "cloud-token" not in d.log()

    # A later mapping uses the token held: no new account.
    r = http_request(d.port, "POST", "/cloud/portmap/8443", headers=auth)
    assert r.status == 200, r.body
    assert cloud.paths()[3:] == [("POST", f"/account/portmap/{d.port}/8443")]
    assert conf_value(base_dir, "portmap_local_port") == str(d.port)


@pytest.mark.parametrize("target,headers,status,body", [
    ("/cloud/portmap/abc", "user", 500, error(0, 'strconv.Atoi: parsing "abc": invalid syntax')),
    ("/cloud/portmap/443", None, 401, error(4, "Invalid Token")),
    ("/cloud/portmap/443", {"Authorization": "token=nope"}, 401, error(4, "Invalid Token")),
])
def test_refused_requests_send_nothing(daemon, cloud, base_dir, target, headers, status, body):
    d, auth = daemon
    r = http_request(d.port, "POST", target, headers=auth if headers == "user" else headers)
    assert (r.status, r.body) == (status, body)
    assert cloud.paths() == []
    assert cloud_keys(base_dir) == []


def test_a_bot_users_token_is_refused(start_daemon, mount_dir, base_dir, cloud):
    (mount_dir / "disk1").mkdir(exist_ok=True)
    d = start_daemon("--rizudevuz", CLOUD_HOST)
    d.stop()
    add_user(base_dir, "robot", "pw", flags=2)
    d = start_daemon("--rizudevuz", CLOUD_HOST)
    r = http_request(d.port, "GET", "/login", headers={"Authorization": basic_auth("robot", "pw", "bot")})
    assert r.status == 200, r.body
    token = json.loads(r.body)["Token"]
    for method, target in [("POST", "/cloud/portmap/443"), ("DELETE", "/cloud")]:
        r = http_request(d.port, method, target, headers={"Authorization": "token=" + token})
        assert (r.status, r.body) == (401, error(4, "Invalid Token"))
    assert cloud.paths() == []


def test_cloud_refusal_is_a_500_with_its_text(daemon, cloud, base_dir):
    d, auth = daemon
    cloud.script[("POST", "/account")] = (403, "quota\n")
    r = http_request(d.port, "POST", "/cloud/portmap/443", headers=auth)
    assert (r.status, r.body) == (500, error(0, "quota"))
    assert cloud.paths() == [("POST", "/account")]
    assert cloud_keys(base_dir) == []
    # The next request starts from the same point.
    del cloud.script[("POST", "/account")]
    r = http_request(d.port, "POST", "/cloud/portmap/443", headers=auth)
    assert r.status == 200, r.body


def test_a_silent_cloud_ends_in_a_500_within_35_seconds(daemon, cloud):
    d, auth = daemon
    cloud.script[("POST", "/account")] = (None, "")
    t0 = time.monotonic()
    r = http_request(d.port, "POST", "/cloud/portmap/443", headers=auth, timeout=40)
    assert r.status == 500
    assert time.monotonic() - t0 < 35


def test_two_first_requests_make_one_account(daemon, cloud):
    d, auth = daemon
    replies = []

    def ask():
        replies.append(http_request(d.port, "POST", "/cloud/portmap/443", headers=auth).status)

    threads = [threading.Thread(target=ask) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert replies == [200, 200]
    assert [p for p in cloud.paths() if p[1] in ("/account", "/login")] == [
        ("POST", "/account"), ("POST", "/login")]


def test_delete_removes_every_cloud_key_and_the_next_mapping_registers_anew(daemon, cloud, base_dir):
    d, auth = daemon
    assert http_request(d.port, "POST", "/cloud/portmap/8443", headers=auth).status == 200
    assert cloud_keys(base_dir) == CLOUD_KEYS
    r = http_request(d.port, "DELETE", "/cloud", headers=auth)
    assert (r.status, r.body) == (200, b"")
    assert cloud_keys(base_dir) == []
    r = http_request(d.port, "POST", "/cloud/portmap/8443", headers=auth)
    assert r.status == 200
    assert json.loads(r.body) == {"SubDomain": "s2.cloud.example"}
    assert [p for m, p in cloud.paths()].count("/account") == 2


def test_the_refresher_resends_the_mapping_with_the_stored_token(start_daemon, mount_dir, base_dir, cloud):
    (mount_dir / "disk1").mkdir(exist_ok=True)
    d = start_daemon("--rizudevuz", CLOUD_HOST, "--timings", "cloud-refresh=300ms")
    auth = login(d)
    assert http_request(d.port, "POST", "/cloud/portmap/8443", headers=auth).status == 200
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and ("PUT", f"/account/portmap/{d.port}/8443") not in cloud.paths():
        time.sleep(0.1)
    puts = [r for r in cloud.requests if r[0] == "PUT"]
    assert puts and puts[0][2]["Authorization"] == "token=cloud-token"
