"""Disks below the mount directory, backup to a second disk, and the maintenance loop's passes,
against the real daemon with Debian's rsync, ffmpeg and exiftool."""

import hashlib
import json
import os
import re
import sqlite3
import time

import pytest

from conftest import admin_token, http_request, query_db
from conftest import basic_auth
from library import error, make_jpeg, Client

NO_LOOP = ("--backup-time", "02:00")  # two parts: no maintenance loop
FAST = ("--timings", "preview-poll=200ms")  # a pass waits for the preview queue in short polls


def admin(base_dir):
    return {"Authorization": "token=" + admin_token(base_dir)}


def make_user(d, base_dir, name, home="disk1", first=False):
    headers = {} if first else admin(base_dir)
    r = http_request(d.port, "POST", "/user", headers=headers, body=json.dumps(
        {"Name": name, "Password": "pw", "HomeDir": home}).encode())
    assert r.status == 200, r.body
    r = http_request(d.port, "GET", "/login", headers={"Authorization": basic_auth(name, "pw", "phone")})
    assert r.status == 200, r.body
    return json.loads(r.body)["Token"]


def wait_log(d, text, count=1, timeout=60):
    end = time.time() + timeout
    while time.time() < end:
        if d.log().count(text) >= count:
            return
        time.sleep(0.1)
    pytest.fail(f"no {count}x {text!r} in the log:\n{d.log()[-3000:]}")


def pass_lines(d):
    return pass_lines_of(d.log())


def pass_lines_of(text):
    keep = ("start backup", "complete backup db", "complete backup asset",
            "start generate missed preview", "start consistency check", "complete consistency",
            "next backup is scheduled at")
    out = []
    for line in text.splitlines():
        for k in keep:
            if k in line:
                out.append(k)
    return out


# ---- disks ---------------------------------------------------------------------------------------

def test_mount_listing(start_daemon, mount_dir, base_dir):
    for name in ("disk1", ".hidden", "_tmp"):
        (mount_dir / name).mkdir()
    (mount_dir / "file.txt").write_text("x")
    os.mkdir(os.path.join(bytes(mount_dir), b"\xd7\x90disk"))
    probe = mount_dir / "disk1" / "dirod_probe_write"
    probe.mkdir()
    (probe / "keep").write_text("mine")
    d = start_daemon(*NO_LOOP)
    r = http_request(d.port, "GET", "/mount")  # open while no ordinary user exists
    assert r.status == 200, r.body
    got = json.loads(r.body)
    assert [m["Dir"] for m in got] == ["mount", "mount/disk1"]
    assert all(m["Type"] == "LocalFS" and m["Error"] == "" for m in got)
    assert got[0]["TotalSize"] > 0
    assert (probe / "keep").read_text() == "mine"
    assert sorted(p.name for p in (mount_dir / "disk1").iterdir()) == ["dirod_probe_write"]

    token = make_user(d, base_dir, "mia", home="disk1", first=True)
    (mount_dir / "mia").mkdir()  # a folder named after a real user is not listed
    r = http_request(d.port, "GET", "/system/mount")
    assert r.status == 401
    r = http_request(d.port, "GET", "/system/mount", headers={"Authorization": "token=" + token})
    assert [m["Dir"] for m in json.loads(r.body)] == ["mount", "mount/disk1"]
    r = http_request(d.port, "DELETE", "/system/mount?path=%2Fmedia%2Fdisk1",
                     headers={"Authorization": "token=" + token})
    assert (r.status, r.body) == (400, error(16, "Not implemented"))


def test_mount_listing_without_mount_dir(start_daemon, tmp_path):
    d = start_daemon(*NO_LOOP, "--mount-dir", str(tmp_path / "gone"))
    r = http_request(d.port, "GET", "/mount")
    assert (r.status, r.body) == (500, error(14, "Device is not mounted yet"))


# ---- setting a backup ----------------------------------------------------------------------------

@pytest.fixture
def two_users(start_daemon, mount_dir, base_dir):
    for disk in ("disk1", "disk2"):
        (mount_dir / disk).mkdir()
    d = start_daemon(*NO_LOOP)
    mia = make_user(d, base_dir, "mia", first=True)
    bob = make_user(d, base_dir, "bob")
    return d, mia, bob


