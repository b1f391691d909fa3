"""Reading a user's assets back: downloads (ranges, 304, media type by extension, nosniff),
the index record, previews and conversions, the date tree with the index on and off, re-dating,
and the hide and favourite bits.

Assets are put in place the way the store keeps them while the daemon is stopped: a user row,
a device row, `asset` rows, and master files at HOME/Photos/master/YYYY/MM/DD/YYYYMMDD_ID.EXT."""

import hashlib
import json
import os
import subprocess
from email.utils import formatdate
from pathlib import Path

import pytest

from conftest import add_user, basic_auth, http_request, query_db

import sqlite3

MTIME = 1588516200  # Sun, 03 May 2020 14:30:00 GMT


def sha1(data):
    return hashlib.sha1(data).hexdigest()


def make_image(path, size="64x48", color="red"):
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    f"color=c={color}:s={size}", "-frames:v", "1", str(path)], check=True)
    return path.read_bytes()


class Store:
    """Rows and files of one base directory, written while the daemon is stopped."""

    def __init__(self, base_dir):
        self.base = Path(base_dir)
        self.db = self.base / "var" / "assets.db"

    def home(self, user):
        return self.base / "users" / user

    def add_user(self, name):
        uid = add_user(self.base, name, "pw")
        self.home(name).mkdir(parents=True, exist_ok=True)
        with sqlite3.connect(self.db) as db:
            dev = db.execute("INSERT INTO device (user_id, device_name) VALUES (?, 'cam')",
                             (uid,)).lastrowid
        return uid, dev

    def add_asset(self, user, uid, dev, content, ext_id, ext, date, offset="+00:00", status=0):
        """`date` is (y, m, d, hh, mm, ss) in the zone `offset`; the row's day is that date."""
        y, m, d, hh, mi, ss = date
        h = sha1(content)
        ctime = f"{y}-{m:02d}-{d:02d} {hh:02d}:{mi:02d}:{ss:02d}{offset}"
        with sqlite3.connect(self.db) as db:
            aid = db.execute(
                "INSERT INTO asset (user_id, year, month, day, ext_id, hash, device_id,"
                " create_time, upload_time, size, status) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
                (uid, y, m, d, ext_id, h, dev, ctime, "2026-01-01 00:00:00+00:00",
                 len(content), status)).lastrowid
        path = self.master_path(user, aid, ext, y, m, d)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
        os.utime(path, (MTIME, MTIME))
        return {"id": aid, "name": f"{aid}.{ext}", "hash": h, "path": path, "day": (y, m, d)}

    def master_path(self, user, aid, ext, y, m, d):
        return (self.home(user) / "Photos" / "master" / str(y) / f"{m:02d}" / f"{d:02d}" /
                f"{y}{m:02d}{d:02d}_{aid}.{ext}")

    def preview_dir(self, user, y, m, d):
        return self.home(user) / "Photos" / "preview" / str(y) / f"{m:02d}" / f"{d:02d}"


def login(port, user):
    r = http_request(port, "GET", "/login",
                     headers={"Authorization": basic_auth(user, "pw", "phone")})
    assert r.status == 200, r.body
    return {"Authorization": "token=" + json.loads(r.body)["Token"]}


def get(d, target, auth, headers=None, method="GET", body=None):
    return http_request(d.port, method, target, headers={**auth, **(headers or {})}, body=body)


def error(id_, text):
    return json.dumps({"id": str(id_), "text": text}, separators=(", ", ": ")).encode() + b"\n"


