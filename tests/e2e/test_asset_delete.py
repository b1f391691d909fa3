"""Asset deletion over the real daemon: one asset by name or hash and a list, to the trash or
for good, with every row of the asset gone from every table that points at it (checked with the
sqlite3 command line), the master moved or removed, the previews removed and the date tree
without it; a list with a bad item; an asset shared to a group whose owner was deleted; and the
daemon killed with SIGKILL in the middle of a list deletion of 200 assets, after which every
asset is whole or gone."""

import json
import random
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import admin_token, http_request, query_db
from library import asset_id, error, open_library, user_id

DAY = (2021, 3, 4)  # the EXIF date of the library's JPEGs
PAUSE_MS = 400

# Every table whose rows point at an asset, with the column that names it.
ASSET_TABLES = [("asset", "id"), ("share", "asset_id"), ("asset_album", "asset_id"),
                ("asset_album_geo", "asset_id"), ("asset_album_label", "asset_id"),
                ("asset_album_camera_make", "asset_id")] + [
    (f"metadata_{c}", "asset_id") for c in
    ("geo", "scene", "face", "recface", "text", "human", "similarity", "tag", "encrypt")]


def sqlite_count(base_dir, table, column, aid):
    out = subprocess.run(["sqlite3", str(Path(base_dir) / "var" / "assets.db"),
                          f"SELECT COUNT(*) FROM {table} WHERE {column} = {int(aid)}"],
                         capture_output=True, text=True, check=True).stdout
    return int(out.strip())


class Files:
    """Where mia's files of one asset lie."""

    def __init__(self, base_dir):
        home = Path(query_db(base_dir, "SELECT home_dir FROM user WHERE user_name = 'mia'")[0][0])
        day = f"{DAY[0]}/{DAY[1]:02d}/{DAY[2]:02d}"
        self.master_dir = home / "Photos" / "master" / day
        self.preview_dir = home / "Photos" / "preview" / day
        self.trash_dir = home / "Photos" / "dirodTrash" / day
        self.journal = Path(base_dir) / "var" / "journal"

    def base(self, aid):
        return f"{DAY[0]}{DAY[1]:02d}{DAY[2]:02d}_{aid}"

    def master(self, aid):
        return self.master_dir / (self.base(aid) + ".jpg")

    def trash(self, aid):
        return self.trash_dir / (self.base(aid) + ".jpg")

    def previews(self, aid):
        if not self.preview_dir.is_dir():
            return []
        b = self.base(aid)
        return sorted(p.name for p in self.preview_dir.iterdir()
                      if p.name.startswith(b + "_") or p.name.startswith(b + "."))

    def wait_previews(self, aids, timeout=60):
        deadline = time.monotonic() + timeout
        while any(not self.previews(a) for a in aids):
            assert time.monotonic() < deadline, [a for a in aids if not self.previews(a)]
            time.sleep(0.05)


@pytest.fixture
def lib(start_daemon, mount_dir, base_dir, tmp_path):
    d, mia, bob = open_library(start_daemon, mount_dir, base_dir, tmp_path)
    mia.id, bob.id = user_id(base_dir, "mia"), user_id(base_dir, "bob")
    return d, mia, bob


def decorate(base_dir, mia, bob, group, album, name):
    """Gives asset `name` a row in every table that points at an asset."""
    aid = asset_id(name)
    mia.json("POST", f"/send/user/{bob.id}/{name}")
    mia.json("POST", f"/send/group/{group}/{name}")
    assert mia.req("POST", f"/album/{album}/assets", [name]).status == 200
    now = "2026-01-01 00:00:00+00:00"
    sql = [f"INSERT INTO asset_album_geo VALUES ({aid}, 1, '{now}')",
           f"INSERT INTO asset_album_label (asset_id, label_id, confidence) VALUES ({aid}, 3, 1)",
           f"INSERT INTO asset_album_camera_make (make_id, asset_id) VALUES (1, {aid})"] + [
        f"INSERT INTO metadata_{c} VALUES (0, {aid}, 'n', 'v', 'm', 1, '{now}', '{now}')"
        for c in ("geo", "scene", "face", "recface", "text", "human", "similarity", "tag",
                  "encrypt")]
    subprocess.run(["sqlite3", str(Path(base_dir) / "var" / "assets.db"), ";".join(sql)],
                   check=True, capture_output=True)
    for table, column in ASSET_TABLES:
        assert sqlite_count(base_dir, table, column, aid) >= 1, table


def day_names(c):
    r = c.req("GET", f"/category/{DAY[0]}/{DAY[1]}/{DAY[2]}")
    assert r.status == 200, r.body
    return [a["Name"] for a in json.loads(r.body)["Assets"]]


@pytest.mark.parametrize("how", ["name", "hash", "name-force", "list", "list-force"])
def test_deletion_removes_every_row_and_its_files(lib, base_dir, how):
    d, mia, bob = lib
    files = Files(base_dir)
    group = mia.json("POST", "/group", {"Name": "g", "Members": [{"ID": bob.id}]})["ID"]
    album = mia.album("a")["ID"]
    (name, sha), (other, _) = mia.uploads(2)
    aid = asset_id(name)
    files.wait_previews([aid, asset_id(other)])
    decorate(base_dir, mia, bob, group, album, name)
    shown = files.previews(aid)
    force = how.endswith("force")
    if how.startswith("list"):
        r = mia.req("DELETE", "/asset", {"List": [{"ID": name, "Type": 0, "Force": force}]})
        assert r.status == 200, r.body
        assert json.loads(r.body) == {"List": [{"ID": name, "Type": 0, "Force": force,
                                                "Result": True, "Reason": ""}]}
    else:
        target = f"/asset/{sha}?byhash=1" if how == "hash" else f"/asset/{name}"
        if force:
            target += "?force=1"
        r = mia.req("DELETE", target)
        assert (r.status, r.body) == (200, b""), r.body
    for table, column in ASSET_TABLES:
        assert sqlite_count(base_dir, table, column, aid) == 0, table
    assert not files.master(aid).exists()
    assert files.trash(aid).exists() != force
    assert shown and files.previews(aid) == []
    assert day_names(mia) == [other]
    assert bob.json("GET", f"/receive/user/{mia.id}") == {"Records": []}
    # The other asset keeps everything.
    assert files.master(asset_id(other)).exists() and files.previews(asset_id(other))
    assert not any(files.journal.iterdir())


