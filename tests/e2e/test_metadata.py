"""The metadata routes over the real daemon: records stored and read back, scene classes turned
into label links, the position read once from a master's EXIF, the lists of categories, names
and values, the searches with their totals, and the ownership test with and without the index."""

import hashlib
import json
import subprocess
from pathlib import Path

import pytest

from conftest import query_db
from library import asset_id, error, make_jpeg, open_library

BAD_REQUEST = error(1, "Bad Request")
NOT_IMPLEMENTED = error(16, "Not implemented")
NOT_USERS = error(20, "Asset not exist for the user")
LABEL = "ios.scene.vision.classify.label"
CONFI = "ios.scene.vision.classify.confidence"


@pytest.fixture
def lib(start_daemon, mount_dir, base_dir, tmp_path):
    return open_library(start_daemon, mount_dir, base_dir, tmp_path)


def rec(asset, name, value, category="tag", device="ios", version=0):
    return {"Category": category, "SourceDevice": device, "AssetID": asset, "Name": name,
            "Value": value, "Model": "m1", "Version": version}


def post(c, records, query=""):
    return c.req("POST", "/assets/metadata" + query, records)


def stored(base_dir, table="metadata_tag"):
    return query_db(base_dir, f"SELECT asset_id, name, value FROM {table} ORDER BY asset_id, name")


def label_id(base_dir, text):
    return query_db(base_dir, "SELECT id FROM label WHERE label = ?", (text,))[0][0]


def upload_bytes(c, data):
    sha = hashlib.sha1(data).hexdigest()
    r = c.req("POST", f"/asset/{sha}?ext=jpg", body=data)
    assert r.status == 200, r.body
    return json.loads(r.body)["Name"], sha


def test_scene_classes_become_label_links(lib, base_dir):
    d, mia, bob = lib
    (a, _), (b, _), (c, _), (e, _) = mia.uploads(4)
    a, b, c, e = map(asset_id, (a, b, c, e))
    dog = label_id(base_dir, "dog")
    portrait = label_id(base_dir, "portrait")
    # One request, four assets, each with its own classes and probability: "dog" needs 0.2,
    # "abaya" (portrait) 0.5.
    records = [
        rec(a, LABEL, " dog , abaya", "scene"), rec(a, CONFI, "0.2", "scene"),  # at the threshold
        rec(b, LABEL, "dog", "scene"), rec(b, CONFI, "0.19", "scene"),          # just below
        rec(c, LABEL, "no such class", "scene"), rec(c, CONFI, "0.9", "scene"),
        rec(e, LABEL, "abaya", "scene"), rec(e, CONFI, "x", "scene"),           # no probability
    ]
    r = post(mia, records)
    assert (r.status, r.body) == (200, b""), r.body
    links = query_db(base_dir, "SELECT asset_id, label_id, confidence FROM asset_album_label "
                               "ORDER BY asset_id, label_id")
    assert [(x, y) for x, y, _ in links] == [(a, dog)], links
    assert abs(links[0][2] - 0.2) < 1e-6
    assert mia.json("GET", f"/asset/label/{a}") == [{"ID": dog, "Confidence": 0.2}]
    assert mia.json("GET", f"/asset/label/{b}") == []
    # The records themselves are all stored.
    assert len(stored(base_dir, "metadata_scene")) == 8

    # A later request with a passing probability links the second label; the first link keeps
    # its confidence.
    r = post(mia, [rec(a, LABEL, "dog,abaya", "scene"), rec(a, CONFI, "0.9", "scene", version=1)])
    assert r.status == 200, r.body
    got = {x["ID"]: x["Confidence"] for x in mia.json("GET", f"/asset/label/{a}")}
    assert set(got) == {dog, portrait} and abs(got[dog] - 0.2) < 1e-6


