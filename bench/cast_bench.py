#!/usr/bin/env python3
"""Casting to the fake receiver (tests/fakes/fake_chromecast.py, run as its own process on
loopback), the same run:

1. POST /cast/{receiver}/{asset} until the fake has fetched the share's URL, on a warm fake
   (the default media receiver already launched), against python3-pychromecast's connect,
   wait and play_media of the same URL until the fake has fetched it (median of each;
   target <= 1.0).
2. The daemon's resident memory with 100 registered receivers (made by POST /user, then
   loaded at a restart) over the same daemon with none, both after start-up has settled
   (target < 10 MiB).

Usage: /usr/bin/python3 bench/cast_bench.py [build/cmd/dirod/dirod] [rounds]; RESULTS=- prints
only. All traffic stays on 127.0.0.1; the daemon runs with --no-mdns (no discovery)."""

import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import requests

import benchlib

WHO = "cast_bench"
FAKE = benchlib.REPO / "tests" / "fakes" / "fake_chromecast.py"


class Fake:
    def __init__(self, tmp):
        self.log = tmp / "fake.jsonl"
        self.log.write_text("")
        self.proc = subprocess.Popen(["/usr/bin/python3", str(FAKE), "--log", str(self.log)],
                                     stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())

    def fetches(self):
        return [json.loads(x) for x in self.log.read_text().splitlines()
                if x and '"kind": "fetch"' in x]

    def wait_fetch(self, n, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            f = self.fetches()
            if len(f) >= n:
                return f[n - 1]
            time.sleep(0.002)
        raise SystemExit(f"{WHO}: the fake did not fetch")

    def stop(self):
        benchlib.stop(self.proc)


def admin(d):
    token = json.loads((d.base / "etc" / "admin.json").read_text())["admin-token"]
    return {"Authorization": "token=" + token}


def add_receiver(d, name, port):
    r = requests.post(d.url + "/user", headers=admin(d), timeout=30, data=json.dumps(
        {"Name": name, "BotUser": True,
         "Metadatas": {"DeviceIP": "127.0.0.1", "DevicePort": str(port)}}))
    if r.status_code != 200:
        raise SystemExit(f"{WHO}: POST /user {name} answered {r.status_code}: {r.text}")


def user_id(d, name):
    r = requests.get(d.url + "/user", headers=admin(d), timeout=30)
    for u in r.json().get("Users", []):
        if u["Name"] == name:
            return u["ID"]
    raise SystemExit(f"{WHO}: no user {name}")


def rss_settled(d):
    d.wait_idle()
    time.sleep(1)
    return benchlib.vmrss_kib(d.proc.pid)


def main():
    binary = str(Path(sys.argv[1] if len(sys.argv) > 1 else
                      benchlib.REPO / "build/cmd/dirod/dirod").resolve())
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    import pychromecast  # after the fake's own .proto: both register "cast_channel.proto"

    tmp = Path(tempfile.mkdtemp(prefix="dirod-cast-bench-"))
    fake = Fake(tmp)
    d = benchlib.Daemon(binary, tmp, WHO, ["--preview-size", "75x0"])
    try:
        token = benchlib.login(d, WHO)
        me = {"Authorization": "token=" + token}
        photo = benchlib.make_photo(tmp)
        import hashlib
        r = requests.post(f"{d.url}/asset/{hashlib.sha1(photo).hexdigest()}?ext=jpg",
                          headers=me, data=photo, timeout=60)
        name = r.json()["Name"]
        add_receiver(d, "tv", fake.port)
        tv = user_id(d, "tv")
        # Warm: the default media receiver is launched once.
        requests.post(f"{d.url}/cast/{tv}/{name}", headers=me, timeout=60).raise_for_status()
        fake.wait_fetch(1)
        n = 1
        ours = []
        for _ in range(rounds):
            t = time.perf_counter()
            r = requests.post(f"{d.url}/cast/{tv}/{name}", headers=me, timeout=60)
            r.raise_for_status()
            n += 1
            url = fake.wait_fetch(n)["url"]
            ours.append(time.perf_counter() - t)
        theirs = []
        for _ in range(rounds):
            t = time.perf_counter()
            cast = pychromecast.get_chromecast_from_host(
                ("127.0.0.1", fake.port, None, "Chromecast", "Fake"))
            cast.wait(timeout=10)
            cast.media_controller.play_media(url, "image/jpeg")
            n += 1
            fake.wait_fetch(n)
            theirs.append(time.perf_counter() - t)
            cast.disconnect(timeout=5)

        # Memory: none registered (but the one above), then 100 more loaded at a restart.
        d.stop()
        d = benchlib.Daemon(binary, tmp, WHO, ["--preview-size", "75x0"])
        none = rss_settled(d)
        for i in range(100):
            add_receiver(d, f"tv{i}", fake.port)
        d.stop()
        d = benchlib.Daemon(binary, tmp, WHO, ["--preview-size", "75x0"])
        hundred = rss_settled(d)
    finally:
        d.stop()
        fake.stop()

    ratio = statistics.median(ours) / statistics.median(theirs)
    grow = (hundred - none) / 1024
    section = (
        f"\n### Casting (cast_bench.py, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())})\n\n"
        f"{rounds} rounds each on a warm fake receiver; load average {benchlib.loadavg()}.\n\n"
        "| figure | value | target | |\n| --- | --- | --- | --- |\n"
        f"| POST /cast to fetch / pychromecast connect+play_media to fetch (medians) | "
        f"{statistics.median(ours) * 1000:.1f} ms / {statistics.median(theirs) * 1000:.1f} ms "
        f"({ratio:.2f}x) | <= 1.0 | {'met' if ratio <= 1.0 else 'missed'} |\n"
        f"| VmRSS with 100 receivers - with none | {grow:.1f} MiB ({none} KiB -> {hundred} KiB) "
        f"| < 10 MiB | {'met' if grow < 10 else 'missed'} |\n")
    benchlib.publish(section, benchlib.results_path())
    return 0


if __name__ == "__main__":
    sys.exit(main())
