"""Groups, shares and the inbox over the real daemon: three users (mia, bob, eve), mia's group
with all three and her group with bob alone, shares to a user and to a group, what each user's
inbox lists and may fetch, unsharing, hiding per member, the refusals of POST /send, shared files
served byte-exact with ranges, previews and the JPEG form of a HEIC, and a share to a Chromecast
receiver that returns at once although nothing takes its cast items."""

import hashlib
import json
import os
import socket
import subprocess
import sys
import threading
import time
from email.utils import formatdate

import pytest

from conftest import admin_token, basic_auth, http_request, query_db
from library import Client, error, open_library, user_id

BAD_REQUEST = error(1, "Bad Request")
NOT_IN_GROUP = error(13, "Not belong to this group")
NOT_SHARED = error(19, "Asset not shared to the user")
NOT_EXIST = error(22, "Asset is not exist")
NO_USER = error(9, "User is not exist")


def add_client(d, base_dir, seed, name):
    r = http_request(d.port, "POST", "/user",
                     headers={"Authorization": "token=" + admin_token(base_dir)},
                     body=json.dumps({"Name": name, "Password": "pw", "HomeDir": "disk1"}).encode())
    assert r.status == 200, r.body
    r = http_request(d.port, "GET", "/login",
                     headers={"Authorization": basic_auth(name, "pw", "phone")})
    assert r.status == 200, r.body
    return Client(d, json.loads(r.body)["Token"], seed, name)


@pytest.fixture
def world(start_daemon, mount_dir, base_dir, tmp_path):
    d, mia, bob = open_library(start_daemon, mount_dir, base_dir, tmp_path)
    eve = add_client(d, base_dir, mia.seed, "eve")
    for c, name in ((mia, "mia"), (bob, "bob"), (eve, "eve")):
        c.id = user_id(base_dir, name)
    return d, mia, bob, eve


def share_rows(base_dir):
    return query_db(base_dir, "SELECT id, share_type, sender_id, receiver_id, asset_id FROM share")


def member_list(group):
    return [(m["ID"], m["Name"]) for m in group.get("Members", [])]


def test_groups_and_their_refusals(world, base_dir):
    d, mia, bob, eve = world
    g = mia.json("POST", "/group", {"Name": "family", "Members": [{"ID": bob.id}]})
    assert (g["Name"], g["OwnerID"]) == ("family", mia.id)
    assert member_list(g) == [(bob.id, "bob"), (mia.id, "mia")]  # the owner last, unlisted
    assert set(g["Members"][0]) >= {"ID", "Name", "Status", "Password", "BotUser"}
    named = mia.json("POST", "/group/7")
    assert (named["Name"], member_list(named)) == ("7", [(mia.id, "mia")])
    # Members of any group for any user, ascending by id; the groups of a member.
    assert [(m["ID"], m["Name"]) for m in eve.json("GET", f"/group/{g['ID']}")] == \
        sorted([(mia.id, "mia"), (bob.id, "bob")])
    assert [x["Name"] for x in bob.json("GET", "/group")["Groups"]] == ["family"]
    assert eve.req("GET", "/group").body == b'{"Groups":[]}\n'

    before = query_db(base_dir, "SELECT COUNT(*) FROM groups")[0][0]
    cases = [  # (method, target, body, status, reply)
        ("POST", "/group", {"Name": ""}, 400, error(11, "Empty groupname")),
        ("POST", "/group", {"Name": "family"}, 400, error(18, "Group already exist")),
        ("POST", "/group", {"Name": "x", "OwnerID": bob.id}, 400,
         error(7, "Different username and owner name")),
        ("POST", "/group", {"Name": "x", "Members": [{"ID": bob.id}, {"ID": bob.id}]}, 400,
         error(2, "Requested resource Exist")),
        ("POST", "/group", {"Name": "x", "Members": [{"ID": 999}]}, 404, NO_USER),
        ("GET", "/group/abc", None, 400, BAD_REQUEST),
        ("GET", "/group/999", None, 400, BAD_REQUEST),
        ("POST", f"/group/{g['ID']}/999", None, 404, NO_USER),  # a member row of no user
        ("POST", f"/group/{g['ID']}/{bob.id}", None, 400, error(2, "Requested resource Exist")),
        ("POST", f"/group/999/{eve.id}", None, 400, BAD_REQUEST),
        ("POST", f"/group/{g['ID']}/x", None, 500,
         error(0, 'strconv.Atoi: parsing "x": invalid syntax')),
    ]
    for method, target, body, status, reply in cases:
        r = mia.req(method, target, body)
        assert (r.status, r.body) == (status, reply), (method, target, r.body)
    assert query_db(base_dir, "SELECT COUNT(*) FROM groups")[0][0] == before
    # Only the owner adds and removes members.
    r = bob.req("POST", f"/group/{g['ID']}/{eve.id}")
    assert (r.status, r.body) == (400, BAD_REQUEST)
    r = bob.req("DELETE", f"/group/{g['ID']}/{mia.id}")
    assert (r.status, r.body) == (400, BAD_REQUEST)
    # The path values come before the token on DELETE.
    r = http_request(d.port, "DELETE", "/group/x/1")
    assert (r.status, r.body) == (500, error(0, 'strconv.Atoi: parsing "x": invalid syntax'))
    r = http_request(d.port, "DELETE", "/group/1/1")
    assert (r.status, r.body) == (401, error(4, "Invalid Token"))
    assert mia.req("POST", f"/group/{g['ID']}/{eve.id}").status == 200
    assert [m["ID"] for m in mia.json("GET", f"/group/{g['ID']}")] == \
        sorted([mia.id, bob.id, eve.id])
    assert mia.req("DELETE", f"/group/{g['ID']}/{eve.id}").status == 200
    assert mia.req("DELETE", f"/group/{g['ID']}/{eve.id}").status == 200  # no member: no failure
    assert [m["ID"] for m in mia.json("GET", f"/group/{g['ID']}")] == sorted([mia.id, bob.id])