def test_store_and_read_back(lib, base_dir, tmp_path):
    d, mia, bob = lib
    (n1, h1), (n2, _) = mia.uploads(2)
    (bn, bh), = bob.uploads(1)
    a1, a2, ba = asset_id(n1), asset_id(n2), asset_id(bn)

    # Refused lists store nothing, whichever record is bad.
    for records, text in [
            ([rec(a1, "ok", "v"), rec(a1, "a b", "v")], "invalid metadata name a b"),
            ([rec(a1, "a/b", "v")], "invalid metadata name a/b"),
            ([rec(a1, "caf\u00e9", "v")], "invalid metadata name caf\u00e9"),  # ASCII only
            ([rec(a1, "", "v")], "invalid metadata name "),
            ([rec(a1, "ok", "v", category="places")], f"{a1} has invalid category or source device"),
            ([rec(a1, "ok", "v", device="tv")], f"{a1} has invalid category or source device"),
            ([rec(a1, "ok", "v"), rec(ba, "ok", "v")], f"{ba} not exist for the user"),
            ([rec(ba, "a b", "v")], f"{ba} not exist for the user"),  # ownership first
    ]:
        r = post(mia, records)
        assert r.status == 500 and json.loads(r.body) == {"id": "0", "text": text}, r.body
    r = post(mia, b"")
    assert (r.status, r.body) == (500, error(0, "EOF"))
    assert stored(base_dir) == []

    # Empty values are skipped without force and stored with it, whatever its value.
    ok = [rec(a1, "z.name_1-x", "v1"), rec(a1, "a.empty", ""), rec(a2, "k", "v2")]
    r = post(mia, ok)
    assert r.status == 200 and r.header("Access-Control-Allow-Origin") == "*"
    assert stored(base_dir) == [(a1, "z.name_1-x", "v1"), (a2, "k", "v2")]
    assert post(mia, [rec(a1, "a.empty", "")], "?force=0").status == 200
    assert (a1, "a.empty", "") in stored(base_dir)

    # Read back by name and by hash: the records by category then name, AssetID 0.
    post(mia, [rec(a1, "c", "x", category="face")])
    got = mia.json("GET", f"/asset/metadata/{n1}")
    assert [(m["Category"], m["Name"], m["AssetID"]) for m in got["Metadatas"]] == [
        ("face", "c", 0), ("tag", "a.empty", 0), ("tag", "z.name_1-x", 0)]
    assert got["Name"] == n1 and got["Hash"] == h1
    r = mia.req("GET", "/assets?name=k")
    assert r.status == 200 and r.header("Access-Control-Allow-Origin") is None
    assert mia.req("GET", f"/asset/metadata/{n1}").header("Access-Control-Allow-Origin") == "*"
    assert mia.json("GET", f"/asset/metadata/{h1}")["Metadatas"] == got["Metadatas"]
    r = mia.req("GET", f"/asset/metadata/{bh}")
    assert (r.status, r.body) == (404, NOT_USERS)
    r = mia.req("GET", f"/asset/metadata/{ba}.jpg")
    assert (r.status, r.body) == (404, NOT_USERS)

    # By ids: only the caller's assets with records; limits.
    by = mia.json("POST", "/assets/metadata/byid", [a1, a2, ba, 999999])
    assert sorted(by) == sorted([str(a1), str(a2)])
    assert [m["AssetID"] for m in by[str(a2)]] == [a2]
    assert mia.req("POST", "/assets/metadata/byid", []).body == b"{}\n"
    r = mia.req("POST", "/assets/metadata/byid", list(range(1, 102)))
    assert (r.status, r.body) == (400, BAD_REQUEST)
    assert mia.req("POST", "/assets/metadata/byid", list(range(1, 101))).status == 200


def test_position_is_read_once_from_exif(lib, base_dir, mount_dir, tmp_path):
    d, mia, bob = lib
    gps = Path(tmp_path) / "gps.jpg"
    gps.write_bytes(make_jpeg(tmp_path))
    subprocess.run(["exiftool", "-q", "-overwrite_original", "-GPSLatitude=12.5",
                    "-GPSLatitudeRef=N", "-GPSLongitude=77.25", "-GPSLongitudeRef=E", str(gps)],
                   check=True, capture_output=True)
    name, sha = upload_bytes(mia, gps.read_bytes() + b"gps")
    plain, _ = mia.upload()
    gone, _ = mia.upload()
    for n in (name, plain, gone):
        query_db(base_dir, "UPDATE asset SET latitude = 0, longitude = 0 WHERE id = ?",
                 (asset_id(n),))

    got = mia.json("GET", f"/asset/metadata/{name}")
    assert (got["Latitude"], got["Longitude"]) == (12.5, 77.25)
    assert "Metadatas" not in got
    assert query_db(base_dir, "SELECT latitude, longitude FROM asset WHERE id = ?",
                    (asset_id(name),)) == [(12.5, 77.25)]
    # Filled once: a changed latitude is shown as stored, the file is not read again.
    query_db(base_dir, "UPDATE asset SET latitude = 1 WHERE id = ?", (asset_id(name),))
    got = mia.json("GET", f"/asset/metadata/{sha}")
    assert (got["Latitude"], got["Longitude"]) == (1, 77.25)

    # A master without GPS tags: 888 each, stored.
    got = mia.json("GET", f"/asset/metadata/{plain}")
    assert (got["Latitude"], got["Longitude"]) == (888, 888)
    assert query_db(base_dir, "SELECT latitude, longitude FROM asset WHERE id = ?",
                    (asset_id(plain),)) == [(888, 888)]

    # A master that is missing when the position has to be read.
    master, = (mount_dir / "disk1" / "mia" / "Photos" / "master").rglob(f"*_{asset_id(gone)}.jpg")
    master.unlink()
    r = mia.req("GET", f"/asset/metadata/{gone}")
    assert (r.status, r.body) == (404, error(41, "Original asset is not exist"))