@pytest.mark.parametrize("why, body, who, status, text", [
    ("local without token", {"Username": "mia", "DestDisk": "disk2"}, None, 200, None),
    ("another user's name", {"Username": "bob", "DestDisk": "disk2"}, "mia", 400, "Invalid user"),
    ("unknown name", {"Username": "zed", "DestDisk": "disk2"}, "mia", 400, "Invalid user"),
    ("empty DestDisk", {"Username": "mia", "DestDisk": ""}, "mia", 500,
     "empty backup directory is provided"),
    ("the mount folder's name", {"Username": "mia", "DestDisk": "mount"}, "mia", 500,
     "user's backup directory can not be in the same mount directory"),
    ("outside the mount dir", {"Username": "mia", "DestDisk": "/etc"}, "mia", 400, None),
    ("a missing disk folder", {"Username": "mia", "DestDisk": "disk9"}, "mia", 500,
     "Device is not mounted yet"),
    ("inside another user's home", {"Username": "mia", "DestDisk": "{mount}/disk1/bob"}, "mia",
     400, None),
])
def test_set_backup(two_users, mount_dir, base_dir, why, body, who, status, text):
    d, mia, bob = two_users
    headers = {"Authorization": "token=" + mia} if who == "mia" else {}
    body = {k: v.replace("{mount}", str(mount_dir)) for k, v in body.items()}
    r = http_request(d.port, "POST", "/system/backup", headers=headers,
                     body=json.dumps(body).encode())
    assert r.status == status, (why, r.body)
    if text is not None and status != 200:
        assert json.loads(r.body)["text"].endswith(text), (why, r.body)
    rows = dict(query_db(base_dir, "SELECT user_name, backup_dir FROM user"))
    if status == 200:
        assert rows["mia"] == str(mount_dir / "disk2" / "mia")
        assert (mount_dir / "disk2" / "mia" / ".zuvi" / "disk_uuid").read_text() == "LocalFS:"
    else:
        assert rows["mia"] == "" and rows["bob"] == "", why
        assert not (mount_dir / "disk2" / "mia").exists(), why


def test_set_backup_from_ipv6_loopback_needs_a_token(two_users):
    d, mia, bob = two_users
    r = http_request(d.port, "POST", "/system/backup", host="::1",
                     body=json.dumps({"Username": "mia", "DestDisk": "disk2"}).encode())
    assert r.status == 401, r.body


# ---- backup passes -------------------------------------------------------------------------------

def test_backup_pass_copies_masters_trash_and_the_database(start_daemon, mount_dir, base_dir,
                                                           tmp_path):
    for disk in ("disk1", "disk2"):
        (mount_dir / disk).mkdir()
    d = start_daemon(*FAST, "--preview-size", "75x0", "--preview-size-video", "160x0")
    wait_log(d, "next backup is scheduled at", 2)  # the start-up pass and its check
    token = make_user(d, base_dir, "mia", first=True)
    c = Client(d, token, make_jpeg(tmp_path), "mia")
    r = c.req("POST", "/system/backup", body={"Username": "mia", "DestDisk": "disk2"})
    assert r.status == 200, r.body
    names = c.uploads(3)
    home = mount_dir / "disk1" / "mia"
    (home / "Photos" / "master" / ".DS_Store").write_text("finder")
    assert c.req("PUT", "/system/backup").status == 200
    wait_log(d, "complete backup asset", 2)
    wait_log(d, "next backup is scheduled at", 3)
    backup = mount_dir / "disk2" / "mia"
    src = sorted(p.relative_to(home / "Photos") for p in (home / "Photos" / "master").rglob("*")
                 if p.is_file() and p.name != ".DS_Store")
    dst = sorted(p.relative_to(backup / "Photos") for p in (backup / "Photos" / "master").rglob("*")
                 if p.is_file())
    assert src == dst and len(src) == 3
    for rel in src:
        assert (home / "Photos" / rel).read_bytes() == (backup / "Photos" / rel).read_bytes()
    assert not list((backup / "Photos").rglob(".DS_Store"))
    for folder in (home, backup):
        db = folder / "assets.db"
        assert os.stat(db).st_mode & 0o777 == 0o600
        with sqlite3.connect(db) as con:
            assert con.execute("PRAGMA integrity_check").fetchone() == ("ok",)
            assert con.execute("SELECT count(*) FROM asset").fetchone() == (3,)
            assert con.execute("SELECT count(*) FROM token").fetchone() == (0,)  # no live logins
    assert not list((backup / ".zuvi" / "rsync-tmp").iterdir())

    # A second pass copies new files only and keeps what was deleted at home.
    gone = home / "Photos" / dst[0]
    kept = (backup / "Photos" / dst[0]).read_bytes()
    gone.unlink()
    c.uploads(1)
    assert c.req("PUT", "/system/backup").status == 200
    wait_log(d, "next backup is scheduled at", 4)
    assert (backup / "Photos" / dst[0]).read_bytes() == kept
    assert len([p for p in (backup / "Photos" / "master").rglob("*") if p.is_file()]) == 4


