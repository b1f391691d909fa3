"""The start-up back-fills on a database seeded with sqlite3: NULL repairs, master sizes, preview
aspect ratios, the removal of orphan rows and the scene links made again; a second start changes
nothing."""

import sqlite3
import subprocess
import time
from pathlib import Path

from conftest import add_user, messages, query_db

ASSET_TABLES = ["metadata", "metadata_geo", "metadata_scene", "metadata_face",
                "metadata_recface", "metadata_text", "metadata_human", "metadata_similarity",
                "metadata_tag", "metadata_encrypt", "asset_album_label",
                "asset_album_camera_make"]
ORPHAN = 999999
DONE = "complete migrate asset aspect_ratio"


def insert_row(db, table, values):
    """A row of `table` with `values`, and a plain value for every other NOT NULL column that
    has no default."""
    row = dict(values)
    for _, name, typ, notnull, default, _ in db.execute(f"PRAGMA table_info({table})"):
        if name in row or not notnull or default is not None:
            continue
        row[name] = 0 if any(t in typ.upper() for t in ("INT", "REAL")) else f"x{len(row)}"
    cols = ", ".join(row)
    db.execute(f"INSERT INTO {table} ({cols}) VALUES ({', '.join('?' * len(row))})",
               list(row.values()))


def seed(base_dir, mount_dir):
    """Three users with 250 unmeasured assets each; returns the ids worth checking."""
    ids = {}
    for n in (1, 2, 3):
        add_user(base_dir, f"u{n}", "pw", home=str(mount_dir / "disk1" / f"u{n}"))
    with sqlite3.connect(Path(base_dir) / "var" / "assets.db") as db:
        users = dict(db.execute("SELECT user_name, id FROM user"))
        for name, uid in sorted(users.items()):
            for i in range(250):
                cur = db.execute(
                    "INSERT INTO asset (user_id, year, month, day, ext_id, hash, device_id,"
                    " create_time, upload_time, size, aspect_ratio) VALUES"
                    " (?, 2021, 3, 4, 1, ?, 0, 0, 0, 0, 0.0)", (uid, f"{name}-{i:040d}"))
                if name == "u1" and i < 3:
                    ids[("u1", i)] = cur.lastrowid
        uid = users["u1"]
        # NULL size and ratio; an extension id without text.
        db.execute("UPDATE asset SET size = NULL, aspect_ratio = NULL WHERE id = ?",
                   (ids[("u1", 2)],))
        cur = db.execute("INSERT INTO asset (user_id, year, month, day, ext_id, hash, device_id,"
                         " create_time, upload_time) VALUES (?, 2021, 3, 4, 99, 'odd', 0, 0, 0)",
                         (uid,))
        ids["odd"] = cur.lastrowid
        # Scene records: dog (threshold 0.2) and abaya (portrait, 0.5) at 0.5 link both; abaya
        # at 0.49 links nothing; abacus (a class without label) links nothing.
        scenes = {ids[("u1", 0)]: ("dog, abaya", "0.5"), ids[("u1", 1)]: ("abaya", "0.49"),
                  ids[("u1", 2)]: ("abacus", "0.9")}
        for aid, (labels, conf) in scenes.items():
            insert_row(db, "metadata_scene", {"asset_id": aid, "source_device": 0,
                                              "name": "com.x.vision.classify.label",
                                              "value": labels, "model": "m", "version": 1})
            insert_row(db, "metadata_scene", {"asset_id": aid, "source_device": 0,
                                              "name": "com.x.vision.classify.confidence",
                                              "value": conf, "model": "m", "version": 1})
        for table in ASSET_TABLES:
            insert_row(db, table, {"asset_id": ORPHAN})
    # Files: a 123-byte master with a 64x32 preview, an empty master; the rest are missing.
    day = mount_dir / "disk1" / "u1" / "Photos" / "master" / "2021" / "03" / "04"
    day.mkdir(parents=True)
    (day / f"20210304_{ids[('u1', 0)]}.jpg").write_bytes(b"x" * 123)
    (day / f"20210304_{ids[('u1', 1)]}.jpg").write_bytes(b"")
    prev = mount_dir / "disk1" / "u1" / "Photos" / "preview" / "2021" / "03" / "04"
    prev.mkdir(parents=True)
    subprocess.run(["vips", "black", str(prev / f"20210304_{ids[('u1', 0)]}_640_0.webp"),
                    "64", "32"], check=True, capture_output=True)
    return ids


def snapshot(base_dir):
    return (query_db(base_dir, "SELECT id, size, aspect_ratio FROM asset ORDER BY id"),
            query_db(base_dir, "SELECT asset_id, label_id, confidence, create_time"
                               " FROM asset_album_label ORDER BY asset_id, label_id"),
            [query_db(base_dir, f"SELECT COUNT(*) FROM {t}")[0][0] for t in ASSET_TABLES])


def wait_links(base_dir, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if query_db(base_dir, "SELECT COUNT(*) FROM asset_album_label")[0][0] >= 2:
            return
        time.sleep(0.1)


def test_backfills_on_a_seeded_database(start_daemon, base_dir, mount_dir):
    (mount_dir / "disk1").mkdir()
    d = start_daemon()
    assert d.stop() == 0
    ids = seed(base_dir, mount_dir)
    d = start_daemon()
    assert d.wait_for(DONE, timeout=120), d.log()[-3000:]
    wait_links(base_dir)
    rows = {i: (s, r) for i, s, r in query_db(base_dir, "SELECT id, size, aspect_ratio FROM asset")}
    assert rows[ids[("u1", 0)]] == (123, 2.0)
    assert rows[ids[("u1", 1)]] == (0, -1.0)   # empty master: seen once, no preview
    assert rows[ids[("u1", 2)]] == (-1, -1.0)  # NULLs repaired, then missing master
    assert rows[ids["odd"]] == (0, 0.0)        # no extension text: left as it is
    assert sum(1 for s, r in rows.values() if (s, r) == (-1, -1.0)) == 3 * 250 - 2
    warnings = messages(d.log(), "warning")
    assert f"{ids['odd']} has invalid extension 99: Not implemented" in warnings
    # Orphans gone from every table; the scene records of existing assets kept.
    for table in ASSET_TABLES:
        assert query_db(base_dir, f"SELECT COUNT(*) FROM {table} WHERE asset_id = ?",
                        (ORPHAN,)) == [(0,)], table
    assert query_db(base_dir, "SELECT COUNT(*) FROM metadata_scene")[0][0] == 6
    labels = dict(query_db(base_dir, "SELECT label, id FROM label WHERE label IN "
                                     "('dog', 'portrait')"))
    assert query_db(base_dir, "SELECT asset_id, label_id, confidence FROM asset_album_label"
                              " ORDER BY label_id") == [
        (ids[("u1", 0)], labels["dog"], 0.5), (ids[("u1", 0)], labels["portrait"], 0.5)]
    time.sleep(0.5)
    before = snapshot(base_dir)
    assert d.stop() == 0
    # A second start changes nothing.
    d = start_daemon()
    assert d.wait_for(DONE, timeout=120)
    time.sleep(1)
    assert snapshot(base_dir) == before
    assert d.stop() == 0
