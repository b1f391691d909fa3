"""exiftool kept resident by the daemon: an upload's EXIF is what a fresh exiftool gives for the
same file, and no exiftool outlives the daemon, even one killed with SIGKILL."""

import hashlib
import json
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

from conftest import basic_auth, http_request, query_db

FILE_DATES = ("FileAccessDate", "FileInodeChangeDate", "FileModifyDate")


def children(pid, name):
    """Pids of the living children of `pid` whose command line holds `name`."""
    out = []
    for p in Path("/proc").iterdir():
        if not p.name.isdigit():
            continue
        try:
            stat = (p / "stat").read_text()
            cmdline = (p / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[0] != "Z" and int(fields[1]) == pid and name in cmdline:
            out.append(int(p.name))
    return out


def alive(pid):
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


def login(d, base_dir, first):
    if first:
        r = http_request(d.port, "POST", "/user", body=json.dumps(
            {"Name": "mia", "Password": "pw", "HomeDir": "disk1"}).encode())
        assert r.status == 200, r.body
    r = http_request(d.port, "GET", "/login",
                     headers={"Authorization": basic_auth("mia", "pw", "phone")})
    assert r.status == 200, r.body
    return {"Authorization": "token=" + json.loads(r.body)["Token"]}


def test_upload_exif_equals_a_fresh_exiftool(start_daemon, mount_dir, base_dir, tmp_path):
    (mount_dir / "disk1").mkdir()
    d = start_daemon()
    auth = login(d, base_dir, True)
    jpg = tmp_path / "a.jpg"
    subprocess.run(["vips", "black", str(jpg), "64", "48"], check=True)
    subprocess.run(["exiftool", "-q", "-overwrite_original", "-DateTimeOriginal=2021:03:04 05:06:07",
                    "-GPSLatitude=12.5", "-GPSLatitudeRef=N", "-Make=Acme", "-Model=Snap 3",
                    str(jpg)], check=True)
    data = jpg.read_bytes()
    sha = hashlib.sha1(data).hexdigest()
    r = http_request(d.port, "POST", f"/asset/{sha}?ext=jpg", headers=auth, body=data)
    assert r.status == 200, r.body
    aid = int(json.loads(r.body)["Name"].split(".")[0])
    stored = json.loads(query_db(base_dir, "SELECT exif FROM asset WHERE id = ?", (aid,))[0][0])

    # The same bytes at the path the daemon read (the partial upload, gone after the move),
    # read by a fresh exiftool with the daemon's command line.
    home = Path(query_db(base_dir, "SELECT home_dir FROM user WHERE user_name = 'mia'")[0][0])
    partial = home / ".dirodTemp" / sha
    assert stored[0]["SourceFile"] == str(partial)
    shutil.copy(jpg, partial)
    os.chmod(partial, int(str(stored[0]["FilePermissions"]), 8) & 0o777)
    out = tmp_path / "out"
    out.mkdir()
    subprocess.run(["exiftool", "-n", "-c", "'%.10f'", "-j", "-w", f"{out}/output%c.json",
                    str(partial)], check=True, capture_output=True)
    fresh = json.loads((out / "output.json").read_text())
    partial.unlink()
    for rows in (stored, fresh):
        for row in rows:
            for k in FILE_DATES:
                row.pop(k, None)
    assert stored == fresh
    assert stored[0]["Make"] == "Acme"
    assert d.stop() == 0


def test_no_exiftool_outlives_the_daemon(start_daemon, mount_dir):
    d = start_daemon("--max-upload", "2")
    deadline = time.monotonic() + 20
    while len(children(d.proc.pid, "stay_open")) < 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    kids = children(d.proc.pid, "stay_open")
    assert len(kids) == 2

    d.proc.send_signal(signal.SIGKILL)
    d.proc.wait()
    deadline = time.monotonic() + 10
    while any(alive(k) for k in kids) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not any(alive(k) for k in kids)

    # A daemon stopped the usual way stops its processes too.
    d = start_daemon()
    deadline = time.monotonic() + 20
    while not children(d.proc.pid, "stay_open") and time.monotonic() < deadline:
        time.sleep(0.05)
    kids = children(d.proc.pid, "stay_open")
    assert kids
    assert d.stop() == 0
    assert not any(alive(k) for k in kids)