def test_unplugged_backup_disk_gets_nothing(start_daemon, mount_dir, base_dir, tmp_path):
    for disk in ("disk1", "disk2"):
        (mount_dir / disk).mkdir()
    d = start_daemon(*FAST)
    wait_log(d, "next backup is scheduled at", 2)
    token = make_user(d, base_dir, "mia", first=True)
    c = Client(d, token, make_jpeg(tmp_path), "mia")
    assert c.req("POST", "/system/backup",
                 body={"Username": "mia", "DestDisk": "disk2"}).status == 200
    c.uploads(1)
    # The disk is swapped for an empty folder (its marker gone).
    (mount_dir / "disk2").rename(mount_dir / "disk2.old")
    (mount_dir / "disk2").mkdir()
    (mount_dir / "disk2" / "mia").mkdir()
    assert c.req("PUT", "/system/backup").status == 200
    wait_log(d, "next backup is scheduled at", 3)
    assert sorted(p.name for p in (mount_dir / "disk2" / "mia").iterdir()) == []
    assert "backup dir %s is not mounted" % (mount_dir / "disk2" / "mia") in d.log()


# ---- the loop ------------------------------------------------------------------------------------

def test_startup_gives_a_full_pass_then_a_check_only_pass(start_daemon):
    d = start_daemon()
    wait_log(d, "next backup is scheduled at", 2)
    assert pass_lines(d) == [
        "start backup", "complete backup db", "complete backup asset",
        "start generate missed preview", "next backup is scheduled at",
        "start backup", "start consistency check", "complete consistency",
        "next backup is scheduled at"]
    r = re.search(r"next backup is scheduled at (\S+ \S+)", d.log())
    assert r and r.group(1).endswith("02:00:00")


@pytest.mark.parametrize("interval, first", [("0", "start consistency check"),
                                             ("7", "start generate missed preview")])
def test_check_interval(start_daemon, interval, first):
    d = start_daemon("--check-interval", interval)
    wait_log(d, "next backup is scheduled at", 2)
    assert pass_lines(d)[3] == first


def test_backup_time_seconds_ahead_runs_a_full_pass(start_daemon):
    ahead = time.localtime(time.time() + 4)
    d = start_daemon("--backup-time", time.strftime("%H:%M:%S", ahead))
    wait_log(d, "next backup is scheduled at", 3, timeout=30)
    lines = pass_lines(d)
    assert lines.count("start backup") == 3
    assert lines.count("complete backup db") == 2  # full, check-only, full


def test_triggers_and_the_gate(start_daemon, base_dir):
    d = start_daemon()
    wait_log(d, "next backup is scheduled at", 2)
    token = make_user(d, base_dir, "mia", first=True)
    auth = {"Authorization": "token=" + token}
    assert http_request(d.port, "PUT", "/system/backup", headers=auth).status == 200
    wait_log(d, "next backup is scheduled at", 3)
    assert http_request(d.port, "POST", "/system/ccheck", headers=auth).status == 200
    wait_log(d, "next backup is scheduled at", 4)
    lines = pass_lines(d)
    third = lines[lines.index("next backup is scheduled at", 8) + 1:]
    assert third[:3] == ["start backup", "complete backup db", "complete backup asset"]
    assert "start generate missed preview" not in third[:4]  # backup-only: no repair
    assert lines[-4:] == ["start backup", "start consistency check", "complete consistency",
                          "next backup is scheduled at"]