def test_shares_reach_the_right_inboxes(world, base_dir):
    d, mia, bob, eve = world
    everyone = mia.json("POST", "/group", {"Name": "all", "Members": [{"ID": bob.id},
                                                                      {"ID": eve.id}]})["ID"]
    pair = mia.json("POST", "/group", {"Name": "pair", "Members": [{"ID": bob.id}]})["ID"]
    (a1, h1), (a2, _), (a3, _), (a4, _) = mia.uploads(4)
    (b1, _), = bob.uploads(1)

    s_user = mia.json("POST", f"/send/user/{bob.id}/{a1}")
    assert (s_user["Type"], s_user["SenderID"], s_user["ReceiverID"], s_user["AssetID"]) == \
        (0, mia.id, bob.id, a1)
    again = mia.json("POST", f"/send/user/{bob.id}/{h1}?byhash=1")  # the same share, refreshed
    assert again["ID"] == s_user["ID"] and again["AssetID"] == h1
    s_all = mia.json("POST", f"/send/group/{everyone}/{a2}")
    assert (s_all["Type"], s_all["ReceiverID"], s_all["MIME"], s_all["ReadFlag"]) == \
        (1, everyone, "", False)
    s_pair = mia.json("POST", f"/send/group/{pair}/{a3}")
    s_back = bob.json("POST", f"/send/user/{mia.id}/{b1}")

    def names(records):
        return sorted(r["AssetID"] for r in records["Records"])

    # The overview and the lists, per user.
    overview = bob.json("GET", "/receive")
    assert overview["Users"] == [mia.id] and sorted(overview["Groups"]) == sorted([everyone, pair])
    assert eve.json("GET", "/receive") == {"Users": [], "Groups": [everyone]}
    assert mia.json("GET", "/receive") == {"Users": [bob.id], "Groups": []}
    assert names(bob.json("GET", f"/receive/user/{mia.id}")) == [a1]
    assert names(bob.json("GET", f"/receive/user/{mia.id}?includeme=1")) == sorted([a1, b1])
    assert names(bob.json("GET", f"/receive/user/{mia.id}?includeme=true")) == [a1]
    assert eve.json("GET", f"/receive/user/{mia.id}") == {"Records": []}
    g = eve.json("GET", f"/receive/group/{everyone}")
    assert [(r["AssetID"], r["ReceiverID"]) for r in g["Records"]] == [(a2, everyone)]
    assert mia.json("GET", f"/receive/group/{everyone}") == {"Records": []}  # own shares left out
    assert names(mia.json("GET", f"/receive/group/{everyone}?includeme=1")) == [a2]
    assert names(bob.json("GET", "/receive?byassets=1")) == sorted([a1, a2, a3])
    assert names(eve.json("GET", "/receive?byassets=1")) == [a2]

    # Who may fetch what.
    fetches = [  # (client, share, status, reply or None for the file)
        (bob, s_user, 200, None), (mia, s_user, 200, None), (eve, s_user, 404, NOT_SHARED),
        (eve, s_all, 200, None), (bob, s_pair, 200, None), (eve, s_pair, 400, NOT_IN_GROUP),
    ]
    for c, s, status, reply in fetches:
        for route in ("asset", "preview"):
            r = c.req("GET", f"/receive/{route}/{s['ID']}")
            assert r.status == status, (c.tag, s["ID"], route, r.body)
            if reply is not None:
                assert r.body == reply
    r = eve.req("GET", f"/receive/group/{pair}")
    assert (r.status, r.body) == (400, NOT_IN_GROUP)
    for bad in ("-1", "+1", "1x"):
        r = bob.req("GET", f"/receive/asset/{bad}")
        assert (r.status, r.body) == (500, error(
            0, f'strconv.ParseUint: parsing "{bad}": invalid syntax')), bad
    r = bob.req("GET", "/receive/asset/99999")
    assert (r.status, r.body) == (404, NOT_EXIST)

    # Hiding is per member and changes only the lists; hiding twice is no failure.
    assert bob.req("DELETE", f"/receive/{s_all['ID']}").status == 200
    assert bob.req("DELETE", f"/receive/{s_all['ID']}").status == 200
    assert bob.json("GET", f"/receive/group/{everyone}") == {"Records": []}
    assert names(eve.json("GET", f"/receive/group/{everyone}")) == [a2]
    assert bob.req("GET", f"/receive/asset/{s_all['ID']}").status == 200
    assert everyone in bob.json("GET", "/receive")["Groups"]
    for c, s, reply in ((eve, s_user, NOT_SHARED), (mia, s_user, NOT_SHARED),
                        (eve, s_pair, NOT_IN_GROUP)):
        r = c.req("DELETE", f"/receive/{s['ID']}")
        assert r.body == reply, (c.tag, r.body)
    assert bob.req("DELETE", f"/receive/{s_user['ID']}").status == 200
    assert bob.json("GET", f"/receive/user/{mia.id}") == {"Records": []}

    # POST /send: a bad type, or a group the sender is not in, stores nothing.
    eves = eve.json("POST", "/group/solo")["ID"]
    before = share_rows(base_dir)
    refusals = [
        ([{"Type": 0, "ReceiverID": bob.id, "AssetID": a4}, {"Type": 5, "ReceiverID": bob.id,
                                                            "AssetID": a4}], 400, BAD_REQUEST),
        ([{"Type": 0, "ReceiverID": eve.id, "AssetID": a4}, {"Type": 1, "ReceiverID": eves,
                                                            "AssetID": a4}], 400, NOT_IN_GROUP),
        ([{"Type": 0, "ReceiverID": 999, "AssetID": a4}], 404, NO_USER),
        ([{"Type": 0, "ReceiverID": eve.id, "AssetID": b1}], 404,
         error(20, "Asset not exist for the user")),
    ]
    for records, status, reply in refusals:
        r = mia.req("POST", "/send", {"Records": records})
        assert (r.status, r.body) == (status, reply), records
    assert share_rows(base_dir) == before
    got = mia.json("POST", "/send", {"Records": [
        {"Type": 0, "ReceiverID": eve.id, "AssetID": a4},
        {"Type": 1, "ReceiverID": pair, "AssetID": a4}]})["Records"]
    assert [(x["Type"], x["SenderID"], x["ReceiverID"], x["AssetID"]) for x in got] == \
        [(0, mia.id, eve.id, a4), (1, mia.id, pair, a4)]
    assert all(x["ID"] > 0 for x in got)
    assert names(eve.json("GET", f"/receive/user/{mia.id}")) == [a4]

    # Unsharing: only the sender; the receiver then finds nothing.
    r = bob.req("DELETE", f"/send/{s_pair['ID']}")
    assert r.status == 400 and r.body.endswith(b': Bad Request"}\n'), r.body
    assert b"while find share ID" in r.body
    assert mia.req("DELETE", f"/send/{s_pair['ID']}").status == 200
    assert names(bob.json("GET", f"/receive/group/{pair}")) == [a4]
    r = bob.req("GET", f"/receive/asset/{s_pair['ID']}")
    assert (r.status, r.body) == (404, NOT_EXIST)