@pytest.fixture
def world(start_daemon, base_dir, tmp_path):
    """Two users: mia with a JPEG, a PNG, an encrypted file, a file whose bytes look like HTML
    and a video; bob with one JPEG. Returns a starter that runs the daemon with extra options."""
    d = start_daemon()
    assert d.stop() == 0
    st = Store(base_dir)
    mia, mia_dev = st.add_user("mia")
    bob, bob_dev = st.add_user("bob")
    jpg = make_image(tmp_path / "a.jpg")
    png = make_image(tmp_path / "b.png", color="blue")
    a = {
        "jpg": st.add_asset("mia", mia, mia_dev, jpg, 1, "jpg", (2020, 5, 3, 14, 30, 0)),
        "png": st.add_asset("mia", mia, mia_dev, png, 3, "png", (2020, 5, 3, 9, 0, 0)),
        "enc": st.add_asset("mia", mia, mia_dev, b"\x00secret" * 100, 16, "enc",
                            (2021, 1, 7, 8, 0, 0)),
        # Taken just after midnight in India: the row's day is 3 May, its UTC date 2 May.
        "html": st.add_asset("mia", mia, mia_dev, b"<html><script>alert(1)</script></html>",
                             1, "jpg", (2020, 5, 3, 1, 0, 0), offset="+05:30", status=2),
        "mp4": st.add_asset("mia", mia, mia_dev, b"\x00\x00\x00\x18ftypmp42" + b"v" * 500, 4,
                            "mp4", (2019, 12, 31, 23, 59, 59)),
        "bob": st.add_asset("bob", bob, bob_dev, make_image(tmp_path / "c.jpg", color="green"),
                            1, "jpg", (2020, 5, 3, 10, 0, 0)),
    }

    def start(*args):
        daemon = start_daemon(*args)
        return daemon, login(daemon.port, "mia")

    return start, st, a


# --- downloads ---------------------------------------------------------------------------------

def test_download_serves_the_master_with_ranges_and_conditions(world):
    start, st, a = world
    d, auth = start()
    jpg = a["jpg"]
    body = jpg["path"].read_bytes()

    for target in (f"/asset/{jpg['name']}", f"/asset/{jpg['hash']}",
                   f"/asset/{jpg['hash']}?byhash=1", f"/asset/{jpg['id']}.png"):
        r = get(d, target, auth)
        assert r.status == 200, (target, r.body)
        assert r.body == body
    assert r.header("Content-Type") == "image/jpeg"
    assert r.header("X-Content-Type-Options") == "nosniff"
    assert r.header("Accept-Ranges") == "bytes"
    assert r.header("Content-Length") == str(len(body))
    assert r.header("Last-Modified") == formatdate(MTIME, usegmt=True)
    assert r.header("Access-Control-Allow-Origin") == "*"

    r = get(d, f"/asset/{jpg['name']}", auth, {"Range": "bytes=10-19"})
    assert (r.status, r.body) == (206, body[10:20])
    assert r.header("Content-Range") == f"bytes 10-19/{len(body)}"
    r = get(d, f"/asset/{jpg['name']}", auth, {"Range": "bytes=-5,0-1"})
    assert r.status == 206
    assert r.header("Content-Type").startswith("multipart/byteranges; boundary=")
    assert body[-5:] in r.body and b"Content-Range: bytes 0-1/" in r.body
    r = get(d, f"/asset/{jpg['name']}", auth, {"Range": f"bytes={len(body)}-"})
    assert r.status == 416
    assert r.header("Content-Range") == f"bytes */{len(body)}"

    r = get(d, f"/asset/{jpg['name']}", auth,
            {"If-Modified-Since": formatdate(MTIME, usegmt=True)})
    assert (r.status, r.body) == (304, b"")
    r = get(d, f"/asset/{jpg['name']}", auth,
            {"If-Modified-Since": formatdate(MTIME - 1, usegmt=True)})
    assert r.status == 200
    r = get(d, f"/asset/{jpg['name']}", auth,
            {"If-Unmodified-Since": formatdate(MTIME - 1, usegmt=True)})
    assert r.status == 412


@pytest.mark.parametrize("key, ctype", [
    ("html", "image/jpeg"),            # the row's kind, never sniffed into HTML
    ("png", "image/png"),
    ("enc", "application/octet-stream"),
    ("mp4", "video/mp4"),              # no clip of the video size exists: the master
])
def test_download_media_type_follows_the_extension_id(world, key, ctype):
    start, st, a = world
    d, auth = start()
    r = get(d, f"/asset/{a[key]['name']}", auth)
    assert r.status == 200
    assert r.body == a[key]["path"].read_bytes()
    assert r.header("Content-Type") == ctype
    assert r.header("X-Content-Type-Options") == "nosniff"