def test_no_loop_with_a_two_part_backup_time(start_daemon, base_dir):
    d = start_daemon(*NO_LOOP)
    token = make_user(d, base_dir, "mia", first=True)
    t0 = time.monotonic()
    r = http_request(d.port, "POST", "/system/ccheck", headers={"Authorization": "token=" + token})
    assert (r.status, r.body) == (503, error(26, "Service is in maintenance mode"))
    assert time.monotonic() - t0 < 2
    time.sleep(1.5)
    assert "start backup" not in d.log()


def test_repair_brings_back_a_deleted_preview(start_daemon, mount_dir, base_dir, tmp_path):
    """A photo's and a live-photo bundle's preview are deleted; the next full pass makes them
    again, the bundle's from its still image (the bundle itself is no image)."""
    import subprocess
    import zipfile
    (mount_dir / "disk1").mkdir()
    sizes = ("--preview-size", "75x0", "--preview-size-video", "160x0")
    d = start_daemon(*sizes)
    token = make_user(d, base_dir, "mia", first=True)
    c = Client(d, token, make_jpeg(tmp_path), "mia")
    (photo, _), = c.uploads(1)
    movie = tmp_path / "live.mov"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=64x48:d=1",
                    "-pix_fmt", "yuv420p", str(movie)], check=True, capture_output=True)
    still = c.seed + b"still"
    z = tmp_path / "live.zip"
    with zipfile.ZipFile(z, "w") as f:
        f.writestr("IMG_1.jpg", still)
        f.writestr("IMG_1.mov", movie.read_bytes())
    total = hashlib.sha1((hashlib.sha1(still).hexdigest()
                          + hashlib.sha1(movie.read_bytes()).hexdigest()).encode()).hexdigest()
    r = c.req("POST", f"/asset/{total}?ext=zip", body=z.read_bytes())
    assert r.status == 200, r.body
    bundle = json.loads(r.body)["Name"]
    previews = mount_dir / "disk1" / "mia" / "Photos" / "preview"

    def webp_of(name):
        aid = name.split(".")[0]
        return [p for p in previews.rglob(f"*_{aid}_*.webp")]

    end = time.time() + 30
    while time.time() < end and not (webp_of(photo) and webp_of(bundle)):
        time.sleep(0.1)
    gone = webp_of(photo) + webp_of(bundle)
    assert len(gone) == 2, gone
    for p in gone:
        p.unlink()
    d.stop()
    d = start_daemon(*sizes)
    wait_log(d, "start generate missed preview")
    end = time.time() + 30
    while time.time() < end and not all(p.exists() for p in gone):
        time.sleep(0.1)
    assert all(p.exists() and p.stat().st_size > 0 for p in gone), gone


@pytest.mark.parametrize("disk_there", [True, False])
def test_db_clean_removes_rows_of_missing_masters_only_with_the_disk(
        start_daemon, mount_dir, base_dir, tmp_path, disk_there):
    (mount_dir / "disk1").mkdir()
    d = start_daemon(*NO_LOOP)
    token = make_user(d, base_dir, "mia", first=True)
    c = Client(d, token, make_jpeg(tmp_path), "mia")
    (name, _), _ = c.uploads(2)
    master = next((mount_dir / "disk1" / "mia" / "Photos" / "master").rglob(f"*_{name}"))
    d.stop()
    if disk_there:
        master.unlink()
    else:
        (mount_dir / "disk1").rename(mount_dir / "disk1.away")
    d = start_daemon(*FAST, "--db-clean")
    wait_log(d, "next backup is scheduled at", 1)
    count = query_db(base_dir, "SELECT count(*) FROM asset")[0][0]
    assert count == (1 if disk_there else 2)
    if not disk_there:
        assert not (mount_dir / "disk1").exists()