def test_shared_files_ranges_previews_and_heic(world, tmp_path):
    d, mia, bob, eve = world
    (a1, _), = mia.uploads(1)
    s = mia.json("POST", f"/send/user/{bob.id}/{a1}")["ID"]
    data = mia.seed + b"mia-1"
    r = bob.req("GET", f"/receive/asset/{s}")
    assert r.status == 200 and r.body == data
    assert r.header("Content-Type") == "image/jpeg"
    assert r.header("X-Content-Type-Options") == "nosniff"
    r = bob.req("GET", f"/receive/asset/{s}", headers={"Range": "bytes=10-99"})
    assert r.status == 206 and r.body == data[10:100]
    assert r.header("Content-Range") == f"bytes 10-99/{len(data)}"
    last = bob.req("GET", f"/receive/asset/{s}").header("Last-Modified")
    assert bob.req("GET", f"/receive/asset/{s}", headers={"If-Modified-Since": last}).status == 304

    for query, width in (("", 200), ("?width=0", 200), ("?width=-5", 200), ("?width=32", 32)):
        r = bob.req("GET", f"/receive/preview/{s}{query}")
        assert r.status == 200 and r.body[:2] == b"\xff\xd8", (query, r.status, r.body[:80])
        out = tmp_path / "p.jpg"
        out.write_bytes(r.body)
        got = subprocess.run(["vipsheader", "-f", "width", str(out)], capture_output=True,
                             text=True, check=True).stdout.strip()
        assert int(got) == width, query

    heic = tmp_path / "s.heic"
    try:
        subprocess.run(["vips", "black", str(tmp_path / "src.v"), "96", "64", "--bands", "3"],
                       check=True, capture_output=True)
        subprocess.run(["vips", "heifsave", str(tmp_path / "src.v"), str(heic)], check=True,
                       capture_output=True)
        subprocess.run(["exiftool", "-q", "-overwrite_original",
                        "-DateTimeOriginal=2020:05:06 07:08:09", str(heic)], check=True,
                       capture_output=True)
    except subprocess.CalledProcessError as e:
        pytest.skip(f"no HEIC encoder here: {e.stderr!r}")
    body = heic.read_bytes()
    r = mia.req("POST", f"/asset/{hashlib.sha1(body).hexdigest()}?ext=heic", body=body)
    assert r.status == 200, r.body
    name = json.loads(r.body)["Name"]
    s = mia.json("POST", f"/send/user/{bob.id}/{name}")["ID"]
    assert bob.req("GET", f"/receive/asset/{s}").body == body
    for query in ("?icodec=jpg", "?icodec=png"):  # always a JPEG
        r = bob.req("GET", f"/receive/asset/{s}{query}")
        assert r.status == 200 and r.body[:2] == b"\xff\xd8", (query, r.status, r.body[:80])
        assert r.header("Content-Type") == "image/jpeg"