def test_download_refusals(world):
    start, st, a = world
    d, auth = start()
    cases = [
        (f"/asset/{a['bob']['name']}", 404, error(20, "Asset not exist for the user")),
        (f"/asset/{a['bob']['hash']}", 404, error(20, "Asset not exist for the user")),
        ("/asset/999.jpg", 404, error(20, "Asset not exist for the user")),
        ("/asset/abc.jpg", 500, error(0, 'strconv.Atoi: parsing "abc": invalid syntax')),
        (f"/asset/{a['jpg']['name']}?icodec=JPG", 400, error(16, "Not implemented")),
    ]
    for target, status, body in cases:
        r = get(d, target, auth)
        assert (r.status, r.body) == (status, body), target
    r = http_request(d.port, "GET", f"/asset/{a['jpg']['name']}")
    assert (r.status, r.body) == (401, error(4, "Invalid Token"))
    assert r.header("Access-Control-Allow-Origin") == "*"

    a["png"]["path"].unlink()
    r = get(d, f"/asset/{a['png']['name']}", auth)
    assert (r.status, r.body) == (404, error(41, "Original asset is not exist"))
    assert "unable to locate asset %d's original file" % a["png"]["id"] in d.log()


def test_video_download_prefers_its_clip_unless_orig(world):
    start, st, a = world
    v = a["mp4"]
    clip = st.preview_dir("mia", *v["day"]) / f"20191231_{v['id']}_480_0.mp4"
    clip.parent.mkdir(parents=True, exist_ok=True)
    clip.write_bytes(b"clip bytes")
    d, auth = start()
    r = get(d, f"/asset/{v['name']}", auth)
    assert (r.status, r.body) == (200, b"clip bytes")
    assert r.header("Content-Type") == "video/mp4"
    r = get(d, f"/asset/{v['name']}?orig=1", auth)
    assert r.body == v["path"].read_bytes()


def test_conversion_of_the_whole_master(world):
    start, st, a = world
    d, auth = start()
    p = a["png"]
    r = get(d, f"/asset/{p['name']}?icodec=jpg", auth)
    assert r.status == 200, r.body
    assert r.header("Content-Type") == "image/jpeg"
    assert r.body[:3] == b"\xff\xd8\xff"
    made = st.preview_dir("mia", *p["day"]) / f"20200503_{p['id']}.jpg"
    assert made.read_bytes() == r.body


# --- the index record --------------------------------------------------------------------------

def test_info_record_from_the_index(world):
    start, st, a = world
    d, auth = start()
    h = a["html"]
    r = get(d, f"/asset/{h['hash']}?info=1", auth)
    assert r.status == 200
    assert r.body == ('{"Name":"%s","Hash":"%s","Device":"","Status":2,"Longitude":0,'
                      '"Latitude":0,"Date":"2020-05-02T19:30:00Z"}\n' % (h["name"], h["hash"])
                      ).encode()
    r = get(d, f"/asset/{a['bob']['hash']}?info=1", auth)
    assert (r.status, r.body) == (404, error(22, "Asset is not exist"))
    assert f"asset {a['bob']['hash']} not exist" in d.log()


def test_info_record_without_the_index(world):
    start, st, a = world
    d, auth = start("--no-memdb")
    r = get(d, f"/asset/{a['jpg']['hash']}?info=1", auth)
    assert (r.status, r.body) == (400, error(16, "Not implemented"))


# --- previews ----------------------------------------------------------------------------------

def test_preview_is_made_then_served(world):
    start, st, a = world
    d, auth = start()
    j = a["jpg"]
    made = st.preview_dir("mia", *j["day"]) / f"20200503_{j['id']}_200_0.jpg"
    r = get(d, f"/preview/{j['name']}", auth)
    assert r.status == 200, r.body
    assert r.header("Content-Type") == "image/jpeg"
    assert r.header("X-Content-Type-Options") == "nosniff"
    assert made.read_bytes() == r.body
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=width",
                          "-of", "csv=p=0", str(made)], capture_output=True, text=True)
    assert out.stdout.strip() == "200"
    mtime = made.stat().st_mtime_ns
    r2 = get(d, f"/asset/preview/{j['hash']}?width=-5&height=x", auth)
    assert (r2.status, r2.body) == (200, r.body)
    assert made.stat().st_mtime_ns == mtime  # served, not made again