def test_deletion_refusals_and_a_list_with_a_bad_item(lib, base_dir):
    d, mia, bob = lib
    files = Files(base_dir)
    (a, sha_a), (b, _), (c, _) = mia.uploads(3)
    (x, _), = bob.uploads(1)
    cases = [  # (target, status, reply)
        (f"/asset/{x}", 404, error(20, "Asset not exist for the user")),
        (f"/asset/{sha_a}", 500, error(0, f'strconv.Atoi: parsing "{sha_a}": invalid syntax')),
        ("/asset/999.jpg", 404, error(20, "Asset not exist for the user")),
    ]
    for target, status, reply in cases:
        r = mia.req("DELETE", target)
        assert (r.status, r.body) == (status, reply), target
    assert files.master(asset_id(a)).exists()
    body = {"List": [{"ID": a, "Type": 0}, {"ID": x, "Type": 0, "Reason": "kept"},
                     {"ID": sha_a, "Type": 1}, {"ID": c, "Type": 0, "Reason": "mine"}]}
    r = mia.req("DELETE", "/asset", body)
    assert r.status == 200, r.body
    got = json.loads(r.body)["List"]
    assert [(i["Result"], i["Reason"]) for i in got] == [
        (True, ""), (False, "Asset not exist for the user"),
        (False, "Asset not exist for the user"), (True, "mine")]
    assert day_names(mia) == [b]
    assert query_db(base_dir, "SELECT COUNT(*) FROM asset WHERE user_id = ?", (bob.id,))[0][0] == 1
    r = mia.req("DELETE", "/asset", b"{")
    assert r.status == 500


def test_an_asset_shared_to_a_group_whose_owner_was_deleted_can_be_deleted(lib, base_dir):
    d, mia, bob = lib
    group = bob.json("POST", "/group", {"Name": "bobs", "Members": [{"ID": mia.id}]})["ID"]
    (name, _), = mia.uploads(1)
    mia.json("POST", f"/send/group/{group}/{name}")
    r = http_request(d.port, "DELETE", "/user/bob",
                     headers={"Authorization": "token=" + admin_token(base_dir)})
    assert r.status == 200, r.body
    assert query_db(base_dir, "SELECT COUNT(*) FROM groups WHERE id = ?", (group,))[0][0] == 0
    r = mia.req("DELETE", f"/asset/{name}")
    assert (r.status, r.body) == (200, b"")
    assert sqlite_count(base_dir, "share", "asset_id", asset_id(name)) == 0
    assert sqlite_count(base_dir, "asset", "id", asset_id(name)) == 0


def test_killed_list_deletion_leaves_each_asset_whole_or_gone(lib, base_dir, start_daemon):
    d, mia, bob = lib
    files = Files(base_dir)
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    print("seed", seed)

    for phase in ("after commit", "random"):
        names = [n for n, _ in mia.uploads(200)]
        aids = [asset_id(n) for n in names]
        files.wait_previews(aids)
        previews = {a: files.previews(a) for a in aids}
        # The kill lands inside the pause after the commit, or anywhere in the request.
        d.stop()
        env = {"DIROD_TEST_FILE_STEP_PAUSE_MS": str(PAUSE_MS)} if phase != "random" else None
        d = start_daemon("--preview-size", "75x0", "--preview-size-video", "160x0", env=env)
        mia.d = d
        done = {}

        def send():
            try:
                done["reply"] = mia.req("DELETE", "/asset",
                                        {"List": [{"ID": n, "Type": 0} for n in names]})
            except Exception as e:  # the connection dies with the daemon
                done["error"] = e

        t = threading.Thread(target=send)
        t.start()
        if phase == "random":
            time.sleep(rng.uniform(0, 0.5))
        else:
            deadline = time.monotonic() + 60
            while "test pause after commit" not in d.log():
                assert time.monotonic() < deadline and t.is_alive(), d.log()[-3000:]
                time.sleep(0.005)
        d.proc.send_signal(signal.SIGKILL)
        d.proc.wait(timeout=20)
        t.join(timeout=60)
        d = start_daemon("--preview-size", "75x0", "--preview-size-video", "160x0")
        mia.d = d

        rows = {r[0] for r in query_db(base_dir, "SELECT id FROM asset WHERE user_id = ?",
                                       (mia.id,))}
        whole = gone = 0
        for a in aids:
            if a in rows:
                assert files.master(a).exists() and not files.trash(a).exists(), a
                assert files.previews(a) == previews[a], a
                whole += 1
            else:
                assert not files.master(a).exists() and files.trash(a).exists(), a
                assert files.previews(a) == [], a
                gone += 1
        assert not any(files.journal.iterdir()), list(files.journal.iterdir())
        print(phase, "whole", whole, "gone", gone)
        if phase == "after commit":
            assert gone == len(aids), whole  # committed: completed from the journal at start
            assert "file journal" in d.log() and " completed" in d.log()
        assert sorted(asset_id(n) for n in day_names(mia)) == sorted(rows)
