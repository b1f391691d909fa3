"""Database replication into every ordinary user's HOME/.zuvi/db (litestream as the daemon's
child) and the restore from one user's replica (POST /system/restore/db/{userName})."""

import json
import os
import shutil
import signal
import sqlite3
import subprocess
import time

import pytest

from conftest import admin_token, http_request, query_db
from library import error, open_library

pytestmark = pytest.mark.skipif(shutil.which("litestream") is None,
                                reason="litestream is not installed (scripts/install-deps.sh)")

FLAGS = ("--replica-duration", "1s", "--timings", "replica-retry=1s")


def wait(pred, timeout=20, what="condition"):
    end = time.time() + timeout
    while time.time() < end:
        got = pred()
        if got:
            return got
        time.sleep(0.1)
    pytest.fail(f"timed out waiting for {what}")


def replica_dir(mount_dir, name):
    return mount_dir / "disk1" / name / ".zuvi" / "db"


def snapshots(folder):
    return sorted(folder.glob("generations/*/snapshots/*")) if folder.exists() else []


def children(base_dir):
    """Pids of the litestream replicators of this base directory."""
    cfg = str(base_dir / "var" / "replication.yml")
    out = subprocess.run(["pgrep", "-f", f"litestream replicate -no-expand-env -config {cfg}"],
                         capture_output=True, text=True).stdout
    return [int(p) for p in out.split()]


def admin(base_dir):
    return {"Authorization": "token=" + admin_token(base_dir)}


def restore(d, base_dir, name, headers=None):
    return http_request(d.port, "POST", f"/system/restore/db/{name}",
                        headers=headers if headers is not None else admin(base_dir), timeout=120)


def independent_restore(folder, out):
    cfg = out.parent / "check.yml"
    cfg.write_text(f'dbs:\n  - path: "{out.parent / "x.db"}"\n    replicas:\n'
                   f'      - name: "r"\n        type: "file"\n        path: "{folder}"\n')
    subprocess.run(["litestream", "restore", "-config", str(cfg), "-replica", "r", "-o",
                    str(out), str(out.parent / "x.db")], check=True, capture_output=True)
    with sqlite3.connect(out) as c:
        return c.execute("SELECT id, hash FROM asset ORDER BY id").fetchall()


def test_replicas_follow_the_users_with_private_modes(start_daemon, mount_dir, base_dir,
                                                      tmp_path):
    d, mia, bob = open_library(start_daemon, mount_dir, base_dir, tmp_path, *FLAGS)
    mia.uploads(2)
    for name in ("mia", "bob"):
        folder = replica_dir(mount_dir, name)
        wait(lambda: snapshots(folder) and list(folder.glob("generations/*/wal/*")),
             what=f"{name}'s snapshot and WAL segments")
        for root, dirs, files in os.walk(folder):
            for x in dirs:
                assert os.stat(os.path.join(root, x)).st_mode & 0o007 == 0, x
            for x in files:
                assert os.stat(os.path.join(root, x)).st_mode & 0o077 == 0, x
    assert os.stat(base_dir / "var" / "assets.db").st_mode & 0o777 == 0o600
    assert os.stat(base_dir / "var" / "replication.yml").st_mode & 0o777 == 0o600

    # A later user gets a replica; a deleted one's replica is dropped from the list.
    r = http_request(d.port, "POST", "/user", headers=admin(base_dir), body=json.dumps(
        {"Name": "carl", "Password": "pw", "HomeDir": "disk1"}).encode())
    assert r.status == 200, r.body
    wait(lambda: snapshots(replica_dir(mount_dir, "carl")), what="carl's replica")
    r = http_request(d.port, "DELETE", "/user/bob", headers=admin(base_dir))
    assert r.status == 200, r.body
    d.wait_for("remove bob from replica list")
    wait(lambda: len(children(base_dir)) == 1, what="one replicator on the new list")