def test_preview_refusals(world):
    start, st, a = world
    d, auth = start()
    r = get(d, f"/preview/{a['enc']['name']}", auth)
    assert (r.status, r.body) == (404, b"404 page not found\n")
    assert r.header("Access-Control-Allow-Origin") == "*"
    r = get(d, f"/preview/{a['bob']['name']}", auth)
    assert (r.status, r.body) == (404, error(20, "Asset not exist for the user"))
    r = get(d, f"/preview/{a['jpg']['name']}?icodec=gif2", auth)
    assert (r.status, r.body) == (400, error(16, "Not implemented"))


# --- the date tree -----------------------------------------------------------------------------

def expected_tree(assets):
    """{year: {month: {day: [hashes sorted]}}} and the hash of every node, computed here."""
    tree = {}
    for x in assets:
        y, m, d = x["day"]
        tree.setdefault(y, {}).setdefault(m, {}).setdefault(d, []).append(x["hash"])
    hashes = {}
    years = []
    for y in sorted(tree):
        months = []
        for m in sorted(tree[y]):
            days = []
            for d in sorted(tree[y][m]):
                hs = sorted(tree[y][m][d])
                hashes[(y, m, d)] = sha1("".join(hs).encode())
                days.append(hashes[(y, m, d)])
            hashes[(y, m)] = sha1("".join(days).encode())
            months.append(hashes[(y, m)])
        hashes[(y,)] = sha1("".join(months).encode())
        years.append(hashes[(y,)])
    hashes[()] = sha1("".join(years).encode())
    return tree, hashes


@pytest.mark.parametrize("opts", [(), ("--no-memdb",)], ids=["index", "database"])
def test_date_tree_hashes(world, opts):
    start, st, a = world
    d, auth = start(*opts)
    mine = [v for k, v in a.items() if k != "bob"]
    tree, hashes = expected_tree(mine)
    for prefix in ("/category", "/assets/merkletree"):
        short = json.loads(get(d, prefix, auth).body)
        assert short["Hash"] == hashes[()]
        assert [y["Year"] for y in short["Years"]] == sorted(tree)
        for y in short["Years"]:
            assert y["Hash"] == hashes[(y["Year"],)]
            assert [m["Month"] for m in y["Months"]] == sorted(tree[y["Year"]])
            assert all(m["Days"] == [] and m["Hash"] == hashes[(y["Year"], m["Month"])]
                       for m in y["Months"])
        for flag in ("true", "2"):
            assert json.loads(get(d, f"{prefix}?all={flag}", auth).body) == short
        full = json.loads(get(d, f"{prefix}?all=1", auth).body)
        assert full["Hash"] == hashes[()]
        day = full["Years"][1]["Months"][0]["Days"][0]  # 2020-05-03
        assert (day["Day"], day["Hash"]) == (3, hashes[(2020, 5, 3)])
        assert [x["Hash"] for x in day["Assets"]] == sorted(tree[2020][5][3])
        year = json.loads(get(d, f"{prefix}/2020", auth).body)
        assert year == full["Years"][1]
        month = json.loads(get(d, f"{prefix}/2020/5", auth).body)
        assert month == year["Months"][0]
        r = get(d, f"{prefix}/2020/5/3", auth)
        assert json.loads(r.body) == day
        names = {x["Name"]: x for x in day["Assets"]}
        assert names[a["html"]["name"]]["Status"] == 2
        assert names[a["html"]["name"]]["Date"] == "2020-05-02T19:30:00Z"
        assert get(d, f"{prefix}/2020/2/29", auth).body == b'{"Day":29,"Hash":"","Assets":[]}\n'
        for target, status, body in [
            (f"{prefix}/2021/2/29", 400, error(6, "Invalid Day")),
            (f"{prefix}/2020/4/31", 400, error(6, "Invalid Day")),
            (f"{prefix}/2020/5/0", 400, error(6, "Invalid Day")),
            (f"{prefix}/2020/13", 400, error(5, "Invalid Month")),
            (f"{prefix}/abc", 500, error(0, 'strconv.Atoi: parsing "abc": invalid syntax')),
            # Years are 64-bit; one without assets, however large, is the empty node.
            (f"{prefix}/99999999999", 200, b'{"Year":99999999999,"Hash":"","Months":[]}\n'),
            (f"{prefix}/-9223372036854775808/5", 200, b'{"Month":5,"Hash":"","Days":[]}\n'),
            (f"{prefix}/4294967296/2/29", 200, b'{"Day":29,"Hash":"","Assets":[]}\n'),
            (f"{prefix}/9223372036854775807/2/29", 400, error(6, "Invalid Day")),
            (f"{prefix}/9223372036854775808", 500,
             error(0, 'strconv.Atoi: parsing "9223372036854775808": value out of range')),
        ]:
            r = get(d, target, auth)
            assert (r.status, r.body) == (status, body), target
    bob = login(d.port, "bob")
    r = get(d, "/category/1999", bob)
    assert r.body == b'{"Year":1999,"Hash":"","Months":[]}\n'


