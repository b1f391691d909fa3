"""Chromecast discovery in network namespaces of the test's own (netns.py): the daemon runs in
namespace a (192.168.77.1) with mDNS on; in namespace b (192.168.77.2) the fake receiver
(tests/fakes/fake_chromecast.py) listens and python3-zeroconf announces "_googlecast._tcp"
instances. Nothing here sends multicast in the root namespace. A discovered device becomes the
receiver user "chromecast-<id>", a cast to it is fetched by the fake, a move rewrites its
address and closes the old connection while the token stays, a device gone is no longer
listed, and an expired token is renewed at the next start."""

import base64
import hashlib
import json
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import START_LINE, admin_token, basic_auth, clean_env, query_db
from library import make_jpeg
import netns
from netns import pair  # noqa: F401 (a fixture)

SKIP = netns.available()
pytestmark = pytest.mark.skipif(SKIP is not None, reason=SKIP or "")

FAKE = Path(__file__).resolve().parent.parent / "fakes" / "fake_chromecast.py"
FAKE_PORT = 8009

# Adverts next door, driven by JSON lines on stdin: {"op": "add"|"update"|"remove", ...}.
_ADVERT = """
import json, socket, sys
from zeroconf import ServiceInfo, Zeroconf
zc = Zeroconf(interfaces=["192.168.77.2"])
infos = {}
def info(c):
    return ServiceInfo("_googlecast._tcp.local.", c["name"] + "._googlecast._tcp.local.",
                       addresses=[socket.inet_aton(c["ip"])], port=c["port"],
                       properties=c["txt"], server=c["name"] + ".local.")
for line in sys.stdin:
    c = json.loads(line)
    if c["op"] == "add":
        infos[c["name"]] = info(c)
        zc.register_service(infos[c["name"]])
    elif c["op"] == "update":
        infos[c["name"]] = info(c)
        zc.update_service(infos[c["name"]])
    else:
        zc.unregister_service(infos.pop(c["name"]))
    print("ok", flush=True)
zc.close()
"""

# One HTTP request to the daemon from inside namespace a: argv method, target, headers (JSON),
# body (base64); prints {"status", "body" (base64)}.
_HTTP = """
import base64, http.client, json, sys
body = base64.b64decode(sys.argv[4]) or None
c = http.client.HTTPConnection("127.0.0.1", 8000, timeout=60)
c.request(sys.argv[1], sys.argv[2], body=body, headers=json.loads(sys.argv[3]))
r = c.getresponse()
print(json.dumps({"status": r.status, "body": base64.b64encode(r.read()).decode()}))
"""


