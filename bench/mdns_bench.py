#!/usr/bin/env python3
"""The median answer time to a QU question for the daemon's SRV record against avahi-daemon's
for its own service, the same run, inside network namespaces of the benchmark's own (no packet
reaches the host network).

Namespace a holds the daemon (mDNS on) and an avahi-daemon (host name otherhost) publishing
_bench._tcp; namespace b asks. Each round sends one legacy QU query (from an ephemeral port, so
both answer by unicast) to 224.0.0.251:5353 for "myhost._dirod._tcp.local." SRV and one for
"benchsvc._bench._tcp.local." SRV, alternating, and times the first answer.

Usage (as root): DIROD_BIN=build/cmd/dirod/dirod /usr/bin/python3 bench/mdns_bench.py [rounds]"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
import netns  # noqa: E402

ASK = r"""
import json, socket, struct, sys, time
def query(name):
    q = struct.pack(">HHHHHH", 7, 0, 1, 0, 0, 0)
    for label in name.rstrip(".").split("."):
        q += bytes([len(label)]) + label.encode()
    return q + b"\0" + struct.pack(">HH", 33, 0x8001)
names = sys.argv[2:]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("192.168.77.2"))
s.settimeout(1.0)
out = {n: [] for n in names}
for i in range(int(sys.argv[1])):
    for n in names:
        t = time.perf_counter()
        s.sendto(query(n), ("224.0.0.251", 5353))
        try:
            s.recv(9000)
            out[n].append(time.perf_counter() - t)
        except socket.timeout:
            pass
        time.sleep(0.02)
print(json.dumps(out))
"""


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    why = netns.available()
    if why:
        print("skipped:", why)
        return 0
    binary = os.environ.get("DIROD_BIN", "build/cmd/dirod/dirod")
    tmp = Path(tempfile.mkdtemp(prefix="dirod-mdns-bench-"))
    pair = netns.Pair(tmp)
    try:
        env = pair.avahi(pair.a, "otherhost", "va")
        pair.popen(pair.a, "avahi-publish", "-s", "benchsvc", "_bench._tcp", "9000", env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        (tmp / "mount").mkdir()
        err = open(tmp / "dirod.stderr", "w")
        pair.popen(pair.a, str(Path(binary).resolve()), "-b", str(tmp / "base"), "--mount-dir",
                   str(tmp / "mount"), "--port", "8000", "--port-webdev", "8004",
                   "--port-https", "8443", "--mdns-name", "myhost", stdout=subprocess.DEVNULL,
                   stderr=err, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 40
        while "Published service" not in (tmp / "dirod.stderr").read_text():
            if time.monotonic() > deadline:
                print("the daemon did not publish")
                return 1
            time.sleep(0.2)
        time.sleep(3)
        r = pair.run(pair.b, "/usr/bin/python3", "-c", ASK, str(rounds),
                     "myhost._dirod._tcp.local.", "benchsvc._bench._tcp.local.", timeout=600)
        got = json.loads(r.stdout)
        ours = got["myhost._dirod._tcp.local."]
        theirs = got["benchsvc._bench._tcp.local."]
        mo, ma = statistics.median(ours) * 1e3, statistics.median(theirs) * 1e3
        print(f"answers: dirod {len(ours)}/{rounds}, avahi {len(theirs)}/{rounds}")
        print(f"median: dirod {mo:.3f} ms, avahi-daemon {ma:.3f} ms, ratio {mo / ma:.2f}")
        return 0 if mo <= ma else 2
    finally:
        pair.close()


if __name__ == "__main__":
    sys.exit(main())