def test_empty_user_tree(start_daemon, base_dir):
    d = start_daemon()
    assert d.stop() == 0
    Store(base_dir).add_user("zoe")
    d = start_daemon()
    r = get(d, "/assets/merkletree?all=1", login(d.port, "zoe"))
    assert (r.status, r.body) == (200, b'{"Hash":"","Years":[]}\n')


# --- re-dating ---------------------------------------------------------------------------------

@pytest.mark.parametrize("opts", [(), ("--no-memdb",)], ids=["index", "database"])
def test_redating_moves_files_and_the_tree_follows(world, opts):
    start, st, a = world
    j = a["jpg"]
    old_prev = st.preview_dir("mia", 2020, 5, 3)
    old_prev.mkdir(parents=True, exist_ok=True)
    (old_prev / f"20200503_{j['id']}_200_0.jpg").write_bytes(b"small")
    (old_prev / f"20200503_{j['id']}0_200_0.jpg").write_bytes(b"another asset's")
    with sqlite3.connect(st.db) as db:
        db.execute("UPDATE asset SET status = 8 WHERE id = ?", (j["id"],))
    d, auth = start(*opts)
    before = json.loads(get(d, "/category/2020/5/3", auth).body)["Hash"]
    orig = j["path"].read_bytes()

    r = get(d, f"/asset/{j['hash']}/2020/2/29", auth, method="PUT")
    assert (r.status, r.body) == (200, b"")
    assert st.master_path("mia", j["id"], "jpg", 2020, 2, 29).read_bytes() == orig
    assert not j["path"].exists()
    new_prev = st.preview_dir("mia", 2020, 2, 29) / f"20200229_{j['id']}_200_0.jpg"
    assert new_prev.read_bytes() == b"small"
    assert (old_prev / f"20200503_{j['id']}0_200_0.jpg").exists()
    assert query_db(st.base, "SELECT year, month, day, create_time FROM asset WHERE id = ?",
                    (j["id"],)) == [(2020, 2, 29, "2020-02-29 14:30:00+00:00")]

    day = json.loads(get(d, "/category/2020/2/29", auth).body)
    assert [(x["Name"], x["Status"]) for x in day["Assets"]] == [(j["name"], 8)]
    assert day["Hash"] == sha1(j["hash"].encode())
    old_day = json.loads(get(d, "/category/2020/5/3", auth).body)
    assert j["name"] not in [x["Name"] for x in old_day["Assets"]]
    assert old_day["Hash"] != before
    rest = [a["png"]["hash"], a["html"]["hash"]]
    assert old_day["Hash"] == sha1("".join(sorted(rest)).encode())
    r = get(d, f"/asset/{j['name']}", auth)
    assert r.status == 200 and r.body[:3] == b"\xff\xd8\xff"