class World:
    def __init__(self, pair, tmp_path, base_dir, mount_dir, *fake_args):
        self.pair, self.tmp, self.base, self.mount = pair, tmp_path, base_dir, mount_dir
        self.fake_log = tmp_path / "fake.jsonl"
        fake = pair.popen(pair.b, "/usr/bin/python3", str(FAKE), "--host", "0.0.0.0", "--port",
                          str(FAKE_PORT), "--log", str(self.fake_log), *fake_args,
                          stdout=subprocess.PIPE, text=True)
        assert fake.stdout.readline().strip() == str(FAKE_PORT)
        self.advert = pair.popen(pair.b, "/usr/bin/python3", "-c", _ADVERT,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.daemon = None
        self.starts = 0

    def announce(self, op, name, ip="192.168.77.2", port=FAKE_PORT, txt=None):
        self.advert.stdin.write(json.dumps({"op": op, "name": name, "ip": ip, "port": port,
                                            "txt": txt or {}}) + "\n")
        self.advert.stdin.flush()
        assert self.advert.stdout.readline().strip() == "ok"

    def start(self):
        self.starts += 1
        self.err = self.tmp / f"dirod-ns-{self.starts}.stderr"
        argv = [self.pair.dirod_bin, "-b", str(self.base), "--mount-dir", str(self.mount),
                "--port", "8000", "--port-webdev", "8004", "--port-https", "8443",
                "--mdns-name", "myhost", "--chromecast-poll-duration", "1s",
                "--timings", "chromecast-browse=3s", "--preview-size", "75x0",
                "--preview-size-video", "160x0"]
        with open(self.err, "w") as err:
            self.daemon = self.pair.popen(self.pair.a, *argv, env=clean_env(),
                                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                          stderr=err)
        assert self.wait(lambda: START_LINE in self.log()), self.log()

    def stop(self):
        self.daemon.send_signal(signal.SIGTERM)
        self.daemon.wait(30)

    def log(self):
        return self.err.read_text(errors="replace")

    def wait(self, cond, timeout=40):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if cond():
                return True
            if self.daemon is not None and self.daemon.poll() is not None:
                return False
            time.sleep(0.2)
        return False

    def http(self, method, target, headers=None, body=b""):
        r = self.pair.run(self.pair.a, "/usr/bin/python3", "-c", _HTTP, method, target,
                          json.dumps(headers or {}), base64.b64encode(body).decode(), timeout=90)
        assert r.returncode == 0, r.stderr
        out = json.loads(r.stdout)
        return out["status"], base64.b64decode(out["body"])

    def admin(self):
        return {"Authorization": "token=" + admin_token(self.base)}

    def listed(self):
        status, body = self.http("GET", "/user", self.admin())
        assert status == 200, body
        return [u["Name"] for u in json.loads(body).get("Users", [])]

    def events(self, kind=None):
        if not self.fake_log.exists():
            return []
        out = [json.loads(x) for x in self.fake_log.read_text().splitlines() if x]
        return [e for e in out if kind is None or e["kind"] == kind]

    def receiver(self, name="chromecast-tv1"):
        rows = query_db(self.base, "SELECT id, admin, json_extract(metadata, '$.DeviceIP'), "
                        "json_extract(metadata, '$.DevicePort'), nick_name FROM user "
                        "WHERE user_name = ?", (name,))
        return rows[0] if rows else None

    def token(self, uid):
        return query_db(self.base, "SELECT token FROM token WHERE user_id = ?", (uid,))[0][0]

    def user_with_photo(self):
        """The first ordinary user, mia, with one JPEG: (auth headers, asset name, bytes)."""
        (self.mount / "disk1").mkdir(exist_ok=True)
        status, body = self.http("POST", "/user", body=json.dumps(
            {"Name": "mia", "Password": "pw", "HomeDir": "disk1"}).encode())
        assert status == 200, body
        status, body = self.http("GET", "/login",
                                 {"Authorization": basic_auth("mia", "pw", "phone")})
        mia = {"Authorization": "token=" + json.loads(body)["Token"]}
        jpeg = make_jpeg(self.tmp)
        status, body = self.http("POST", f"/asset/{hashlib.sha1(jpeg).hexdigest()}?ext=jpg", mia,
                                 jpeg)
        assert status == 200, body
        return mia, json.loads(body)["Name"], jpeg


@pytest.fixture
def world(pair, tmp_path, base_dir, mount_dir):
    return World(pair, tmp_path, base_dir, mount_dir)


def test_discovery_makes_moves_and_drops_a_receiver_and_casts_to_it(world):
    w = world
    w.announce("add", "tv1", txt={"id": "tv1", "fn": "Living Room", "md": "Chromecast"})
    w.announce("add", "noid", txt={"fn": "No Id", "md": "Chromecast"})
    w.announce("add", "far", ip="10.1.2.3", txt={"id": "far1", "fn": "Far", "md": "Chromecast"})
    w.start()
    # After a pass: the receiver user, listed; the others are no users.
    assert w.wait(lambda: "chromecast-tv1" in w.listed()), w.log()
    uid, flags, ip, port, nick = w.receiver()
    assert (flags, ip, port, nick) == (6, "192.168.77.2", str(FAKE_PORT), "Living Room")
    assert [r[0] for r in query_db(w.base, "SELECT user_name FROM user")] == ["chromecast-tv1"]
    assert "chromecast far1(Far) at 10.1.2.3 is not on the local network" in w.log()
    assert "empty mdns chromecast record: (No Id)" in w.log()
    token = w.token(uid)

    # A cast: the fake gets the share's URL on the daemon's LAN address and fetches the bytes.
    mia, name, jpeg = w.user_with_photo()
    status, body = w.http("POST", f"/cast/{uid}/{name}", mia)
    assert status == 200, body
    share = json.loads(body)["ID"]
    assert w.wait(lambda: w.events("fetch"))
    [fetch] = w.events("fetch")
    assert fetch["url"] == f"http://192.168.77.1:8000/receive/asset/{share}?token={token}"
    assert (fetch["status"], fetch["sha1"]) == (200, hashlib.sha1(jpeg).hexdigest())

    # Moved (and renamed): the address is rewritten, the old connection closed, the token and
    # the names kept; a cast goes to the new address.
    w.pair.run(w.pair.b, "ip", "addr", "add", "192.168.77.3/24", "dev", "vb")
    w.announce("update", "tv1", ip="192.168.77.3",
               txt={"id": "tv1", "fn": "Kitchen", "md": "Chromecast"})
    assert w.wait(lambda: w.receiver()[2] == "192.168.77.3"), w.log()
    assert "chromecast IP changed from 192.168.77.2 to 192.168.77.3" in w.log()
    assert w.wait(lambda: any(e["local"] == "192.168.77.2" for e in w.events("close")))
    assert w.receiver()[4] == "Living Room"
    assert w.token(uid) == token
    status, body = w.http("POST", f"/cast/{uid}/{name}", mia)
    assert status == 200, body
    assert w.wait(lambda: len(w.events("fetch")) == 2)
    assert w.events("fetch")[1]["status"] == 200
    loads = [e for e in w.events("message") if e["payload"].get("type") == "QUEUE_LOAD"]
    assert [e["local"] for e in loads] == ["192.168.77.2", "192.168.77.3"]

    # Gone: no longer listed; the user stays.
    w.announce("remove", "tv1")
    assert w.wait(lambda: "chromecast-tv1" not in w.listed()), w.log()
    assert w.receiver() is not None

    # No receiver token or password in any log.
    logs = w.log()
    for p in Path(w.base, "var", "log").glob("*"):
        if p.is_file():
            logs += p.read_text(errors="replace")
    assert token not in logs

    # A token that has expired is renewed at the next start; the fake's fetch succeeds.
    w.stop()
    query_db(w.base, "UPDATE token SET expire_time = '2001-01-01 00:00:00+00:00' "
             "WHERE user_id = ?", (uid,))
    w.announce("add", "tv1", ip="192.168.77.3",
               txt={"id": "tv1", "fn": "Living Room", "md": "Chromecast"})
    w.start()
    renewed = w.token(uid)
    assert renewed != token
    status, body = w.http("POST", f"/cast/{uid}/{name}", mia)
    assert status == 200, body
    assert w.wait(lambda: len(w.events("fetch")) == 3)
    last = w.events("fetch")[2]
    assert last["status"] == 200 and last["url"].endswith("token=" + renewed)


def test_a_move_during_a_cast_to_a_silent_receiver_holds_neither_writes_nor_the_pass(
        pair, tmp_path, base_dir, mount_dir):
    """The receiver speaks TLS and never answers, so a cast's connect waits for replies (ten
    tries of 5 s and 2 s). The pass that finds it moved commits without waiting for that cast,
    writes go on meanwhile, and replacing its entry ends the cast at once."""
    w = World(pair, tmp_path, base_dir, mount_dir, "--silent")
    w.announce("add", "tv1", txt={"id": "tv1", "fn": "Silent", "md": "Chromecast"})
    w.start()
    assert w.wait(lambda: "chromecast-tv1" in w.listed()), w.log()
    uid = w.receiver()[0]
    mia, name, _ = w.user_with_photo()
    cast = {}

    def run_cast():
        cast["reply"] = w.http("POST", f"/cast/{uid}/{name}", mia)
        cast["done"] = time.monotonic()

    t = threading.Thread(target=run_cast)
    t.start()
    assert w.wait(lambda: any(e["kind"] == "message" and e["payload"].get("type") == "GET_STATUS"
                              for e in w.events()))
    w.pair.run(w.pair.b, "ip", "addr", "add", "192.168.77.3/24", "dev", "vb")
    w.announce("update", "tv1", ip="192.168.77.3",
               txt={"id": "tv1", "fn": "Silent", "md": "Chromecast"})
    slowest = 0
    deadline = time.monotonic() + 40
    while w.receiver()[2] != "192.168.77.3" and time.monotonic() < deadline:
        t0 = time.monotonic()
        status, body = w.http("PUT", "/user", mia, json.dumps(
            {"Name": "mia", "NickName": f"n{t0}"}).encode())
        assert status == 200, body
        slowest = max(slowest, time.monotonic() - t0)
    moved = time.monotonic()
    assert w.receiver()[2] == "192.168.77.3", w.log()
    t.join(30)
    assert not t.is_alive()
    assert cast["reply"][0] == 500, cast
    assert cast["done"] - moved < 5, (cast["done"] - moved, w.log())
    assert slowest < 2, slowest