@pytest.fixture
def listener():
    """A fake cast receiver on loopback (tests/fakes/fake_chromecast.py)."""
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fakes"))
    from fake_chromecast import FakeChromecast
    f = FakeChromecast()
    yield f
    f.stop()


def test_share_to_a_cast_receiver_returns_at_once(world, base_dir, listener, start_daemon):
    d, mia, bob, eve = world
    r = http_request(d.port, "POST", "/user",
                     headers={"Authorization": "token=" + admin_token(base_dir)},
                     body=json.dumps({"Name": "tv", "BotUser": True, "Metadatas": {
                         "DeviceIP": "127.0.0.1", "DevicePort": str(listener.port)}}).encode())
    assert r.status == 200, r.body
    tv = user_id(base_dir, "tv")
    listener.stall = True  # from now on it never finishes a handshake: its items pile up
    names = [n for n, _ in mia.uploads(20)]
    # Nothing takes the receiver's items: the queue fills, then drops, and no request waits.
    for n in names:
        start = time.monotonic()
        rec = mia.json("POST", f"/send/user/{tv}/{n}")
        assert time.monotonic() - start < 2, n
        assert (rec["Type"], rec["MIME"], rec["Codec"]) == (0, "image/jpeg", "")
    # A kind the receiver cannot show is refused, and no share is made; to anyone else it goes.
    sealed = b"\x00sealed" * 100
    r = mia.req("POST", f"/asset/{hashlib.sha1(sealed).hexdigest()}?ext=enc"
                "&createtime=2022-06-07T08:09:10Z", body=sealed)
    assert r.status == 200, r.body
    enc = json.loads(r.body)["Name"]
    r = mia.req("POST", f"/send/user/{tv}/{enc}")
    assert (r.status, r.body) == (400, error(16, "Not implemented"))
    assert mia.req("POST", f"/send/user/{bob.id}/{enc}").status == 200
    got = mia.json("POST", "/send", {"Records": [{"Type": 2, "ReceiverID": tv,
                                                   "AssetID": names[0]}]})["Records"]
    assert got[0]["Type"] == 2 and got[0]["ID"] > 0
    log = d.log()
    assert log.count("share tv: {10 10 http://") >= 16
    assert "?token=*** image/jpeg}" in log
    assert "cast queue of tv is full" in log
    assert len(query_db(base_dir, "SELECT id FROM share WHERE receiver_id = ?", (tv,))) == 21
    # After a restart the receiver is registered again from its user row.
    d.stop()
    d2 = start_daemon("--preview-size", "75x0", "--preview-size-video", "160x0")
    mia.d = d2
    mia.json("POST", f"/send/user/{tv}/{names[1]}")
    assert "share tv: {10 10 http://" in d2.log()