def test_redating_refusals(world):
    start, st, a = world
    d, auth = start()
    h = a["jpg"]["hash"]
    cases = [
        (f"/asset/{h}/2021/2/29", 500, error(0, "invalid day in the month")),
        (f"/asset/{h}/1969/5/1", 500, error(0, "invalid year, must start from 1970")),
        (f"/asset/{h}/2020/0/1", 500, error(0, "invalid month, must be >=1 and <=12")),
        (f"/asset/{h}/2020/x/1", 500, error(0, 'strconv.Atoi: parsing "x": invalid syntax')),
        ("/asset/" + "z" * 40 + "/2020/5/1", 500, b""),
        ("/asset/" + "a" * 39 + "/2020/5/1", 500, b""),
        ("/asset/" + "z" * 40 + "/2021/2/29", 500, error(0, "invalid day in the month")),
        (f"/asset/{a['bob']['hash']}/2020/5/1", 500, b""),
        ("/asset/" + "0" * 40 + "/2020/5/1", 500, b""),
    ]
    for target, status, body in cases:
        r = get(d, target, auth, method="PUT")
        assert (r.status, r.body) == (status, body), target
        assert r.header("Access-Control-Allow-Origin") == "*"
    assert a["jpg"]["path"].exists() and a["bob"]["path"].exists()
    assert query_db(st.base, "SELECT day FROM asset WHERE id = ?", (a["bob"]["id"],)) == [(3,)]


# --- hide and favourite ------------------------------------------------------------------------

def status_of(st, aid):
    return query_db(st.base, "SELECT status FROM asset WHERE id = ?", (aid,))[0][0]


def tree_status(d, auth, x):
    y, m, dd = x["day"]
    day = json.loads(get(d, f"/category/{y}/{m}/{dd}", auth).body)
    return {e["Name"]: e["Status"] for e in day["Assets"]}.get(x["name"])


def post_list(d, auth, method, path, names):
    return get(d, path, auth, method=method, body=json.dumps(names).encode())


def test_hide_and_favourite_change_table_and_tree(world):
    start, st, a = world
    d, auth = start()
    j, h, b = a["jpg"], a["html"], a["bob"]
    r = post_list(d, auth, "POST", "/assets/hide", [j["name"]])
    assert r.status == 200
    assert r.body == ('[{"Name":"%s","Hash":"%s"}]\n' % (j["name"], j["hash"])).encode()
    assert (status_of(st, j["id"]), tree_status(d, auth, j)) == (2, 2)

    # A bare id and another extension name the same asset; the index follows the row.
    r = post_list(d, auth, "POST", "/assets/favorite", [str(h["id"]), f"{j['id']}.png"])
    assert sorted(x["Name"] for x in json.loads(r.body)) == sorted([h["name"], j["name"]])
    assert (status_of(st, h["id"]), tree_status(d, auth, h)) == (10, 10)
    assert (status_of(st, j["id"]), tree_status(d, auth, j)) == (10, 10)

    r = post_list(d, auth, "DELETE", "/assets/favorite", [h["name"]])
    assert (status_of(st, h["id"]), tree_status(d, auth, h)) == (2, 2)
    r = post_list(d, auth, "DELETE", "/assets/hide", [a["png"]["name"]])  # not hidden
    assert json.loads(r.body) == [{"Name": a["png"]["name"], "Hash": a["png"]["hash"]}]
    assert status_of(st, a["png"]["id"]) == 0

    # Other users' assets, hashes and an empty list change nothing.
    r = post_list(d, auth, "POST", "/assets/hide", [b["name"], j["hash"]])
    assert (r.status, r.body) == (200, b"[]\n")
    assert status_of(st, b["id"]) == 0
    assert post_list(d, auth, "POST", "/assets/hide", []).body == b"[]\n"

    r = get(d, "/assets/hide", auth, method="POST", body=b'{"a":1}')
    assert r.status == 500 and b'"id": "0"' in r.body
    r = http_request(d.port, "POST", "/assets/favorite", body=b"[]")
    assert (r.status, r.body) == (401, error(4, "Invalid Token"))
    assert r.header("Access-Control-Allow-Origin") == "*"


def test_hide_without_the_index(world):
    start, st, a = world
    d, auth = start("--no-memdb")
    r = post_list(d, auth, "POST", "/assets/hide", [a["jpg"]["name"]])
    assert (r.status, r.body) == (200, b"[]\n")
    assert status_of(st, a["jpg"]["id"]) == 2
    assert tree_status(d, auth, a["jpg"]) == 2  # the database tree reads the row
