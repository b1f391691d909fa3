"""The album routes over the real daemon: albums of two users, merging, putting assets in and
taking them out by name and hash, pages, and the master of an import album that a client
renamed."""

import json
import re
import sqlite3
from pathlib import Path

import pytest

from conftest import query_db
from library import asset_id, error, open_library, user_id

ZUVI = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
NO_ROWS = error(0, "sql: no rows in result set")
BAD_REQUEST = error(1, "Bad Request")


@pytest.fixture
def lib(start_daemon, mount_dir, base_dir, tmp_path):
    return open_library(start_daemon, mount_dir, base_dir, tmp_path)


def titles(c):
    return [a["Title"] for a in c.json("GET", "/album")["Albums"]]


def page(c, album, query=""):
    return c.json("GET", f"/album/{album}/assets{query}")


def total(c, album):
    r = c.req("HEAD", f"/album/{album}/assets")
    assert r.status == 200 and r.body == b"", (r.status, r.body)
    return int(r.header("X-Total-Count"))


def test_albums_of_a_user(lib, base_dir):
    d, mia, bob = lib
    r = mia.req("GET", "/album")
    assert (r.status, r.body) == (200, b'{"Albums":[]}\n')

    # Created: the reply carries the stored times, not those of the body.
    a = mia.album("b", CreateTime="1999-01-01T00:00:00Z", CoverImage="c.jpg")
    assert a["Title"] == "b" and a["Description"] == "" and a["Author"] == ""
    assert a["CoverImage"] == "c.jpg" and a["ID"] > 0
    assert ZUVI.match(a["CreateTime"]) and a["CreateTime"] != "1999-01-01T00:00:00Z"
    assert a["LastModifiedTime"] == a["CreateTime"]
    assert list(a) == ["ID", "Title", "Description", "Author", "CreateTime",
                       "LastModifiedTime", "CoverImage"]
    assert mia.json("GET", "/album")["Albums"] == [a]

    # Ordered by title in byte order; one title twice only under another author.
    for t in ("\u00e4", "B", "a"):
        mia.album(t)
    assert titles(mia) == ["B", "a", "b", "\u00e4"]
    mia.album("a", Author="ann")
    r = mia.req("POST", "/album", {"Title": "a"})
    assert r.status == 500 and b"UNIQUE constraint failed" in r.body and b'"id": "0"' in r.body
    assert titles(mia) == ["B", "a", "a", "b", "\u00e4"]

    # Refused bodies store nothing.
    for body, status, reply in [
            (b"", 500, error(0, "EOF")),
            ({"Title": "imp", "Author": "dirod"}, 400, BAD_REQUEST),  # the importer's mark
            ({"Title": 5}, 500, None)]:
        r = mia.req("POST", "/album", body)
        assert r.status == status, (body, r.body)
        if reply:
            assert r.body == reply
    assert len(titles(mia)) == 5

    # Renamed; never to the importer's author; another user's album is refused.
    mia.json("PUT", "/album", {"ID": a["ID"], "Title": "renamed", "Author": "me"})
    got = [x for x in mia.json("GET", "/album")["Albums"] if x["ID"] == a["ID"]][0]
    assert (got["Title"], got["Author"], got["CoverImage"]) == ("renamed", "me", "")
    assert got["CreateTime"] == a["CreateTime"]
    r = mia.req("PUT", "/album", {"ID": a["ID"], "Title": "x", "Author": "dirod"})
    assert (r.status, r.body) == (400, BAD_REQUEST)
    r = bob.req("PUT", "/album", {"ID": a["ID"], "Title": "stolen"})
    assert (r.status, r.body) == (500, NO_ROWS)
    assert "renamed" in titles(mia) and bob.json("GET", "/album") == {"Albums": []}

    # Deleted: all or nothing, only the caller's own.
    own = bob.album("bobs")["ID"]
    r = mia.req("DELETE", "/album", [a["ID"], own])
    assert (r.status, r.body) == (400, BAD_REQUEST)
    r = mia.req("DELETE", f"/album/{own}")
    assert (r.status, r.body) == (400, BAD_REQUEST)
    assert "renamed" in titles(mia) and titles(bob) == ["bobs"]
    r = mia.req("DELETE", "/album/x")
    assert r.status == 500 and b"invalid syntax" in r.body
    r = mia.req("DELETE", f"/album/{a['ID']}")
    assert (r.status, r.body, r.header("Content-Length")) == (200, b"", "0")
    assert "renamed" not in titles(mia)
    r = mia.req("DELETE", "/album", [])
    assert (r.status, r.body) == (200, b"")


