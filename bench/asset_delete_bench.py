#!/usr/bin/python3
"""Deletion benchmark on the real dirod binary, all traffic on 127.0.0.1, everything on tmpfs.

In one run it records one `DELETE /asset` of ASSETS (1000) assets (each with its master, its
previews and a share) to the trash, against a plain script that does the same work on a copy of
the same store taken just before: in one SQLite transaction the rows of every asset in the
tables that point at it (share, asset_album, asset_album_geo, asset_album_label,
asset_album_camera_make, the nine metadata tables) and the asset row, then the previews
removed and the masters renamed into the trash day folder. The daemon also writes and forces
its durable file journal; the plain script forces nothing.
It prints the figures and appends a dated "Asset deletion" section to bench/RESULTS.md.

    /usr/bin/python3 bench/asset_delete_bench.py [DIROD_BINARY]   (default build/cmd/dirod/dirod)

Settings through the environment: ASSETS (1000), TMP (/dev/shm), RESULTS (bench/RESULTS.md;
"-" appends nothing). Needs ffmpeg and exiftool. Everything started here is stopped on exit;
the temp folder is removed.
"""

import hashlib
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import requests

sys.path.insert(0, str(Path(__file__).resolve().parent))
from benchlib import (START_LINE, dirod_binary, env_int, free_ports, loadavg,  # noqa: E402
                      publish, results_path, stop)

WHO = "asset_delete_bench"
TARGET_S = 5.0
METADATA = ["geo", "scene", "face", "recface", "text", "human", "similarity", "tag", "encrypt"]


def log(*a):
    print(WHO + ":", *a, file=sys.stderr, flush=True)


class Daemon:
    """The daemon on free loopback ports with its store under tmp/base and tmp/mnt/disk1."""

    def __init__(self, binary, tmp):
        self.base, self.mount = tmp / "base", tmp / "mnt"
        (self.mount / "disk1").mkdir(parents=True, exist_ok=True)
        self.port, webdev, https = free_ports(3)
        self.err_path = tmp / f"dirod-{self.port}.stderr"
        with open(self.err_path, "w") as err:
            self.proc = subprocess.Popen(
                [binary, "-b", str(self.base), "--mount-dir", str(self.mount), "-p",
                 str(self.port), "--port-webdev", str(webdev), "--port-https", str(https),
                 "--no-mdns", "--preview-size", "64x0", "--preview-size-video", "64x0"],
                cwd=tmp, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        deadline = time.monotonic() + 30
        while START_LINE not in self.log() and self.proc.poll() is None:
            if time.monotonic() > deadline:
                break
            time.sleep(0.05)
        if START_LINE not in self.log():
            self.stop()
            raise SystemExit(f"{WHO}: dirod did not start:\n" + self.log()[-3000:])
        self.url = f"http://127.0.0.1:{self.port}"

    def log(self):
        try:
            return self.err_path.read_text(errors="replace")
        except OSError:
            return ""

    def stop(self):
        stop(self.proc)


def user(d, name):
    r = requests.post(d.url + "/user", timeout=20, data=json.dumps(
        {"Name": name, "Password": "pw", "HomeDir": "disk1"}), headers=admin(d))
    if r.status_code != 200:
        raise SystemExit(f"{WHO}: POST /user answered {r.status_code}: {r.text}")
    r = requests.get(d.url + "/login", auth=(name, "pw:bench"), timeout=20)
    if r.status_code != 200:
        raise SystemExit(f"{WHO}: login answered {r.status_code}: {r.text}")
    body = r.json()
    return {"Authorization": "token=" + body["Token"]}, body["Userid"]


def admin(d):
    path = d.base / "etc" / "admin.json"
    if not path.exists():
        return {}
    return {"Authorization": "token=" + json.loads(path.read_text())["admin-token"]}


def seed_jpeg(tmp):
    path = tmp / "seed.jpg"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=160x120",
                    "-frames:v", "1", str(path)], check=True)
    subprocess.run(["exiftool", "-q", "-overwrite_original",
                    "-DateTimeOriginal=2021:03:04 05:06:07", str(path)], check=True)
    return path.read_bytes()


def upload_all(d, auth, seed, n):
    def one(i):
        data = seed + f"asset-{i}".encode()
        sha = hashlib.sha1(data).hexdigest()
        r = requests.post(f"{d.url}/asset/{sha}?ext=jpg", data=data, headers=auth, timeout=60)
        if r.status_code != 200:
            raise SystemExit(f"{WHO}: upload answered {r.status_code}: {r.text}")
        return r.json()["Name"]

    with ThreadPoolExecutor(4) as pool:
        return list(pool.map(one, range(n)))


