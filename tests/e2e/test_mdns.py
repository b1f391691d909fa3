"""The mDNS advertisement in network namespaces of the test's own (netns.py): what avahi next
door sees, the instance name against avahi-publish peers, the goodbyes at SIGTERM, the
re-registration after an address change, and silence with --no-mdns. The daemon runs in
namespace a (192.168.77.1), the peers in namespace b (192.168.77.2)."""

import json
import signal
import socket
import struct
import subprocess
import time

import pytest

from conftest import START_LINE, clean_env, query_db
import netns
from netns import pair  # noqa: F401 (a fixture)

SKIP = netns.available()
pytestmark = pytest.mark.skipif(SKIP is not None, reason=SKIP or "")


class NsDaemon:
    def __init__(self, pair, tmp_path, base_dir, mount_dir, *args):
        self.err_path = tmp_path / f"dirod-ns-{time.monotonic_ns()}.stderr"
        argv = [pair.dirod_bin, "-b", str(base_dir), "--mount-dir", str(mount_dir),
                "--port", "8000", "--port-webdev", "8004", "--port-https", "8443",
                "--mdns-name", "myhost", *args]
        with open(self.err_path, "w") as err:
            self.proc = pair.popen(pair.a, *argv, env=clean_env(), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=err)

    def log(self):
        return self.err_path.read_text(errors="replace")

    def wait_for(self, text, timeout=30, count=1):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.log().count(text) >= count:
                return True
            if self.proc.poll() is not None:
                return False
            time.sleep(0.1)
        return False


@pytest.fixture
def next_door(pair):
    return pair.avahi(pair.b, "peerhost", "vb")


def browse(pair, env, service="_dirod._tcp"):
    r = pair.run(pair.b, "avahi-browse", "-rpt", service, env=env, timeout=20)
    return [line.split(";") for line in r.stdout.splitlines() if line.startswith("=")]


# python3-zeroconf next door: the addresses of the service instance, sorted.
_RESOLVE = """
import json, sys
from zeroconf import Zeroconf
zc = Zeroconf(interfaces=["192.168.77.2"])
info = zc.get_service_info("_dirod._tcp.local.", sys.argv[1] + "._dirod._tcp.local.", timeout=4000)
print(json.dumps(sorted(info.parsed_addresses()) if info else None))
zc.close()
"""


def resolve(pair, instance="myhost"):
    r = pair.run(pair.b, "/usr/bin/python3", "-c", _RESOLVE, instance, timeout=30)
    return json.loads(r.stdout)


def start(pair, tmp_path, base_dir, mount_dir, *args):
    d = NsDaemon(pair, tmp_path, base_dir, mount_dir, *args)
    assert d.wait_for(START_LINE), d.log()
    return d


def test_avahi_next_door_resolves_port_txt_and_exactly_the_daemons_addresses(
        pair, next_door, tmp_path, base_dir, mount_dir):
    d = start(pair, tmp_path, base_dir, mount_dir)
    assert d.wait_for("Published service: myhost, type: _dirod._tcp, domain: local."), d.log()
    uuid = query_db(base_dir, "SELECT value FROM conf WHERE key = 'uuid'")[0][0]
    found = browse(pair, next_door)
    assert len(found) == 1, found
    f = found[0]
    assert (f[3], f[6], f[7], f[8]) == ("myhost", "myhost.local", "192.168.77.1", "8000")
    assert sorted(f[9].split(" ")) == sorted(['"os=darwin"', f'"uuid={uuid}"'])
    assert resolve(pair) == ["192.168.77.1"]
    # SIGTERM: the goodbyes take the service away within 2 s.
    d.proc.send_signal(signal.SIGTERM)
    d.proc.wait(20)
    time.sleep(2)
    assert browse(pair, next_door) == []


@pytest.mark.parametrize("peers,want", [
    (["myhost"], "myhost-1"),
    (["myhost", "myhost-1"], "myhost-2"),
    (["myhost-1"], "myhost-0"),
    (["myhost-abc"], "myhost"),
])
def test_instance_name_against_published_peers(pair, next_door, tmp_path, base_dir, mount_dir,
                                               peers, want):
    for name in peers:
        pair.popen(pair.b, "avahi-publish", "-s", name, "_dirod._tcp", "9000", "uuid=peer",
                   env=next_door, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.5)
    d = start(pair, tmp_path, base_dir, mount_dir)
    assert d.wait_for(f"Published service: {want}, type: _dirod._tcp", timeout=40), d.log()
    names = sorted(f[3] for f in browse(pair, next_door))
    assert names == sorted(peers + [want])


