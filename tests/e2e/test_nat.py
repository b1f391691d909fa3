"""The router port mapping (POST /cloud/portmap) against miniupnpd (nftables) in a router
namespace of the test's own, with the fake cloud on the router's LAN address; nothing runs in
the root namespace. The daemon runs in namespace a behind router b (WAN 11.22.33.44)."""

import json
import re
import signal
import sqlite3
import subprocess
import time
from pathlib import Path

import pytest

from conftest import START_LINE, clean_env
import netns
from netns import pair  # noqa: F401 (a fixture)

SKIP = netns.available()
for _tool in ("miniupnpd", "upnpc", "natpmpc", "nft"):
    if SKIP is None and netns.shutil.which(_tool) is None:
        SKIP = f"{_tool} is not installed"
pytestmark = pytest.mark.skipif(SKIP is not None, reason=SKIP or "")

FAKE_CLOUD = Path(__file__).resolve().parent.parent / "fakes" / "fake_cloud.py"

_CLIENT = """
import base64, http.client, json, sys, time
def req(m, p, h=None, b=None):
    c = http.client.HTTPConnection("127.0.0.1", 8000, timeout=40)
    c.request(m, p, body=b, headers=h or {})
    r = c.getresponse()
    return r.status, r.read().decode()
req("POST", "/user", b=json.dumps({"Name": "mia", "Password": "pw", "HomeDir": "disk1"}))
s, b = req("GET", "/login", {"Authorization": "Basic " + base64.b64encode(b"mia:pw:phone").decode()})
auth = {"Authorization": "token=" + json.loads(b)["Token"]}
out = []
for _ in range(int(sys.argv[1])):
    t = time.monotonic()
    s, b = req("POST", "/cloud/portmap", auth)
    out.append([s, b, time.monotonic() - t])
print(json.dumps(out))
"""


def start(pair, tmp_path, mount_dir, *args):
    (mount_dir / "disk1").mkdir(exist_ok=True)
    log = tmp_path / "cloud.log"
    pair.popen(pair.b, "/usr/bin/python3", str(FAKE_CLOUD), "192.168.77.2", str(log))
    deadline = time.monotonic() + 10
    while not log.exists() and time.monotonic() < deadline:  # made once the fake listens
        time.sleep(0.05)
    err_path = tmp_path / "dirod.stderr"
    with open(err_path, "w") as err:
        d = pair.popen(pair.a, pair.dirod_bin, "-b", str(tmp_path / "base"), "--mount-dir",
                       str(mount_dir), "--port", "8000", "--port-webdev", "8004",
                       "--port-https", "8443", "--no-mdns", "--rizudevuz", "192.168.77.2", *args,
                       env=clean_env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=err)
    deadline = time.monotonic() + 20
    while START_LINE not in err_path.read_text() and time.monotonic() < deadline:
        time.sleep(0.1)
    d.err_path = err_path
    d.cloud_log = log
    return d


def portmap(pair, n=1):
    r = pair.run(pair.a, "/usr/bin/python3", "-c", _CLIENT, str(n), timeout=300)
    return json.loads(r.stdout)


def mappings(pair):
    r = pair.run(pair.a, "upnpc", "-l", timeout=30)
    return re.findall(r"TCP\s+(\d+)->192\.168\.77\.1:(\d+)\s+'([^']*)'", r.stdout)


def test_upnp_maps_the_main_port_and_renews_it(pair, tmp_path, mount_dir):
    pair.router(upnp=True, natpmp=True)
    d = start(pair, tmp_path, mount_dir, "--timings", "nat-refresh=1s")
    [(status, body, _)] = portmap(pair)
    assert status == 200, body
    assert mappings(pair) == [("8000", "8000", "http")]
    log = d.err_path.read_text()
    assert "nat type: UPnP (IGD)" in log and "external address: 11.22.33.44" in log
    cloud = [json.loads(x) for x in d.cloud_log.read_text().splitlines()]
    assert [c[:2] for c in cloud] == [["POST", "/account"], ["POST", "/login"],
                                      ["POST", "/account/portmap/8000/8000"]]


def test_natpmp_only(pair, tmp_path, mount_dir):
    pair.router(upnp=False, natpmp=True)
    d = start(pair, tmp_path, mount_dir)
    [(status, body, _)] = portmap(pair)
    assert status == 200, body
    assert "nat type: NAT-PMP" in d.err_path.read_text()
    # The router holds the lease: natpmpc asking for the same port gets it back.
    r = pair.run(pair.a, "natpmpc", "-a", "8000", "8000", "tcp", "60", timeout=30)
    assert "Mapped public port 8000 protocol TCP to local port 8000" in r.stdout


def test_no_router_fails_after_about_ten_seconds(pair, tmp_path, mount_dir):
    d = start(pair, tmp_path, mount_dir)
    [(status, body, took)] = portmap(pair)
    assert status == 500, body
    assert 8 <= took <= 16, took
    assert d.cloud_log.read_text() == ""  # nothing reached the cloud


def test_ten_requests_leave_one_refresher_and_none_after_sigterm(pair, tmp_path, mount_dir):
    router_log = pair.router(upnp=True, natpmp=False)
    d = start(pair, tmp_path, mount_dir, "--timings", "nat-refresh=1s", "--debug")
    replies = portmap(pair, 10)
    assert [r[0] for r in replies] == [200] * 10
    def adds():
        return len(re.findall(r"#Add(Any)?PortMapping", router_log.read_text()))

    before = adds()
    time.sleep(3.5)
    renewals = adds() - before
    assert 2 <= renewals <= 5, renewals  # one refresher at 1 s, not ten
    d.send_signal(signal.SIGTERM)
    d.wait(20)
    after = adds()
    time.sleep(2.5)
    assert adds() == after


def test_a_renewal_on_another_external_port_is_recorded(pair, tmp_path, mount_dir):
    router_log = pair.router(upnp=True, natpmp=False)
    url = "http://192.168.77.2:%s/rootDesc.xml" % re.search(
        r"HTTP listening on port (\d+)", router_log.read_text()).group(1)
    pair.run(pair.a, "ip", "addr", "add", "192.168.77.30/24", "dev", "va")
    d = start(pair, tmp_path, mount_dir, "--timings", "nat-refresh=4s")
    [(status, body, _)] = portmap(pair)
    assert status == 200, body
    # Another host of the LAN takes external port 8000: the next renewal is given another.
    # (-u: no discovery, so that both steps fall between two renewals.)
    pair.run(pair.a, "upnpc", "-u", url, "-d", "8000", "TCP", timeout=30)
    pair.run(pair.a, "upnpc", "-u", url, "-a", "192.168.77.30", "8000", "8000", "TCP", timeout=30)
    db = tmp_path / "base" / "var" / "assets.db"
    deadline = time.monotonic() + 15
    value = None
    while time.monotonic() < deadline:
        with sqlite3.connect(db) as c:
            rows = c.execute("SELECT value FROM conf WHERE key = 'portmap_public_port'").fetchall()
        value = rows[0][0] if rows else None
        if value not in (None, "8000"):
            break
        time.sleep(0.3)
    assert value not in (None, "8000"), value
    ours = [m for m in mappings(pair) if m[1] == "8000" and m[0] == value]
    assert ours, mappings(pair)