def test_the_seeded_check_through_the_loop(dirod_bin, base_dir, start_daemon):
    """The consistency check's seeded library (tests/unit/ccheck_library.h): the start-up pass
    checks first (check interval 0) and GET /system/ccheck gives the expected report; POST runs
    another check pass."""
    import subprocess
    from pathlib import Path
    tool = Path(dirod_bin).resolve().parents[2] / "handler" / "handler_ccheck_test"
    if not tool.exists():
        pytest.skip("no handler_ccheck_test beside the daemon")
    env = dict(os.environ, DIROD_CCHECK_SEED_DIR=str(base_dir))
    subprocess.run([str(tool), "--gtest_filter=CcheckSeed.*"], env=env, check=True,
                   capture_output=True, timeout=120)
    expected = (base_dir / "ccheck_expected_plain.txt").read_bytes()
    # The start-up check-only pass waits an hour, so the first report stays the one read.
    d = start_daemon("--check-interval", "0", "--timings", "ccheck-delay=1h;preview-poll=200ms")
    wait_log(d, "complete consistency")
    r = http_request(d.port, "GET", "/login", headers={"Authorization": basic_auth("ann", "pw", "phone")})
    token = json.loads(r.body)["Token"]
    auth = {"Authorization": "token=" + token}
    wait_log(d, "next backup is scheduled at")
    r = http_request(d.port, "GET", "/system/ccheck?plain=1", headers=auth)
    assert (r.status, r.body) == (200, expected)
    r = http_request(d.port, "POST", "/system/ccheck", headers=auth)
    assert r.status == 200, r.body
    wait_log(d, "complete consistency", 2)


# ---- faults of the backup step -------------------------------------------------------------------

def fake_rsync(tmp_path, script):
    """A folder holding an rsync of `script` (shell), and the daemon's environment finding it
    first on PATH."""
    tools = tmp_path / "fakebin"
    tools.mkdir(exist_ok=True)
    (tools / "rsync").write_text("#!/bin/sh\n" + script)
    (tools / "rsync").chmod(0o755)
    return tools, {"PATH": f"{tools}:{os.environ['PATH']}"}


def last_backup(d, token):
    r = http_request(d.port, "GET", "/system", headers={"Authorization": "token=" + token})
    assert r.status == 200, r.body
    return json.loads(r.body)["LastBackup"]


def backup_log(base_dir):
    return (base_dir / "var" / "log" / "dirod_backup.log").read_text(errors="replace")


def files_below(folder):
    return {p.relative_to(folder): p for p in folder.rglob("*") if p.is_file()}


def test_failing_rsync_of_two_users_composes_newest_first(start_daemon, mount_dir, base_dir,
                                                          tmp_path):
    for disk in ("disk1", "disk2"):
        (mount_dir / disk).mkdir()
    tools, env = fake_rsync(tmp_path, "printf 'rsync: fake failure for %s' \"$6\"\nexit 23\n")
    d = start_daemon(*FAST, env=env)
    wait_log(d, "next backup is scheduled at", 2)
    tokens = {"mia": make_user(d, base_dir, "mia", first=True),
              "bob": make_user(d, base_dir, "bob")}
    for name, token in tokens.items():
        c = Client(d, token, make_jpeg(tmp_path), name)
        c.uploads(1)
        assert c.req("POST", "/system/backup",
                     body={"Username": name, "DestDisk": "disk2"}).status == 200
    assert http_request(d.port, "PUT", "/system/backup",
                        headers={"Authorization": "token=" + tokens["mia"]}).status == 200
    wait_log(d, "next backup is scheduled at", 3)

    def run_text(name):
        src = mount_dir / "disk1" / name / "Photos" / "master"
        dst = mount_dir / "disk2" / name / "Photos"
        tmp = mount_dir / "disk2" / name / ".zuvi" / "rsync-tmp"
        return (f"{tools}/rsync -rt --exclude=.DS_Store --exclude=.AppleDouble --ignore-existing "
                f"--temp-dir={tmp} {src} {dst}:  rsync: fake failure for {src}: exit status 23")

    got = last_backup(d, tokens["mia"])
    for name in ("bob", "mia"):
        assert got[name]["AssetRetCode"] == run_text(name)
        assert got[name]["LastAssetSuccess"] == "0001-01-01T00:00:00Z"
    # The users go in name order, so mia's failure is the newest and stands first.
    composed = (f"while backup asset to mia, got {run_text('mia')}: "
                f"while backup asset to bob, got {run_text('bob')}")
    assert f"while backup asset, got {composed}" in d.log()
    log = backup_log(base_dir)
    for name in ("bob", "mia"):
        assert f"while backup asset to {name}, got {run_text(name)}" in log
        assert f"while backup {name}'s [{{{mount_dir}/disk1/{name}/Photos/master" in log
    assert d.log().count("complete backup asset") == 1  # the start-up pass's only