def test_an_address_change_reregisters_once_per_burst(pair, next_door, tmp_path, base_dir,
                                                      mount_dir):
    d = start(pair, tmp_path, base_dir, mount_dir)
    assert d.wait_for("Published service: myhost"), d.log()
    t0 = time.monotonic()
    for i in range(3):
        pair.run(pair.a, "ip", "addr", "add", f"192.168.77.{10 + i}/24", "dev", "va")
        time.sleep(0.5)
    assert d.wait_for("Published service: myhost", count=2, timeout=15), d.log()
    assert time.monotonic() - t0 >= 4.5
    assert d.log().count("start re-register mdns service") == 1
    time.sleep(6)
    assert d.log().count("Published service: myhost") == 2
    assert resolve(pair) == ["192.168.77.1", "192.168.77.10", "192.168.77.11", "192.168.77.12"]


def test_avahi_in_the_daemons_namespace_keeps_its_host_name(pair, tmp_path, base_dir, mount_dir):
    own = pair.avahi(pair.a, "myhost", "va")
    d = start(pair, tmp_path, base_dir, mount_dir)
    assert d.wait_for("Published service: myhost"), d.log()
    r = pair.run(pair.a, "avahi-resolve", "-n", "myhost.local", env=own, timeout=10)
    assert "192.168.77.1" in r.stdout
    assert resolve(pair) == ["192.168.77.1"]
    assert "myhost-" not in pair.run(pair.a, "avahi-resolve", "-a", "192.168.77.1", env=own,
                                     timeout=10).stdout


def test_an_avahi_started_later_keeps_its_host_name(pair, next_door, tmp_path, base_dir,
                                                    mount_dir):
    d = start(pair, tmp_path, base_dir, mount_dir)
    assert d.wait_for("Published service: myhost"), d.log()
    assert browse(pair, next_door)[0][6] == "myhost.local"
    own = pair.avahi(pair.a, "myhost", "va")
    time.sleep(3)
    r = pair.run(pair.a, "avahi-resolve", "-a", "192.168.77.1", env=own, timeout=10)
    assert r.stdout.split() == ["192.168.77.1", "myhost.local"], r.stdout
    # Its address record is the same as ours, so neither side has a conflict; the service still
    # resolves to the daemon's address.
    assert resolve(pair) == ["192.168.77.1"]


def test_no_mdns_sends_nothing_but_follows_the_addresses(pair, tmp_path, base_dir, mount_dir):
    listener = pair.popen(pair.b, "/usr/bin/python3", "-c", _LISTEN, "12", stdout=subprocess.PIPE, text=True)
    d = start(pair, tmp_path, base_dir, mount_dir, "--no-mdns")
    pair.run(pair.a, "ip", "addr", "add", "192.168.77.20/24", "dev", "va")
    assert d.wait_for("IP address changed", timeout=15), d.log()
    out, _ = listener.communicate(timeout=30)
    assert out.strip() == "0"


# Counts the datagrams that reach 224.0.0.251:5353 on vb for argv[1] seconds.
_LISTEN = """
import socket, struct, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 5353))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
             struct.pack("4s4s", socket.inet_aton("224.0.0.251"), socket.inet_aton("192.168.77.2")))
s.settimeout(0.2)
n, end = 0, time.time() + float(sys.argv[1])
while time.time() < end:
    try:
        s.recv(9000)
        n += 1
    except socket.timeout:
        pass
print(n)
"""


FAKE_CLOUD = __import__("pathlib").Path(__file__).resolve().parent.parent / "fakes" / "fake_cloud.py"


def test_the_ip_map_reaches_the_cloud_with_each_address_and_its_mac(pair, tmp_path, base_dir,
                                                                    mount_dir):
    pair.run(pair.a, "ip", "addr", "add", "192.168.77.30/24", "dev", "va")
    log = tmp_path / "cloud.log"
    pair.popen(pair.b, "/usr/bin/python3", str(FAKE_CLOUD), "192.168.77.2", str(log))
    deadline = time.monotonic() + 10
    while not log.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    d = start(pair, tmp_path, base_dir, mount_dir, "--rizudevuz", "192.168.77.2")
    assert d.wait_for("Published service: myhost"), d.log()
    deadline = time.monotonic() + 10
    while "/account/ip_map" not in log.read_text() and time.monotonic() < deadline:
        time.sleep(0.1)
    [entry] = [json.loads(x) for x in log.read_text().splitlines() if "/account/ip_map" in x]
    assert entry[:2] == ["POST", "/account/ip_map"]
    sent = json.loads(entry[3])
    link = json.loads(pair.run(pair.a, "ip", "-j", "link", "show", "va").stdout)[0]
    mac = __import__("base64").b64encode(bytes.fromhex(link["address"].replace(":", ""))).decode()
    uuid = query_db(base_dir, "SELECT value FROM conf WHERE key = 'uuid'")[0][0]
    assert sorted(e["PrivateIP"] for e in sent) == ["192.168.77.1", "192.168.77.30"]
    for e in sent:
        assert list(e) == ["PrivateIP", "Port", "MAC", "UUID", "Name", "OS", "Arch", "DirodVersion"]
        assert (e["Port"], e["MAC"], e["UUID"], e["Name"], e["OS"], e["Arch"]) == (
            8000, mac, uuid, "myhost", "darwin", "amd64")
        assert e["DirodVersion"].count(".") >= 3