def test_merge(lib):
    d, mia, bob = lib
    names = [n for n, _ in mia.uploads(9)]
    ids = [mia.album(t)["ID"] for t in ("one", "two", "three")]
    contents = [names[0:3], names[2:7], names[4:9]]  # 3, 5 and 5 assets, some shared
    for album, members in zip(ids, contents):
        mia.json("POST", f"/album/{album}/assets", members)
    empty = [mia.album(t)["ID"] for t in ("e1", "e2")]
    other = bob.album("bobs")["ID"]

    def state():
        return (mia.json("GET", "/album"), [page(mia, a) for a in ids + empty])

    before = state()
    for body, status, reply in [
            ({"Title": "x", "AlbumIDs": [ids[0]]}, 500,
             error(0, "need to merge at least two albums")),
            ({"Title": "x", "AlbumIDs": empty}, 500, error(0, "no target albums found")),
            ({"Title": "x", "AlbumIDs": [ids[0], ids[1], other]}, 400, BAD_REQUEST),
            ({"Title": "x", "AlbumIDs": [ids[0], ids[1], ids[0]]}, 400, BAD_REQUEST),
            ({"Title": "e1", "AlbumIDs": [ids[0], ids[1]]}, 500, None)]:  # title taken
        r = mia.req("POST", "/album/merge", body)
        assert r.status == status, (body, r.body)
        if reply:
            assert r.body == reply, body
        assert state() == before, body
    assert titles(bob) == ["bobs"]

    r = mia.req("POST", "/album/merge", {"Title": "all", "AlbumIDs": ids})
    assert (r.status, r.body) == (200, b"")
    albums = mia.json("GET", "/album")["Albums"]
    assert [(a["ID"], a["Title"]) for a in albums] == [
        (ids[1], "all"), (empty[0], "e1"), (empty[1], "e2")]
    assert page(mia, ids[1]) == sorted(names, key=asset_id, reverse=True)
    assert total(mia, ids[1]) == 9