def test_lists_and_searches(lib, base_dir):
    d, mia, bob = lib
    names = [n for n, _ in mia.uploads(5)]
    ids = [asset_id(n) for n in names]
    (bn, _), = bob.uploads(1)
    assert post(mia, [rec(i, "color", f"red{k}") for k, i in enumerate(ids[:4])] +
                [rec(ids[0], "mood", "calm", category="text")]).status == 200
    assert post(bob, [rec(asset_id(bn), "bobs", "b", category="face")]).status == 200

    r = mia.req("GET", "/assets/metadata/category")
    assert (r.status, r.body) == (200, b'{"Categories":["tag","text"]}\n')
    r = mia.req("GET", "/assets/metadata/tag/names")
    assert r.body == b'{"CategoryNames":{"tag":["color"]}}\n'
    r = mia.req("GET", "/assets/metadata/face/names")
    assert r.body == b'{"CategoryNames":{"face":[]}}\n'
    r = mia.req("GET", "/assets/metadata/tag/color/values")
    assert r.body == b'{"CategoryValues":{"tag":{"color":["red0","red1","red2","red3"]}}}\n'
    for target in ("/assets/metadata/places/names", "/assets/metadata/places/x/values"):
        r = mia.req("GET", target)
        assert (r.status, r.body) == (400, NOT_IMPLEMENTED), target

    # Search by metadata: newest first, pages, total.
    r = mia.req("GET", "/assets?name=color&page=1&limit=3")
    assert r.status == 200 and json.loads(r.body) == [ids[0]] and r.header("X-Total-Count") == "4"
    r = mia.req("GET", "/assets?category=tag&limit=2")
    assert json.loads(r.body) == [ids[3], ids[2]] and r.header("X-Total-Count") == "4"
    r = mia.req("GET", "/assets?miss-name=color")
    assert json.loads(r.body) == [ids[4]] and r.header("X-Total-Count") == "1"
    r = mia.req("GET", "/assets?category=tag&meta-nv=color,red2&meta-nv=mood,calm")
    assert json.loads(r.body) == [ids[2]]
    r = mia.req("GET", "/assets/metadata?category=tag&limit=1&page=3")  # page is ignored here
    assert json.loads(r.body) == [ids[3]] and r.header("X-Total-Count") == "4"
    for target, status, body in [
            ("/assets", 500, error(0, "no query conditions are provided")),
            ("/assets?category=places", 400, NOT_IMPLEMENTED),
            ("/assets?name=color&limit=x", 500,
             error(0, 'strconv.Atoi: parsing "x": invalid syntax'))]:
        r = mia.req("GET", target)
        assert (r.status, r.body) == (status, body), target

    # Assets in no album, as names and hashes.
    album = mia.album("one")["ID"]
    mia.json("POST", f"/album/{album}/assets", [names[1], names[3]])
    r = mia.req("GET", "/assets?miss-album")
    got = json.loads(r.body)
    assert [g["Name"] for g in got] == [names[4], names[2], names[0]]
    assert r.header("X-Total-Count") == "3" and all(len(g["Hash"]) == 40 for g in got)
    r = mia.req("GET", "/assets?miss-album=&limit=1&page=2")
    assert [g["Name"] for g in json.loads(r.body)] == [names[0]]


def test_ownership_without_the_index(start_daemon, mount_dir, base_dir, tmp_path):
    _, mia, bob = open_library(start_daemon, mount_dir, base_dir, tmp_path, "--no-memdb")
    mine = asset_id(mia.upload()[0])
    theirs = asset_id(bob.upload()[0])
    r = post(mia, [rec(mine, "k", "v"), rec(theirs, "k", "v")])
    assert (r.status, r.body) == (500, error(0, f"{theirs} not exist for the user"))
    r = post(mia, [rec(999999, "k", "v")])
    assert (r.status, r.body) == (500, error(0, "999999 not exist for the user"))
    assert stored(base_dir) == []
    r = post(mia, [rec(mine, "k", "v"), rec(mine, "a b", "v")])
    assert (r.status, r.body) == (500, error(0, "invalid metadata name a b"))
    assert post(mia, [rec(mine, "k", "v")]).status == 200
    assert stored(base_dir) == [(mine, "k", "v")]