def test_restore_round_trip_keeps_tokens_and_ids(start_daemon, mount_dir, base_dir, tmp_path):
    d, mia, bob = open_library(start_daemon, mount_dir, base_dir, tmp_path, *FLAGS)
    uploaded = mia.uploads(3)
    folder = replica_dir(mount_dir, "mia")
    wait(lambda: snapshots(folder), what="mia's snapshot")
    time.sleep(2.5)  # two sync intervals: the uploads are in the replica
    expected = independent_restore(folder, tmp_path / "independent.db")
    assert len(expected) == 3

    r = restore(d, base_dir, "mia")
    assert r.status == 200, r.body
    assert query_db(base_dir, "PRAGMA integrity_check") == [("ok",)]
    assert query_db(base_dir, "SELECT id, hash FROM asset ORDER BY id") == expected
    assert list((base_dir / "var").glob("assets.db.??-??-??.??.??.??"))
    # Earlier logins still work; the restored rows still refuse a second copy.
    assert mia.req("GET", "/me").status == 200
    name, sha = uploaded[0]
    data = mia.seed + b"mia-1"
    assert mia.req("POST", f"/asset/{sha}?ext=jpg", body=data).status == 409
    # Replication goes on (a new generation on the restored file).
    wait(lambda: len(children(base_dir)) == 1, what="the replicator again")
    # Ids never go back: a new upload takes an id after every one stored before.
    new_name, _ = mia.upload()
    assert int(new_name.split(".")[0]) > max(i for i, _ in expected)


def test_restore_takes_the_replica_point(start_daemon, mount_dir, base_dir, tmp_path):
    d, mia, bob = open_library(start_daemon, mount_dir, base_dir, tmp_path, *FLAGS)
    mia.uploads(1)
    folder = replica_dir(mount_dir, "mia")
    wait(lambda: snapshots(folder), what="mia's snapshot")
    time.sleep(2.5)
    [pid] = children(base_dir)
    os.kill(pid, signal.SIGSTOP)  # nothing written from now on reaches the replicas
    late, _ = mia.upload()
    r = restore(d, base_dir, "mia")
    assert r.status == 200, r.body
    ids = [i for (i,) in query_db(base_dir, "SELECT id FROM asset")]
    assert len(ids) == 1 and int(late.split(".")[0]) not in ids
    aside = sorted((base_dir / "var").glob("assets.db.??-??-??.??.??.??"))[-1]
    with sqlite3.connect(aside) as c:
        assert len(c.execute("SELECT id FROM asset").fetchall()) == 2
    wait(lambda: children(base_dir) and children(base_dir) != [pid], what="the replicator again")


@pytest.mark.parametrize("case", ["unknown user", "empty replica", "truncated snapshot",
                                  "user token, two users"])
def test_refused_restores_leave_the_database(case, start_daemon, mount_dir, base_dir, tmp_path):
    d, mia, bob = open_library(start_daemon, mount_dir, base_dir, tmp_path, *FLAGS)
    mia.uploads(2)
    folder = replica_dir(mount_dir, "mia")
    wait(lambda: snapshots(folder), what="mia's snapshot")
    time.sleep(1.5)
    before = query_db(base_dir, "SELECT id, hash FROM asset ORDER BY id")
    pids = children(base_dir)
    for p in pids:
        os.kill(p, signal.SIGSTOP)
    try:
        if case == "unknown user":
            r = restore(d, base_dir, "nobody")
            assert (r.status, r.body) == (400, error(31, "Invalid user"))
        elif case == "empty replica":
            shutil.rmtree(folder / "generations")
            r = restore(d, base_dir, "mia")
            assert r.status == 500 and b"no generation found" in r.body, r.body
        elif case == "truncated snapshot":
            for s in snapshots(folder):
                with open(s, "r+b") as f:
                    f.truncate(20)
            r = restore(d, base_dir, "mia")
            assert r.status == 500, r.body
        else:
            r = restore(d, base_dir, "mia", headers=mia.auth)
            assert (r.status, r.body) == (401, error(29, "Invalid admin token"))
    finally:
        for p in pids:
            try:
                os.kill(p, signal.SIGCONT)
            except ProcessLookupError:
                pass
    assert query_db(base_dir, "SELECT id, hash FROM asset ORDER BY id") == before
    assert not list((base_dir / "var").glob("assets.db.restore*"))
    assert mia.req("GET", "/me").status == 200