def test_assets_of_an_album(lib):
    d, mia, bob = lib
    assets = mia.uploads(101)
    (n1, h1), (n2, h2), (n3, h3) = assets[:3]
    theirs, their_hash = bob.upload()
    album = mia.album("all")["ID"]
    second = mia.album("some")["ID"]

    # Refused lists add nothing.
    for body, status, reply in [
            ([n1, theirs], 500, error(0, f"assets [{asset_id(theirs)}] not exist")),
            ([n1, their_hash], 500, error(0, f"assets [{their_hash}] not exist")),
            ([n1, "999.jpg"], 500, error(0, "assets [999] not exist")),
            ([], 500, None),
            (b"null", 500, None),
            (b"", 500, error(0, "EOF"))]:
        r = mia.req("POST", f"/album/{album}/assets", body)
        assert (r.status, b'"id": "0"' in r.body) == (status, True), (body, r.body)
        if reply:
            assert r.body == reply, body
    assert total(mia, album) == 0

    # By name and by hash (the same asset twice counts once).
    r = mia.req("POST", f"/album/{album}/assets", [n for n, _ in assets[2:]] + [h1, n1, h2])
    assert (r.status, r.body, r.header("Content-Length")) == (200, b"", "0")
    assert total(mia, album) == 101
    mia.json("POST", f"/album/{second}/assets", [n2])
    # One asset already there: nothing of the request is added.
    r = mia.req("POST", f"/album/{second}/assets", [h3, n2])
    assert r.status == 500 and b"UNIQUE constraint failed" in r.body
    assert page(mia, second) == [n2]

    # Pages of 100, highest id first; the hash key's mere presence gives pairs.
    everything = sorted((n for n, _ in assets), key=asset_id, reverse=True)
    hashes = dict(assets)
    for query, want in [("", everything[:100]), ("?page=", everything[:100]),
                        ("?page=1", everything[100:]), ("?page=2", []),
                        ("?page=-1", everything[:100])]:
        assert page(mia, album, query) == want, query
    assert page(mia, album, "?page=1&hash=0") == [
        {"Name": n, "Hash": hashes[n]} for n in everything[100:]]
    r = mia.req("GET", f"/album/{album}/assets?page=x")
    assert r.status == 500 and b"invalid syntax" in r.body
    assert total(mia, mia.album("empty")["ID"]) == 0
    for method in ("HEAD", "GET"):
        r = bob.req(method, f"/album/{album}/assets")
        assert r.status == 500, method

    # The albums that hold one asset: by bare id or hash, never by a name with extension.
    by_asset = {q: [a["ID"] for a in mia.json("GET", f"/asset/album/{q}")["Albums"]]
                for q in (asset_id(n2), h2, n2, asset_id(n1), theirs)}
    assert by_asset == {asset_id(n2): [second, album], h2: [second, album], n2: [],
                        asset_id(n1): [album], theirs: []}
    got = mia.json("GET", f"/asset/album/{asset_id(n2)}")["Albums"][0]
    assert got == {"ID": second, "Title": "some", "Description": "", "Author": "",
                   "CreateTime": "", "LastModifiedTime": "", "CoverImage": ""}
    assert bob.json("GET", f"/asset/album/{asset_id(n2)}") == {"Albums": []}

    # Taken out by name and hash; another user's asset or an empty list changes nothing.
    for body, status in [([n1, theirs], 400), ([], 500), ([their_hash], 400)]:
        r = mia.req("DELETE", f"/album/{album}/assets", body)
        assert r.status == status, (body, r.body)
    assert total(mia, album) == 101
    r = mia.req("DELETE", f"/album/{second}/assets", [n1])  # not in that album
    assert (r.status, r.body) == (200, b"")
    mia.json("DELETE", f"/album/{album}/assets", [n1, h2])
    assert total(mia, album) == 99 and page(mia, second) == [n2]
    r = bob.req("DELETE", f"/album/{album}/assets", [theirs])
    assert (r.status, r.body) == (500, NO_ROWS)


def write_db(base_dir, sql, args=()):
    with sqlite3.connect(Path(base_dir) / "var" / "assets.db", timeout=10) as db:
        return db.execute(sql, args).lastrowid


def test_import_album_renamed_out_of_the_mount(lib, base_dir, mount_dir, tmp_path):
    d, mia, bob = lib
    name, _ = mia.upload()
    aid = asset_id(name)
    mia_id = user_id(base_dir, "mia")
    bob_home = query_db(base_dir, "SELECT home_dir FROM user WHERE user_name = 'bob'")[0][0]

    # The folder an import found the file in, inside the mount directory.
    imported = mount_dir / "pictures"
    outside = tmp_path / "outside"
    for folder in (imported, outside, Path(bob_home), Path(base_dir) / "etc"):
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "pic.jpg").write_bytes(b"SECRET of " + str(folder).encode())
    (imported / "pic.jpg").write_bytes(b"IMPORTED")
    (mount_dir / "escape").symlink_to(outside)

    album = write_db(base_dir, "INSERT INTO album (user_id, title, description, author, "
                     "create_time, last_modified_time) VALUES (?, ?, '', 'dirod', "
                     "'2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00')",
                     (mia_id, str(imported)))
    write_db(base_dir, "INSERT INTO asset_album (asset_id, album_id, create_time, orig_filename)"
             " VALUES (?, ?, '2026-01-01 00:00:00+00:00', 'pic.jpg')", (aid, album))
    write_db(base_dir, "UPDATE asset SET status = 1 WHERE id = ?", (aid,))

    r = mia.req("GET", f"/asset/{name}")
    assert (r.status, r.body) == (200, b"IMPORTED")

    missing = error(41, "Original asset is not exist")
    for folder in (outside, bob_home, Path(base_dir) / "etc", mount_dir / "escape"):
        # The client may rename an import album; its author stays.
        mia.json("PUT", "/album", {"ID": album, "Title": str(folder), "Author": "me"})
        assert query_db(base_dir, "SELECT title, author FROM album WHERE id = ?", (album,)) == [
            (str(folder), "dirod")]
        r = mia.req("GET", f"/asset/{name}")
        assert (r.status, r.body) == (404, missing), folder
    assert "refused master path" in d.log()