def test_rsync_killed_amid_a_large_master(start_daemon, mount_dir, base_dir, tmp_path):
    """rsync is slowed down (Debian's rsync with a bandwidth limit) while a marker file exists,
    and every one of its processes is killed once its temporary copy of a 300 MB master has
    begun. The pass records the failure and leaves no partial file in Photos; the next pass
    completes the backup."""
    for disk in ("disk1", "disk2"):
        (mount_dir / disk).mkdir()
    slow = tmp_path / "slow"
    tools, env = fake_rsync(tmp_path, f'if [ -e {slow} ]; then exec /usr/bin/rsync '
                                      f'--bwlimit=20000 "$@"; fi\nexec /usr/bin/rsync "$@"\n')
    d = start_daemon(*FAST, env=env)
    wait_log(d, "next backup is scheduled at", 2)
    token = make_user(d, base_dir, "mia", first=True)
    c = Client(d, token, make_jpeg(tmp_path), "mia")
    assert c.req("POST", "/system/backup",
                 body={"Username": "mia", "DestDisk": "disk2"}).status == 200
    c.uploads(2)
    big = c.seed + os.urandom(1 << 20) * 300  # JPEG readers stop at the image's end marker
    r = http_request(d.port, "POST", f"/asset/{hashlib.sha1(big).hexdigest()}?ext=jpg",
                     headers=c.auth, body=big, timeout=120)
    assert r.status == 200, r.body
    del big
    home = mount_dir / "disk1" / "mia" / "Photos"
    backup = mount_dir / "disk2" / "mia" / "Photos"
    tmp = mount_dir / "disk2" / "mia" / ".zuvi" / "rsync-tmp"

    slow.touch()
    assert c.req("PUT", "/system/backup").status == 200
    end = time.time() + 60
    while time.time() < end:
        if tmp.exists() and any(p.stat().st_size > (20 << 20) for p in tmp.iterdir()):
            break
        time.sleep(0.02)
    else:
        pytest.fail("rsync wrote no temporary copy of the large master")
    # A pass is in progress: the gate refuses the check route with its plain text.
    r = c.req("POST", "/system/ccheck")
    assert (r.status, r.body) == (503, b"Service is in maintenance mode\n")
    killed = 0
    for pid in sorted((p for p in os.listdir("/proc") if p.isdigit()), key=int):
        try:
            argv = open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")
        except OSError:
            continue
        if argv[0].endswith(b"rsync") and f"--temp-dir={tmp}".encode() in argv:
            try:
                os.kill(int(pid), 9)
                killed += 1
            except ProcessLookupError:
                pass
    assert killed >= 1
    wait_log(d, "next backup is scheduled at", 3)
    got = last_backup(d, token)["mia"]
    # The first rsync process killed is its parent, which then ends "signal: killed" unless
    # it saw its helpers die first.
    assert got["AssetRetCode"].startswith(f"{tools}/rsync -rt "), got
    assert re.search(r": (signal: killed|exit status \d+)$", got["AssetRetCode"]), got
    assert list(tmp.iterdir()) == []
    masters = files_below(home)
    for rel, p in files_below(backup).items():
        assert p.read_bytes() == (home / rel).read_bytes(), rel  # nothing partial in Photos

    slow.unlink()
    assert c.req("PUT", "/system/backup").status == 200
    wait_log(d, "next backup is scheduled at", 4)
    assert last_backup(d, token)["mia"]["AssetRetCode"] == ""
    copied = files_below(backup)
    want = {rel for rel in masters if rel.parts[0] == "master"}
    assert set(copied) == want and len(want) == 3
    for rel in want:
        assert copied[rel].read_bytes() == masters[rel].read_bytes(), rel
    assert list(tmp.iterdir()) == []