def test_restore_without_replication_answers_at_once(start_daemon, mount_dir, base_dir,
                                                     tmp_path):
    d, mia, bob = open_library(start_daemon, mount_dir, base_dir, tmp_path)
    r = restore(d, base_dir, "mia")
    assert (r.status, r.body) == (503, error(26, "Service is in maintenance mode"))


def test_killed_daemon_leaves_no_replicator(start_daemon, mount_dir, base_dir, tmp_path):
    d, mia, bob = open_library(start_daemon, mount_dir, base_dir, tmp_path, *FLAGS)
    wait(lambda: children(base_dir), what="the replicator")
    # The child alone killed: a warning, a restart, replication goes on.
    [pid] = children(base_dir)
    os.kill(pid, signal.SIGKILL)
    d.wait_for("sync main db: litestream ended")
    wait(lambda: children(base_dir) and children(base_dir) != [pid], what="a new replicator")
    d.proc.kill()
    d.proc.wait()
    wait(lambda: not children(base_dir), timeout=10, what="the replicator to end")


def test_requests_go_on_during_restores(start_daemon, mount_dir, base_dir, tmp_path):
    import threading
    d, mia, bob = open_library(start_daemon, mount_dir, base_dir, tmp_path, *FLAGS)
    wait(lambda: snapshots(replica_dir(mount_dir, "mia")), what="mia's snapshot")
    time.sleep(1.5)
    stop = threading.Event()
    failures, done = [], [0]

    def client(k):
        n = 0
        while not stop.is_set():
            c = mia if k % 2 else bob
            r = c.req("GET", "/me")
            if r.status != 200:
                failures.append(("GET /me", r.status, r.body))
            if k < 4:
                n += 1
                c.tag = f"{c.tag.split('#')[0]}#{k}-{n}"
                try:
                    c.upload()
                except AssertionError as e:
                    failures.append(("upload", str(e)))
            done[0] += 1

    threads = [threading.Thread(target=client, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    try:
        for _ in range(3):
            r = restore(d, base_dir, "mia")
            assert r.status == 200, r.body
            time.sleep(1.5)
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert failures == []
    assert done[0] > 0
    assert d.proc.poll() is None


def test_crash_rounds_leave_a_restorable_replica(start_daemon, mount_dir, base_dir, tmp_path):
    import random
    import threading
    d, mia, bob = open_library(start_daemon, mount_dir, base_dir, tmp_path, *FLAGS)
    made = []
    for rnd in range(2):
        name = f"round{rnd}"
        r = http_request(d.port, "POST", "/user", headers=admin(base_dir), body=json.dumps(
            {"Name": name, "Password": "pw", "HomeDir": "disk1"}).encode())
        assert r.status == 200, r.body
        made.append(name)
        time.sleep(2.5)  # past a sync interval
        stop = threading.Event()

        def writes():
            while not stop.is_set():
                try:
                    mia.upload()
                except Exception:
                    return

        t = threading.Thread(target=writes)
        t.start()
        time.sleep(random.uniform(0.1, 1.0))
        d.proc.kill()
        d.proc.wait()
        stop.set()
        t.join()
        wait(lambda: not children(base_dir), timeout=10, what="the replicator to end")
        d = start_daemon(*FLAGS, "--preview-size", "75x0", "--preview-size-video", "160x0")
        mia.d = d
        wait(lambda: children(base_dir), what="the replicator after the restart")
        r = restore(d, base_dir, "mia")
        assert r.status == 200, r.body
        assert query_db(base_dir, "PRAGMA integrity_check") == [("ok",)]
        names = {n for (n,) in query_db(base_dir, "SELECT user_name FROM user")}
        assert set(made) <= names