def wait_previews(preview_dir, n, secs=300):
    deadline = time.monotonic() + secs
    while time.monotonic() < deadline:
        if preview_dir.is_dir() and len(list(preview_dir.iterdir())) >= n:
            return
        time.sleep(0.2)
    raise SystemExit(f"{WHO}: previews not made in {secs} s")


def plain_delete(db_path, home, aids):
    """The same rows and files, without the daemon: seconds taken."""
    day = "2021/03/04"
    master_dir = home / "Photos" / "master" / day
    preview_dir = home / "Photos" / "preview" / day
    trash_dir = home / "Photos" / "dirodTrash" / day
    start = time.monotonic()
    db = sqlite3.connect(db_path, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("BEGIN")
    tables = ["share", "asset_album", "asset_album_geo", "asset_album_label",
              "asset_album_camera_make"] + [f"metadata_{c}" for c in METADATA]
    for aid in aids:
        for t in tables:
            db.execute(f"DELETE FROM {t} WHERE asset_id = ?", (aid,))
        db.execute("DELETE FROM asset WHERE id = ?", (aid,))
    db.execute("COMMIT")
    db.close()
    trash_dir.mkdir(parents=True, exist_ok=True)
    names = sorted(os.listdir(preview_dir))
    wanted = {f"20210304_{a}" for a in aids}
    for n in names:
        base = n.split("_")[0] + "_" + n.split("_")[1].split(".")[0]
        if base in wanted:
            os.remove(preview_dir / n)
    for aid in aids:
        f = f"20210304_{aid}.jpg"
        os.rename(master_dir / f, trash_dir / f)
    return time.monotonic() - start


def main():
    binary = dirod_binary(WHO, sys.argv, "build/cmd/dirod/dirod", ["ffmpeg", "exiftool"])
    n = env_int("ASSETS", 1000)
    tmp = Path(tempfile.mkdtemp(prefix="dirod-delete-bench-", dir=os.environ.get("TMP",
                                                                                  "/dev/shm")))
    d = None
    try:
        seed = seed_jpeg(tmp)
        d = Daemon(binary, tmp)
        auth, uid = user(d, "bench")
        other, other_id = user(d, "peer")
        log(f"uploading {n} JPEGs")
        names = upload_all(d, auth, seed, n)
        for name in names:  # one share each, which the deletion removes
            r = requests.post(f"{d.url}/send/user/{other_id}/{name}", headers=auth, timeout=20)
            if r.status_code != 200:
                raise SystemExit(f"{WHO}: share answered {r.status_code}: {r.text}")
        home = Path(sqlite3.connect(d.base / "var" / "assets.db").execute(
            "SELECT home_dir FROM user WHERE id = ?", (uid,)).fetchone()[0])
        wait_previews(home / "Photos" / "preview" / "2021" / "03" / "04", n)
        time.sleep(1)
        d.stop()
        # The copy for the plain script: the database (checkpointed by the stop) and the files.
        ref = tmp / "ref"
        ref.mkdir()
        shutil.copy2(d.base / "var" / "assets.db", ref / "assets.db")
        ref_home = ref / "home"
        shutil.copytree(home, ref_home, symlinks=True)
        d = Daemon(binary, tmp)
        aids = [int(x.split(".")[0]) for x in names]
        body = json.dumps({"List": [{"ID": x, "Type": 0} for x in names]})
        load = loadavg()
        start = time.monotonic()
        r = requests.delete(d.url + "/asset", data=body, headers=auth, timeout=300)
        took = time.monotonic() - start
        if r.status_code != 200 or not all(i["Result"] for i in r.json()["List"]):
            raise SystemExit(f"{WHO}: DELETE /asset answered {r.status_code}: {r.text[:500]}")
        plain = plain_delete(ref / "assets.db", ref_home, aids)
    finally:
        if d is not None:
            d.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    stamp = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    met = "met" if took < TARGET_S else "**missed**"
    section = (
        f"\n### Asset deletion ({stamp})\n\n"
        f"One `DELETE /asset` of {n} assets to the trash (each with its master, previews and one "
        f"share), on tmpfs, load average {load}, against a plain Python script doing the same "
        f"row deletions (one SQLite transaction) and file removals and renames on a copy of the "
        f"same store. Command: `/usr/bin/python3 bench/asset_delete_bench.py`.\n\n"
        f"| run | seconds | target | |\n| --- | ---: | --- | --- |\n"
        f"| dirod DELETE /asset, {n} assets | {took:.3f} | < {TARGET_S:.0f} s | {met} |\n"
        f"| plain script, same rows and files | {plain:.3f} | | |\n"
        f"| ratio dirod / plain | {took / plain:.1f} | | |\n")
    publish(section, results_path())


if __name__ == "__main__":
    main()