def test_database_copy_under_a_write_loop(start_daemon, mount_dir, base_dir, tmp_path):
    """Albums and uploads are written without pause while a pass copies a database of some
    200 MB (a filler table): the copy ends while the writes go on, and the copies pass
    integrity_check and hold one moment's rows, between what was there before and after the
    pass."""
    import threading
    for disk in ("disk1", "disk2"):
        (mount_dir / disk).mkdir()
    d = start_daemon(*FAST)
    wait_log(d, "next backup is scheduled at", 2)
    token = make_user(d, base_dir, "mia", first=True)
    c = Client(d, token, make_jpeg(tmp_path), "mia")
    assert c.req("POST", "/system/backup",
                 body={"Username": "mia", "DestDisk": "disk2"}).status == 200
    with sqlite3.connect(base_dir / "var" / "assets.db", timeout=30) as con:
        con.execute("CREATE TABLE test_filler (b BLOB)")
        con.executemany("INSERT INTO test_filler VALUES (randomblob(1048576))", [()] * 200)

    stop = threading.Event()
    writes = [0]
    failures = []

    def albums(tag):
        i = 0
        while not stop.is_set():
            i += 1
            r = c.req("POST", "/album", body={"Title": f"{tag}-{i}"})
            if r.status != 200:
                failures.append(r.body)
            writes[0] += 1

    def uploads():
        w = Client(d, token, c.seed, "loop")
        while not stop.is_set():
            w.upload()
            writes[0] += 1

    threads = [threading.Thread(target=albums, args=(t,)) for t in ("a", "b")]
    threads.append(threading.Thread(target=uploads))
    for t in threads:
        t.start()
    try:
        while writes[0] < 30:
            time.sleep(0.01)
        before = {t: query_db(base_dir, f"SELECT count(*) FROM {t}")[0][0] for t in ("album", "asset")}
        assert c.req("PUT", "/system/backup").status == 200
        end = time.time() + 60
        while time.time() < end and d.log().count("complete backup db") < 2:
            time.sleep(0.05)
        during = writes[0]
        time.sleep(0.2)
        assert writes[0] > during, "the writers stopped"
        assert d.log().count("complete backup db") == 2, "the copy did not end under the writes"
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert not failures
    wait_log(d, "next backup is scheduled at", 3)
    after = {t: query_db(base_dir, f"SELECT count(*) FROM {t}")[0][0] for t in ("album", "asset")}
    for folder in (mount_dir / "disk1" / "mia", mount_dir / "disk2" / "mia"):
        with sqlite3.connect(folder / "assets.db") as con:
            assert con.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
            assert con.execute("PRAGMA foreign_key_check").fetchall() == []
            assert con.execute("SELECT count(*) FROM test_filler").fetchone() == (200,)
            for table in ("album", "asset"):
                n = con.execute(f"SELECT count(*) FROM {table}").fetchone()[0]
                assert before[table] <= n <= after[table], (folder, table)
    # Both copies come from the one snapshot of the pass.
    assert ((mount_dir / "disk1" / "mia" / "assets.db").read_bytes()
            == (mount_dir / "disk2" / "mia" / "assets.db").read_bytes())


# ---- the wait for the preview queue --------------------------------------------------------------

def slow_ffmpeg_tools(tmp_path, delay):
    """A tool folder whose ffmpeg sleeps `delay` seconds before doing its work; the other tools
    are the system's."""
    import shutil
    tools = tmp_path / "tools"
    tools.mkdir()
    (tools / "ffmpeg").write_text(f'#!/bin/sh\nsleep {delay}\nexec ffmpeg "$@"\n')
    (tools / "ffmpeg").chmod(0o755)
    for tool in ("ffprobe", "exiftool", "rsync"):
        (tools / tool).symlink_to(shutil.which(tool))
    return tools


def queue_videos(c, tmp_path, n):
    """Uploads `n` distinct short videos; each queues its preview jobs."""
    import subprocess
    video = tmp_path / "v.mp4"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=64x48:d=1",
                    "-pix_fmt", "yuv420p", "-metadata", "creation_time=2021-03-04T05:06:07Z",
                    str(video)], check=True, capture_output=True)
    for i in range(n):
        data = video.read_bytes() + bytes([i])
        r = c.req("POST", f"/asset/{hashlib.sha1(data).hexdigest()}?ext=mp4", body=data)
        assert r.status == 200, r.body


def test_a_pass_waits_for_queued_previews(start_daemon, mount_dir, base_dir, tmp_path):
    (mount_dir / "disk1").mkdir()
    tools = slow_ffmpeg_tools(tmp_path, 1)
    d = start_daemon("--exe-dir", str(tools), "--timings", "preview-poll=1s")
    wait_log(d, "next backup is scheduled at", 2)
    token = make_user(d, base_dir, "mia", first=True)
    c = Client(d, token, make_jpeg(tmp_path), "mia")
    queue_videos(c, tmp_path, 1)  # a few jobs of a second each
    assert c.req("PUT", "/system/backup").status == 200
    wait_log(d, "next backup is scheduled at", 3, timeout=30)
    log = d.log()
    tail = log[log.rindex("next backup is scheduled at", 0, log.index("inqueue preview jobs")):]
    polls = re.findall(r'level=info msg="(\d+) inqueue preview jobs"', tail)
    assert 2 <= len(polls) < 12 and all(int(n) > 0 for n in polls), polls
    # The backup starts once the queue is empty, and the pass is a whole one.
    assert tail.rindex("inqueue preview jobs") < tail.index("start backup")
    assert "seems some inqueue preview jobs" not in log
    assert tail.count("complete backup asset") == 1


def test_a_queue_that_stays_busy(start_daemon, mount_dir, base_dir, tmp_path):
    """After the 12th poll a pass with a backup still copies and backs up (without repair and
    check); a check-only pass gives up, leaving the time stamps and so /system/ccheck open."""
    for disk in ("disk1", "disk2"):
        (mount_dir / disk).mkdir()
    tools = slow_ffmpeg_tools(tmp_path, 8)
    d = start_daemon("--exe-dir", str(tools), "--check-interval", "0",
                     "--timings", "preview-poll=100ms")
    wait_log(d, "next backup is scheduled at", 2)
    token = make_user(d, base_dir, "mia", first=True)
    c = Client(d, token, make_jpeg(tmp_path), "mia")
    assert c.req("POST", "/system/backup",
                 body={"Username": "mia", "DestDisk": "disk2"}).status == 200
    queue_videos(c, tmp_path, 3)
    log0 = len(d.log())

    # A backup-only pass with check interval 0 would end with a check: the busy queue leaves it
    # out, but the backup runs.
    assert c.req("PUT", "/system/backup").status == 200
    wait_log(d, "next backup is scheduled at", 3, timeout=20)
    first = d.log()[log0:]
    assert len(re.findall(r'msg="\d+ inqueue preview jobs"', first)) == 12
    assert 'level=warning msg="seems some inqueue preview jobs, retry tomorrow"' in first
    assert [k for k in pass_lines_of(first)] == [
        "start backup", "complete backup db", "complete backup asset",
        "next backup is scheduled at"]
    assert (mount_dir / "disk2" / "mia" / "assets.db").exists()
    assert last_backup(d, token)["mia"]["AssetRetCode"] == ""

    # A check-only pass gives up at once after its polls.
    log1 = len(d.log())
    assert c.req("POST", "/system/ccheck").status == 200
    wait_log(d, "next backup is scheduled at", 4, timeout=20)
    second = d.log()[log1:]
    assert "seems some inqueue preview jobs, retry tomorrow" in second
    assert pass_lines_of(second) == ["next backup is scheduled at"]
    r = c.req("POST", "/system/ccheck")  # no pass in progress: the gate lets it through
    assert r.status == 200, r.body
