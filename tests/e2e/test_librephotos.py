"""The LibrePhotos web client's API over the real daemon: the JWT sign-in, the timeline and
photo views, the media routes, the status edits, the zip download, user albums, scene labels and
places as albums, map clusters and the fixed replies. Media are generated with ffmpeg and
exiftool and uploaded through POST /asset; replies are compared whole."""

import base64
import hashlib
import http.client
import io
import json
import socket
import subprocess
import threading
import time
import zipfile
from pathlib import Path

import pytest

from conftest import admin_token, http_request, make_jwt, query_db

CORS = [("Access-Control-Allow-Origin", "*"),
        ("Access-Control-Allow-Methods", "PUT,GET,POST,HEAD,PATCH,DELETE"),
        ("Access-Control-Allow-Headers",
         "Accept, Content-Type, Content-Length, Content-Range, Content-Disposition, "
         "Content-Description, Accept-Encoding, X-CSRF-Token, Authorization, "
         "Access-Control-Allow-Origin, Access-Control-Allow-Methods")]
DAY = 30 * 24 * 3600


def has_cors(r):
    return all(r.values(k) == [v] for k, v in CORS)


def error(id_, text):
    return json.dumps({"id": str(id_), "text": text}, separators=(", ", ": ")).encode() + b"\n"


INVALID_TOKEN = error(4, "Invalid Token")
NO_ROWS = error(0, "sql: no rows in result set")
NOT_FOR_USER = error(20, "Asset not exist for the user")


def body(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode() + b"\n"


def sha1(data):
    return hashlib.sha1(data).hexdigest()


def run(*argv):
    return subprocess.run([str(a) for a in argv], check=True, capture_output=True)


def b64url_decode(part):
    return base64.urlsafe_b64decode(part + "=" * (-len(part) % 4))


def make_jpeg(folder, name, date, size="64x48"):
    path = Path(folder) / name
    run("ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc=s={size}", "-frames:v", "1",
        path)
    run("exiftool", "-q", "-overwrite_original", f"-DateTimeOriginal={date}", path)
    return path.read_bytes()


class Client:
    """A user of the daemon: its native token (uploads, labels) and its JWT pair."""

    def __init__(self, daemon, name, native, access, refresh):
        self.d, self.name = daemon, name
        self.native = {"Authorization": "token=" + native}
        self.access, self.refresh = access, refresh

    def req(self, method, target, value=None, token=None, headers=None):
        h = {"Authorization": "Bearer " + (token or self.access)}
        h.update(headers or {})
        data = value if value is None or isinstance(value, bytes) else json.dumps(value).encode()
        return http_request(self.d.port, method, target, headers=h, body=data)

    def ok(self, method, target, value=None):
        r = self.req(method, target, value)
        assert r.status == 200, (method, target, r.status, r.body)
        return r.body

    def upload(self, data, ext, sha=None, query=""):
        sha = sha or sha1(data)
        r = http_request(self.d.port, "POST", f"/asset/{sha}?ext={ext}{query}",
                         headers=self.native, body=data)
        assert r.status == 200, r.body
        return json.loads(r.body)["Name"], sha


def obtain(port, name, password="pw", agent="ua1"):
    return http_request(port, "POST", "/api/auth/token/obtain/",
                        headers={"User-Agent": agent},
                        body=json.dumps({"username": name, "password": password}).encode())


def refresh(port, token, agent="ua1"):
    return http_request(port, "POST", "/api/auth/token/refresh/", headers={"User-Agent": agent},
                        body=json.dumps({"refresh": token}).encode())


def make_user(d, base_dir, name, first):
    headers = {} if first else {"Authorization": "token=" + admin_token(base_dir)}
    r = http_request(d.port, "POST", "/user", headers=headers, body=json.dumps(
        {"Name": name, "Password": "pw", "HomeDir": "disk1"}).encode())
    assert r.status == 200, r.body
    r = http_request(d.port, "GET", "/login?username=%s&password=pw&device=phone" % name)
    assert r.status == 200, r.body
    native = json.loads(r.body)["Token"]
    pair = json.loads(obtain(d.port, name).body)
    return Client(d, name, native, pair["access"], pair["refresh"])


@pytest.fixture
def libre(start_daemon, mount_dir, base_dir, tmp_path):
    """start(*options) -> (daemon, mia, bob)."""
    (mount_dir / "disk1").mkdir(exist_ok=True)

    def start(*args):
        d = start_daemon(*args)
        return d, make_user(d, base_dir, "mia", True), make_user(d, base_dir, "bob", False)
    return start


def user_id(base_dir, name):
    return query_db(base_dir, "SELECT id FROM user WHERE user_name = ?", (name,))[0][0]


def home(base_dir, name):
    return Path(query_db(base_dir, "SELECT home_dir FROM user WHERE user_name = ?",
                         (name,))[0][0])


def master(base_dir, user, name, y, m, d):
    aid, ext = name.split(".")
    return (home(base_dir, user) / "Photos" / "master" / f"{y}" / f"{m:02d}" / f"{d:02d}" /
            f"{y}{m:02d}{d:02d}_{aid}.{ext}")


def aid(name):
    return int(name.split(".")[0])


# ---- sign-in ------------------------------------------------------------------------------


def claims_text(c):
    return ('{"confidence":0.1,"exp":%d,"first_name":"","iat":%d,"is_admin":false,"jti":"%s",'
            '"last_name":"","name":"%s","nextcloud_server_address":null,'
            '"nextcloud_username":null,"scan_directory":"","semantic_search_topk":0,'
            '"token_type":"%s","user_id":%d}' % (c["exp"], c["iat"], c["jti"], c["name"],
                                                  c["token_type"], c["user_id"]))


def decode(token):
    parts = token.split(".")
    assert len(parts) == 3
    assert b64url_decode(parts[0]) == b'{"typ":"JWT","alg":"HS256"}'
    raw = b64url_decode(parts[1]).decode()
    c = json.loads(raw)
    assert raw == claims_text(c)  # keys in byte order, nothing else
    return c


def test_obtain_refresh_and_bearer_tokens(libre, base_dir):
    d, mia, _ = libre()
    mid = user_id(base_dir, "mia")
    r = obtain(d.port, "mia", agent="ua1")
    assert r.status == 200 and has_cors(r), r.headers
    pair = json.loads(r.body)
    assert list(pair) == ["refresh", "access"]
    acc, ref = decode(pair["access"]), decode(pair["refresh"])
    assert (acc["token_type"], ref["token_type"]) == ("access", "refresh")
    for c in (acc, ref):
        assert (c["jti"], c["user_id"], c["name"]) == (acc["jti"], mid, "mia")
        assert c["exp"] == c["iat"] + DAY
    # The login token is the device "host(User-Agent)".
    assert query_db(base_dir, "SELECT device_name FROM device JOIN token ON token.device_id = "
                              "device.id WHERE token.token = ?", (acc["jti"],)) == \
        [("127.0.0.1(ua1)",)]

    # Access and refresh tokens both authenticate.
    for t in (pair["access"], pair["refresh"]):
        r = mia.req("GET", "/api/user/abc/", token=t)
        assert (r.status, r.body) == (200, b'{"favorite_min_rating":1}\n')
    r = http_request(d.port, "GET", "/api/user/1/")
    assert (r.status, r.body, has_cors(r)) == (401, INVALID_TOKEN, True)

    # Wrong password, unknown user.
    for name, pw in (("mia", "nope"), ("nobody", "pw")):
        r = obtain(d.port, name, pw)
        assert (r.status, r.body) == (401, error(3, "Invalid Username/Password"))

    # A refresh from the same device: a new pair around the same login token.
    r = refresh(d.port, pair["refresh"], agent="ua1")
    assert r.status == 200, r.body
    new = json.loads(r.body)
    assert list(new) == ["refresh", "access"]
    assert decode(new["access"])["jti"] == decode(new["refresh"])["jti"] == acc["jti"]
    assert mia.req("GET", "/api/user/1/", token=new["access"]).status == 200
    # The access token in the refresh key works the same; another User-Agent has no device.
    assert refresh(d.port, pair["access"], agent="ua1").status == 200
    r = refresh(d.port, pair["refresh"], agent="other")
    assert (r.status, r.body) == (500, NO_ROWS)
    # An altered payload no longer matches its signature.
    h, p, s = pair["refresh"].split(".")
    forged = json.loads(b64url_decode(p))
    forged["user_id"] = 99
    p2 = base64.urlsafe_b64encode(json.dumps(forged).encode()).rstrip(b"=").decode()
    r = refresh(d.port, f"{h}.{p2}.{s}")
    assert (r.status, r.body) == (500, error(0, "invalid signature"))
    r = refresh(d.port, "abc")
    assert (r.status, r.body) == (500, error(0, "malformed token"))

    # Expired or signed with another key: "Invalid Token".
    key = query_db(base_dir, "SELECT value FROM conf WHERE key = 'jwt_key'")[0][0]
    expired = dict(acc, exp=int(time.time()) - 10)
    for t in (make_jwt(key, expired), make_jwt("x" * 19, acc)):
        r = mia.req("GET", "/api/user/1/", token=t)
        assert (r.status, r.body) == (401, INVALID_TOKEN)
    r = refresh(d.port, make_jwt(key, expired))
    assert (r.status, r.body) == (500, error(0, "token has expired"))

    # A second obtain from the same address and User-Agent replaces the login token; another
    # User-Agent is another device and keeps both.
    second = json.loads(obtain(d.port, "mia", agent="ua1").body)
    third = json.loads(obtain(d.port, "mia", agent="ua2").body)
    for t in (pair["access"], pair["refresh"], new["access"]):
        assert mia.req("GET", "/api/user/1/", token=t).status == 401
    r = refresh(d.port, pair["refresh"])
    assert (r.status, r.body) == (500, NO_ROWS)
    for t in (second["access"], second["refresh"], third["access"], third["refresh"]):
        assert mia.req("GET", "/api/user/1/", token=t).status == 200


# ---- fixed replies --------------------------------------------------------------------------

PERSON = [{"id": 1, "name": "alice", "face_count": 10, "face_url": "/persons/face/1",
           "face_photo_url": "/persons/face_photo/1"},
          {"id": 2, "name": "bob", "face_count": 20, "face_url": "/persons/face/2",
           "face_photo_url": "/persons/face_photo/2"}]
FIXED = {
    "/api/persons": PERSON,
    "/api/locationsunburst": {"name": "USA", "children": [
        {"name": "Newyork", "children": [{"name": "longbeach"}], "isExpanded": True},
        {"name": "Sanjose", "children": [{"name": "zoo"}], "isExpanded": True}],
        "isExpanded": True},
    "/api/wordcloud": {
        "captions": ([{"label": "flowers"}] + [{"label": "beach"}] * 5) * 4,
        "locations": [{"label": "beijing"}, {"label": "shanghai"}],
        "people": [{"label": "alice"}, {"label": "bob"}, {"label": "carol"}]},
    "/api/photomonthcounts": [{"month": "Jan", "count": 12}, {"month": "Feb", "count": 200},
                              {"month": "Mac", "count": 30}],
    "/api/locationtimeline": [
        {"start": 1318781876, "end": 1318881876, "color": "#cd3b54", "loc": "beijing",
         "data": [24]},
        {"start": 1318881876, "end": 1318981876, "color": "#59b953", "loc": "sjc", "data": [120]},
        {"start": 1318981876, "end": 1319081876, "color": "#ba4fb9", "loc": "SFO", "data": [80]}],
    "/api/socialgraph": {
        "nodes": [{"id": f"Node{i}"} for i in range(7)],
        "links": [{"source": f"Node{s}", "target": f"Node{t}"} for s, t in
                  ((1, 0), (2, 1), (3, 0), (3, 1), (3, 2), (3, 3), (4, 3), (4, 4), (5, 4), (5, 5),
                   (6, 4), (6, 6), (6, 6))]},
    "/api/clusterfaces": [
        {"person_name": "alice", "color": "#cd3b54", "face_url": "/clusterfaces/1.jpg",
         "value": {"x": 0, "y": 0, "size": 50}},
        {"person_name": "bob", "color": "#cd3b54", "face_url": "/clusterfaces/3.jpg",
         "value": {"x": 50, "y": 50, "size": 50}}],
    "/api/faces/inferred": [
        {"person_name": n, "image_hash": h, "image": "1.jpg/2.jpg/3.jpg",
         "person_label_probability": p}
        for n, h, p in (("Alice", "1.jpg", 80), ("Alice", "2.jpg", 70), ("Bob", "3.jpg", 80),
                        ("Bob", "4.jpg", 60))],
    "/api/faces/labeled": [
        {"person_name": n, "image_hash": h, "image": i}
        for n, h, i in (("Alice", "1.jpg", "1.jpg/3.jpg"), ("Alice", "2.jpg", "1.jpg/2.jpg"),
                        ("Bob", "3.jpg", "2.jpg/1.jpg"), ("Bob", "4.jpg", "1.jpg/2.jpg/3.jpg"))],
    "/api/sitesettings/": {"allow_registration": False, "fetch_worker": 0},
    "/api/rqavailable/": {"job_detail": False},
    "/api/stats/": {"num_photos": 1, "num_people": 1, "num_faces": 1, "num_albumauto": 1,
                    "num_albumdate": 1},
    "/api/searchtermexamples/": {"results": ["example1", "example2"]},
    "/assets/searchlist": [{"hidden": False, "favorited": False, "public": False,
                            "image_url": "/asset/1.jpg", "exif_timestamp": "2021/01/01",
                            "image_hash": "575db2e474109f982ead09e7f8676680a679c9c0",
                            "thumbnail_url": "/asset/preview/1.jpg", "thumbnail_width": 75,
                            "thumbnail_height": 75}],
}
SAMPLES = {"/api/persons/face/17": "1_face.jpg", "/api/persons/face_photo/1": "1_2003_01_17.jpg",
           "/api/clusterfaces/1.jpg": "1_2003_01_17.jpg",
           "/api/clusterfaces/2.jpg": "3_2003_11_01.jpg",
           "/api/clusterfaces/3.jpg": "4_2003_11_01.jpg",
           "/api/clusterfaces/4.jpg": "5_2003_11_23.jpg"}


def test_fixed_replies_and_sample_files(libre, base_dir, tmp_path):
    d, mia, _ = libre()
    key = query_db(base_dir, "SELECT value FROM conf WHERE key = 'jwt_key'")[0][0]
    claims = decode(mia.access)
    expired = make_jwt(key, dict(claims, exp=int(time.time()) - 10))
    callers = [{}, {"Authorization": "Bearer " + expired},
               {"Authorization": "Bearer " + mia.access}]
    for path, want in FIXED.items():
        for h in callers:
            r = http_request(d.port, "GET", path, headers=h)
            assert (r.status, r.body) == (200, body(want)), path
            assert has_cors(r), path

    # The sample files: missing first, then served as static files.
    for path in SAMPLES:
        r = http_request(d.port, "GET", path)
        assert r.status == 404, path
    img = tmp_path / "test" / "img"
    img.mkdir(parents=True)
    for i, name in enumerate(sorted(set(SAMPLES.values()))):
        (img / name).write_bytes(b"\xff\xd8\xff" + name.encode() * (i + 1))
    for path, name in SAMPLES.items():
        for h in callers:
            r = http_request(d.port, "GET", path, headers=h)
            assert (r.status, r.body) == (200, (img / name).read_bytes()), path
            assert r.header("Last-Modified") and r.header("Content-Type") == "image/jpeg"
    r = http_request(d.port, "GET", "/api/persons/face/1", headers={"Range": "bytes=0-2"})
    assert (r.status, r.body) == (206, b"\xff\xd8\xff")
    r = http_request(d.port, "GET", "/api/clusterfaces/5.jpg")
    assert (r.status, r.body, has_cors(r)) == (200, b"", True)
    # A POST route answers GET with 405 before any handler.
    assert http_request(d.port, "GET", "/api/photos/download").status == 405


# ---- timeline, detail, status edits ---------------------------------------------------------


def item(name, sha, ratio):
    return {"id": name, "type": "image", "image_hash": sha, "url": f"{aid(name)}.webp",
            "aspectRatio": ratio}


def day(date, items, count=0, incomplete=False):
    return {"id": date, "date": date, "location": "", "incomplete": incomplete,
            "numberOfItems": count, "items": items}


def day_photo(results):
    return {"count": 0, "next": "", "previous": "", "results": results}


def detail(name, date_path, stamp, lat=888, lon=888, hidden=False, public=False, rating=0):
    return {"hidden": hidden, "public": public, "video": False, "rating": rating,
            "image_ext": name.split(".")[1], "image_hash": name, "image_path": date_path,
            "exif_gps_lat": lat, "exif_gps_lon": lon, "image_url": "", "thumbnail_width": 0,
            "thumbnail_height": 0, "square_thumbnail": "", "thumbnail_url": "",
            "small_thumbnail_url": "", "big_thumbnail_url": "", "square_thumbnail_url": "",
            "tiny_square_thumbnail_url": "", "small_square_thumbnail_url": "",
            "big_square_thumbnail_url": "", "people": [],
            "captions_json": {"im2txt": "", "places365": {"attributes": [], "categories": []}},
            "similar_photos": [], "shared_to": [], "exif_timestamp": stamp,
            "search_location": "", "search_captions": "",
            "XXXX": {"exif_timestamp": "", "image_hash": "", "search_location": "",
                     "search_captions": ""}}


def edit_reply(details):
    return {"status": True, "results": details, "updated": details, "not_updated": []}


def status_of(base_dir, name):
    return query_db(base_dir, "SELECT status FROM asset WHERE id = ?", (aid(name),))[0][0]


def test_timeline_detail_and_status_edits(libre, base_dir, tmp_path):
    d, mia, bob = libre()
    # An empty library first: empty lists, never null. (888 is the position of a photo without
    # one.)
    assert mia.ok("GET", "/api/albums/date/list/") == body(day_photo([]))
    seed = make_jpeg(tmp_path, "a.jpg", "2021:03:04 12:00:00")
    other = make_jpeg(tmp_path, "b.jpg", "2021:03:05 12:00:00")
    run("exiftool", "-q", "-overwrite_original", "-GPSLatitude=12.5", "-GPSLatitudeRef=N",
        "-GPSLongitude=77.25", "-GPSLongitudeRef=E", tmp_path / "a.jpg")
    gps = (tmp_path / "a.jpg").read_bytes()
    three = [mia.upload(gps, "jpg")] + [mia.upload(seed + b"%d" % i, "jpg") for i in range(2)]
    alone = mia.upload(other, "jpg")
    theirs = bob.upload(seed + b"bob", "jpg")

    # Hide the only photo of 5 March and one of the three of 4 March.
    (n0, h0), (n1, h1), (n2, h2) = three
    r = mia.ok("POST", "/api/photosedit/hide/", {"image_hashes": [alone[0]], "hidden": True})
    assert r == body(edit_reply([detail(alone[0], "2021/ 3/ 5", "2021-03-05T12:00:00Z",
                                        hidden=True)]))
    # One own and one foreign name: only the own is changed.
    r = mia.ok("POST", "/api/photosedit/hide/", {"image_hashes": [n1, theirs[0]], "hidden": True})
    assert r == body(edit_reply([detail(n1, "2021/ 3/ 4", "2021-03-04T12:00:00Z", hidden=True)]))
    assert status_of(base_dir, theirs[0]) == 0 and status_of(base_dir, n1) == 2
    # Only foreign names: nothing changed, empty lists.
    r = mia.ok("POST", "/api/photosedit/hide/", {"image_hashes": [theirs[0]], "hidden": True})
    assert r == body(edit_reply([]))
    r = mia.req("POST", "/api/photosedit/hide/", b"{")
    assert r.status == 500

    # The day list leaves out the all-hidden day.
    assert mia.ok("GET", "/api/albums/date/list/") == body(day_photo(
        [day("2021-03-04", [], incomplete=True)]))
    # A day of three, one hidden: all three counted, the two visible ones in SHA-1 order.
    got = json.loads(mia.ok("GET", "/api/albums/date/2021-03-04/"))
    ratios = {i["id"]: i["aspectRatio"] for i in got["items"]}
    assert set(ratios.values()) <= {0, 1.333}, ratios
    visible = sorted([three[0], three[2]], key=lambda a: a[1])
    assert mia.ok("GET", "/api/albums/date/2021-03-04/") == body(
        day("2021-03-04", [item(n, h, ratios[n]) for n, h in visible], count=3))
    assert mia.ok("GET", "/api/albums/date/2021-03-06/") == body(day("2021-03-06", []))
    for path in ("/api/albums/date/notimestamp/", "/api/photos/notimestamp/"):
        assert mia.ok("GET", path) == body(day_photo([]))
    for path in ("/assets/date", "/api/albums/date/2021-3-04/", "/api/albums/date/2021_03_04/"):
        r = mia.req("GET", path)
        assert r.status == 500 and b'"id": "0"' in r.body, (path, r.body)
    r = http_request(d.port, "GET", "/api/albums/date/list/")
    assert (r.status, r.body) == (401, INVALID_TOKEN)

    # The hidden list holds both hidden photos, newest day first.
    got = json.loads(mia.ok("GET", "/api/photos/hidden/"))
    r = {i["id"]: i["aspectRatio"] for g in got["results"] for i in g["items"]}
    assert got == day_photo([day("2021-03-05", [item(*alone, r[alone[0]])], count=1),
                             day("2021-03-04", [item(n1, h1, r[n1])], count=1)])

    # Detail by name, bare id and id + "_video": the same bytes.
    want = body(detail(n0, "2021/ 3/ 4", "2021-03-04T12:00:00Z", lat=12.5, lon=77.25))
    for ref in (n0, str(aid(n0)), f"{aid(n0)}_video", f"{aid(n0)}_video.mp4"):
        assert mia.ok("GET", f"/api/photos/{ref}/") == want, ref
    r = mia.req("GET", f"/api/photos/{theirs[0]}/")
    assert (r.status, r.body) == (404, NOT_FOR_USER)
    r = mia.req("GET", "/api/photos/abc/")
    assert r.status == 500

    # Favourite one photo: under "favorites", with rating 1; cleared again, the list is empty.
    r = mia.ok("POST", "/api/photosedit/favorite/", {"image_hashes": [n2], "favorite": True})
    fav = detail(n2, "2021/ 3/ 4", "2021-03-04T12:00:00Z", rating=1)
    assert r == body(edit_reply([fav]))
    assert mia.ok("GET", f"/api/photos/{n2}/") == body(fav)
    assert mia.ok("GET", "/api/photos/favorites/") == body(day_photo(
        [day("2021-03-04", [item(n2, h2, ratios[n2])], count=1)]))
    mia.ok("POST", "/api/photosedit/favorite/", {"image_hashes": [n2], "favorite": False})
    assert mia.ok("GET", "/api/photos/favorites/") == body(day_photo([]))
    r = mia.ok("POST", "/api/photosedit/makepublic/", {"image_hashes": [n2], "val_public": True})
    assert r == body(edit_reply([detail(n2, "2021/ 3/ 4", "2021-03-04T12:00:00Z", public=True)]))
    assert status_of(base_dir, n2) == 4
    got = json.loads(mia.ok("GET", "/api/photos/public/"))
    assert [[i["id"] for i in g["items"]] for g in got["results"]] == [[n2]]


# ---- media ----------------------------------------------------------------------------------


def vips_width(data, tmp_path):
    f = tmp_path / "probe.webp"
    f.write_bytes(data)
    return int(run("vipsheader", "-f", "width", f).stdout)


def probe_width(data, tmp_path):
    f = tmp_path / "probe.mp4"
    f.write_bytes(data)
    out = run("ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
              "stream=width,codec_name", "-of", "json", f).stdout
    s = json.loads(out)["streams"][0]
    return s["codec_name"], s["width"]


def live_photo(tmp_path, still, movie):
    z = tmp_path / "live.zip"
    with zipfile.ZipFile(z, "w", compression=zipfile.ZIP_STORED) as f:
        f.writestr("IMG_1.jpg", still)
        f.writestr("notes.txt", b"x")
        f.writestr("IMG_1.mov", movie)
    return z.read_bytes(), sha1((sha1(still) + sha1(movie)).encode())


def stalled_get(port, target, token):
    """Sends a GET and never reads the reply (a small receive buffer)."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\n\r\n"
              .encode())
    return s


def test_media_routes(libre, base_dir, tmp_path):
    d, mia, bob = libre()
    mia_base = base_dir
    jpg = make_jpeg(tmp_path, "p.jpg", "2021:03:04 12:00:00", size="800x600")
    mp4 = tmp_path / "v.mp4"
    run("ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=640x480:d=1:r=10",
        "-pix_fmt", "yuv420p", "-metadata", "creation_time=2021-03-04T12:00:00Z", mp4)
    photo, photo_sha = mia.upload(jpg, "jpg")
    video, _ = mia.upload(mp4.read_bytes(), "mp4")
    movie = mp4.read_bytes() + bytes(range(256)) * 64 * 1024  # 16 MiB and more
    bundle, total = live_photo(tmp_path, jpg + b"live", movie)
    live, _ = mia.upload(bundle, "zip", sha=total)

    for route, width in (("square_thumbnails_small", 75), ("square_thumbnails", 320),
                         ("thumbnails_big", 640), ("video", 640)):
        for ref in (photo, str(aid(photo)), f"{aid(photo)}.webp"):
            r = mia.req("GET", f"/media/{route}/{ref}")
            assert r.status == 200 and has_cors(r), (route, ref, r.body[:100])
            assert r.header("Content-Type") == "image/webp"
            assert vips_width(r.body, tmp_path) == width
    r = mia.req("GET", f"/media/square_thumbnails/{photo_sha}")
    assert r.status == 200 and vips_width(r.body, tmp_path) == 320
    # A video extension asks for the 480-pixel MP4 on every route; upper case for a still.
    clip = mia.req("GET", f"/media/video/{aid(video)}.mp4")
    assert clip.status == 200 and probe_width(clip.body, tmp_path) == ("h264", 480)
    assert mia.req("GET", f"/media/square_thumbnails/{aid(video)}.mp4").body == clip.body
    r = mia.req("GET", f"/media/video/{aid(video)}.MP4")
    assert r.header("Content-Type") == "image/webp" and vips_width(r.body, tmp_path) == 640
    # The live photo's movie, straight from the bundle.
    r = mia.req("GET", f"/media/video/{aid(live)}_video.mp4")
    assert r.status == 200 and r.body == movie and has_cors(r)
    r = mia.req("GET", f"/media/video/{aid(photo)}_video.mp4")
    assert (r.status, r.body) == (500, error(0, "zip: not a valid zip file"))
    r = mia.req("GET", f"/media/video/{aid(live)}_video")
    assert r.status == 500
    # Without a token, or as another user, no asset is found.
    for ref in (photo, photo_sha):
        r = http_request(d.port, "GET", f"/media/square_thumbnails/{ref}")
        assert (r.status, r.body) == (404, NOT_FOR_USER)
        r = bob.req("GET", f"/media/square_thumbnails/{ref}")
        assert (r.status, r.body) == (404, NOT_FOR_USER)
    r = http_request(d.port, "GET", f"/media/video/{aid(live)}_video.mp4")
    assert (r.status, r.body) == (404, NOT_FOR_USER)

    # A movie that fails its check after bytes went out: the connection is closed, the reply
    # never ends as a whole one.
    bundle_path = next(master(mia_base, "mia", live, y, m, dd) for y, m, dd in [(2021, 3, 4)])
    raw = bytearray(bundle_path.read_bytes())
    at = raw.find(movie[:64]) + len(movie) // 2
    raw[at] ^= 0xFF
    bundle_path.write_bytes(bytes(raw))
    with pytest.raises((http.client.IncompleteRead, http.client.RemoteDisconnected,
                        ConnectionError)):
        mia.req("GET", f"/media/video/{aid(live)}_video.mp4")
    bundle_path.write_bytes(bundle)

    # Five stalled movie transfers hold the five preview slots: a sixth request waits.
    stalled = [stalled_get(d.port, f"/media/video/{aid(live)}_video.mp4", mia.access)
               for _ in range(5)]
    try:
        time.sleep(1)
        done = {}

        def sixth():
            done["r"] = mia.req("GET", f"/media/square_thumbnails/{photo}")
        t = threading.Thread(target=sixth)
        t.start()
        t.join(2)
        assert t.is_alive() and "r" not in done
        stalled.pop().close()
        t.join(10)
        assert done["r"].status == 200
    finally:
        for s in stalled:
            s.close()


def test_a_stalled_reader_frees_its_preview_slot(libre, tmp_path):
    d, mia, _ = libre("--timings", "media-write-idle=1s")
    jpg = make_jpeg(tmp_path, "p.jpg", "2021:03:04 12:00:00")
    photo, _ = mia.upload(jpg, "jpg")
    bundle, total = live_photo(tmp_path, jpg + b"live", bytes(range(256)) * 64 * 1024)
    live, _ = mia.upload(bundle, "zip", sha=total)
    stalled = [stalled_get(d.port, f"/media/video/{aid(live)}_video.mp4", mia.access)
               for _ in range(6)]
    try:
        # The stalled writes miss their one-second deadline and give their slots back.
        start = time.monotonic()
        r = mia.req("GET", f"/media/square_thumbnails/{photo}")
        assert r.status == 200 and time.monotonic() - start < 8
    finally:
        for s in stalled:
            s.close()


# ---- download -------------------------------------------------------------------------------


def test_download_zip(libre, base_dir, tmp_path):
    d, mia, bob = libre()
    seed = make_jpeg(tmp_path, "a.jpg", "2021:03:04 12:00:00")
    names = [mia.upload(seed + b"%d" % i * 1000, "jpg")[0] for i in range(3)]
    theirs, _ = bob.upload(seed + b"bob", "jpg")
    r = mia.req("POST", "/api/photos/download", {"image_hashes": names})
    assert r.status == 200 and r.header("Content-Type") == "application/octet-stream"
    assert r.header("Content-Disposition") is None and has_cors(r)
    out = tmp_path / "got.zip"
    out.write_bytes(r.body)
    run("unzip", "-t", out)
    with zipfile.ZipFile(out) as z:
        infos = z.infolist()
        masters = [master(base_dir, "mia", n, 2021, 3, 4) for n in names]
        assert [i.filename for i in infos] == [m.name for m in masters]
        assert [i.file_size for i in infos] == [m.stat().st_size for m in masters]
        assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in infos)
        assert [z.read(i) for i in infos] == [m.read_bytes() for m in masters]

    r = mia.req("POST", "/api/photos/download", {"image_hashes": []})
    assert r.status == 200
    with zipfile.ZipFile(io.BytesIO(r.body)) as z:
        assert z.infolist() == []
    # A foreign id, an unknown id, a missing master: the failure and no archive.
    for ref, want in ((theirs, (404, NOT_FOR_USER)),
                      ("999.jpg", (404, error(22, "Asset is not exist"))),
                      ("x.jpg", (500, None))):
        r = mia.req("POST", "/api/photos/download", {"image_hashes": [names[0], ref]})
        assert r.status == want[0] and (want[1] is None or r.body == want[1]), (ref, r.body)
        assert r.header("Content-Type") != "application/octet-stream"
    # A master that cannot be read after the archive began: the reply is cut, never complete.
    saved = masters[2].read_bytes()
    masters[2].unlink()
    masters[2].mkdir()
    with pytest.raises((http.client.IncompleteRead, http.client.RemoteDisconnected,
                        ConnectionError)):
        mia.req("POST", "/api/photos/download", {"image_hashes": names})
    masters[2].rmdir()
    masters[2].write_bytes(saved)
    masters[1].unlink()
    r = mia.req("POST", "/api/photos/download", {"image_hashes": names})
    assert (r.status, r.body) == (404, error(41, "Original asset is not exist"))
    assert http_request(d.port, "POST", "/api/photos/download", body=b"{}").status == 401
    assert mia.req("GET", "/api/photos/download").status == 405


# ---- user albums ----------------------------------------------------------------------------


def owner(uid, name):
    return {"id": uid, "username": name, "first_name": "", "last_name": ""}


def photo(name, date, ratio, who):
    return {"id": name, "dominantColor": "", "url": f"{aid(name)}.webp", "location": "",
            "date": date, "birthTime": date, "aspectRatio": ratio, "type": "image", "rating": 0,
            "shared_to": [], "owner": who}


def members(base_dir, album):
    return sorted(r[0] for r in query_db(base_dir, "SELECT asset_id FROM asset_album WHERE "
                                                   "album_id = ?", (album,)))


def ratios_of(detail_results):
    return {i["id"]: i["aspectRatio"] for g in detail_results["grouped_photos"]
            for i in g["items"]}


def test_user_albums(libre, base_dir, tmp_path):
    d, mia, bob = libre()
    me = owner(user_id(base_dir, "mia"), "mia")
    seed = make_jpeg(tmp_path, "a.jpg", "2021:03:04 12:00:00")
    later = make_jpeg(tmp_path, "b.jpg", "2021:03:05 12:00:00")
    (n0, h0), (n1, h1) = mia.upload(seed, "jpg"), mia.upload(seed + b"1", "jpg")
    n2, h2 = mia.upload(later, "jpg")
    n3, _ = mia.upload(seed + b"3", "jpg")
    theirs, _ = bob.upload(seed + b"bob", "jpg")
    assert mia.ok("GET", "/api/albums/user/list/") == body({"count": 0, "results": []})

    # Create: references by name or hash; a foreign one is only logged.
    photos = [n0, theirs, h1]
    r = json.loads(mia.ok("POST", "/api/albums/user/edit/", {"title": "Trip", "photos": photos}))
    trip = r["id"]
    assert list(r) == ["id", "title", "created_on", "favorited", "photos"]
    assert (r["title"], r["favorited"], r["photos"]) == ("Trip", False, photos)
    assert r["created_on"].startswith("20") and r["created_on"].endswith("+05:30")
    assert members(base_dir, trip) == [aid(n0), aid(n1)]
    row = query_db(base_dir, "SELECT user_id, title, author FROM album WHERE id = ?", (trip,))
    assert row == [(me["id"], "Trip", "mia")]
    # Refused before the insert: no photos, none of the caller's, a duplicate title.
    before = query_db(base_dir, "SELECT count(*) FROM album")
    for value in ({"title": "E", "photos": []}, {"title": "E"},
                  {"title": "F", "photos": [theirs]}, {"title": "Trip", "photos": [n3]}):
        r = mia.req("POST", "/api/albums/user/edit/", value)
        assert r.status == 500 and b'"id": "0"' in r.body, (value, r.body)
    assert query_db(base_dir, "SELECT count(*) FROM album") == before
    assert members(base_dir, trip) == [aid(n0), aid(n1)]
    assert mia.req("POST", "/api/albums/user/edit/", b"[").status == 500

    # Add: a member named by hash is skipped like one named by id.
    r = json.loads(mia.ok("PATCH", f"/api/albums/user/edit/{trip}/",
                          {"title": "", "photos": [h2, n0, theirs], "removedPhotos": [n1]}))
    assert (r["id"], r["title"], r["photos"]) == (trip, "", [h2, n0, theirs])
    assert members(base_dir, trip) == [aid(n0), aid(n1), aid(n2)]
    mia.ok("PATCH", f"/api/albums/user/edit/{trip}/", {"photos": [h0, n1]})
    assert members(base_dir, trip) == [aid(n0), aid(n1), aid(n2)]
    r = mia.req("PATCH", f"/api/albums/user/edit/{trip}/", {"photos": [theirs]})
    assert r.status == 500
    # Remove.
    r = json.loads(mia.ok("PATCH", f"/api/albums/user/edit/{trip}/",
                          {"removedPhotos": [n1, "999.jpg"]}))
    assert r["photos"] == [n1, "999.jpg"]
    assert members(base_dir, trip) == [aid(n0), aid(n2)]
    r = mia.req("PATCH", f"/api/albums/user/edit/{trip}/", {"title": "x"})
    assert (r.status, r.body) == (500, error(0, "no photos in edit album request"))
    r = mia.req("PATCH", "/api/albums/user/edit/x/", {"photos": [n0]})
    assert r.status == 500

    # The list: only albums with members, one cover of the newest member as ".webp".
    made = query_db(base_dir, "SELECT create_time FROM album WHERE id = ?", (trip,))[0][0]
    created = json.loads(mia.ok("GET", "/api/albums/user/list/"))["results"][0]["created_on"]
    assert created.endswith("Z") and created[:10] == str(made)[:10]
    empty = json.loads(mia.ok("POST", "/api/albums/user/edit/",
                              {"title": "Empty", "photos": [n3]}))["id"]
    mia.ok("PATCH", f"/api/albums/user/edit/{empty}/", {"removedPhotos": [n3]})
    assert mia.ok("GET", "/api/albums/user/list/") == body({"count": 1, "results": [{
        "id": trip, "title": "Trip", "created_on": created, "favorited": False,
        "cover_photos": [{"image_hash": f"{aid(n2)}.webp", "video": False}], "shared_to": [],
        "owner": me, "photo_count": 2, "geolocation_level": 0}]})
    assert bob.ok("GET", "/api/albums/user/list/") == body({"count": 0, "results": []})

    # Open: day groups, newest day first.
    got = json.loads(mia.ok("GET", f"/api/albums/user/{trip}/"))
    rt = ratios_of(got)
    assert got == {"id": str(trip), "title": "Trip", "date": created, "shared_to": [],
                   "owner": me, "location": "", "grouped_photos": [
                       {"date": "2021-03-05", "location": "", "items": [
                           photo(n2, "2021-03-05", rt[n2], me)]},
                       {"date": "2021-03-04", "location": "", "items": [
                           photo(n0, "2021-03-04", rt[n0], me)]}]}
    # All hidden: no group.
    mia.ok("POST", "/api/photosedit/hide/", {"image_hashes": [n0, n2], "hidden": True})
    got = json.loads(mia.ok("GET", f"/api/albums/user/{trip}/"))
    assert got["grouped_photos"] == []
    # Album 7 opened as "007"; another user's album fails like a missing one.
    while True:
        last = json.loads(mia.ok("POST", "/api/albums/user/edit/",
                                 {"title": f"T{time.monotonic()}", "photos": [n3]}))["id"]
        if last >= 7:
            break
    got = json.loads(mia.ok("GET", "/api/albums/user/007/"))
    assert got["id"] == "007" and got["title"].startswith("T")
    for r in (bob.req("GET", f"/api/albums/user/{trip}/"),
              bob.req("PATCH", f"/api/albums/user/edit/{trip}/", {"photos": [theirs]}),
              mia.req("GET", "/api/albums/user/9999/")):
        assert (r.status, r.body) == (500, NO_ROWS)
    assert mia.req("GET", "/api/albums/user/List/").status == 500
    # The importer's author is reserved.
    dirod = make_user(d, base_dir, "dirod", False)
    n9, _ = dirod.upload(seed + b"dirod", "jpg")
    r = dirod.req("POST", "/api/albums/user/edit/", {"title": "X", "photos": [n9]})
    assert (r.status, r.body) == (400, error(1, "Bad Request"))


# ---- things and places ----------------------------------------------------------------------


def add_place(base_dir, level, names, lon, lat, assets):
    cols = ["country", "state", "district", "city"][:len(names)]
    pid = query_db(base_dir, f"INSERT INTO album_geo (level, {', '.join(cols)}, longitude, "
                             f"latitude, create_time) VALUES (?, {', '.join('?' * len(cols))}, "
                             "?, ?, '2021-03-04 04:30:00+00:00') RETURNING id",
                   (level, *names, lon, lat))[0][0]
    for a in assets:
        query_db(base_dir, "INSERT INTO asset_album_geo (asset_id, album_id, create_time) "
                           "VALUES (?, ?, '2021-03-04 04:30:00+00:00')", (a, pid))
    return pid


def test_things_places_and_clusters(libre, base_dir, tmp_path):
    d, mia, bob = libre()
    me = owner(user_id(base_dir, "mia"), "mia")
    nobody = owner(0, "")
    seed = make_jpeg(tmp_path, "a.jpg", "2021:03:04 12:00:00")
    (n0, _), (n1, _) = mia.upload(seed, "jpg"), mia.upload(seed + b"1", "jpg")
    png = tmp_path / "c.png"
    run("ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=blue:s=64x48",
        "-frames:v", "1", png)
    n2, _ = mia.upload(png.read_bytes(), "png", query="&modifiedtime=2021-03-05T12:00:00Z")
    theirs, _ = bob.upload(seed + b"bob", "jpg")
    empty = body({"count": 0, "results": []})
    assert mia.ok("GET", "/api/albums/thing/list/") == empty
    assert mia.ok("GET", "/api/albums/place/list/") == empty
    assert mia.ok("GET", "/api/locclust/") == b"[]\n"

    for label, refs in ((5, [n0, n1]), (7, [n2])):
        r = http_request(d.port, "POST", f"/assets/label/{label}", headers=mia.native,
                         body=json.dumps(refs).encode())
        assert r.status == 200, r.body
    # Label 7 has only a PNG: no cover, left out of the list, still opened by id.
    assert mia.ok("GET", "/api/albums/thing/list/") == body({"count": 1, "results": [{
        "id": 5, "title": "alpine", "created_on": "", "favorited": False,
        "cover_photos": [{"image_hash": n1, "video": False}], "shared_to": None,
        "owner": nobody, "photo_count": 2, "geolocation_level": 0}]})
    assert bob.ok("GET", "/api/albums/thing/list/") == empty
    got = json.loads(mia.ok("GET", "/api/albums/thing/5/"))
    rt = ratios_of(got["results"])
    items = [photo(n, "2021-03-04", rt[n], me) for n in sorted([n0, n1], key=lambda n: sha1(
        seed if n == n0 else seed + b"1"))]
    assert got == {"results": {"id": "5", "title": "alpine", "date": "", "shared_to": [],
                               "owner": me, "location": "", "grouped_photos": [
                                   {"date": "2021-03-04", "location": "", "items": items}]}}
    got = json.loads(mia.ok("GET", "/api/albums/thing/+7/"))["results"]
    assert (got["id"], got["title"], [i["id"] for g in got["grouped_photos"] for i in
                                      g["items"]]) == ("+7", "animal", [n2])
    for bad in ("0", "400"):
        r = mia.req("GET", f"/api/albums/thing/{bad}/")
        assert (r.status, r.body) == (500, error(0, f"label ID: {bad}: Resource not found"))
    assert mia.req("GET", "/api/albums/thing/x/").status == 500

    city = add_place(base_dir, 4, ["China", "Shanghai", "", "Shanghai"], 121.4737, 31.2304,
                     [aid(n0), aid(n1)])
    half = add_place(base_dir, 1, ["Nowhere"], 0.0, 12.5, [aid(n0)])
    pngs = add_place(base_dir, 2, ["Peru", "Lima"], -77.0428, -12.0464, [aid(n2)])
    foreign = add_place(base_dir, 1, ["France"], 2.35, 48.85, [aid(theirs)])
    # The count holds every place of the caller's; the one at longitude 0 and the one without a
    # still image are not listed.
    assert mia.ok("GET", "/api/albums/place/list/") == body({"count": 3, "results": [{
        "id": city, "title": "Shanghai", "created_on": "", "favorited": False,
        "cover_photos": [{"image_hash": n1, "video": False}], "shared_to": None,
        "owner": nobody, "photo_count": 2, "geolocation_level": 4}]})
    assert mia.ok("GET", "/api/locclust/") == \
        b'[[31.2304,121.4737,"Shanghai"],[-12.0464,-77.0428,"Lima"]]\n'
    assert bob.ok("GET", "/api/locclust/") == b'[[48.85,2.35,"France"]]\n'
    got = json.loads(mia.ok("GET", f"/api/albums/place/{city}/"))
    assert got == {"results": {"id": str(city), "title": "Shanghai", "date": "", "shared_to": [],
                               "owner": me, "location": "", "grouped_photos": [
                                   {"date": "2021-03-04", "location": "", "items": items}]}}
    got = json.loads(mia.ok("GET", f"/api/albums/place/{half}/"))["results"]
    assert got["title"] == "Nowhere" and len(got["grouped_photos"]) == 1
    # Another user's place, or none: the no-rows failure.
    for pid in (foreign, 9999):
        r = mia.req("GET", f"/api/albums/place/{pid}/")
        assert (r.status, r.body) == (500, NO_ROWS)
    assert pngs
    for path in ("/api/albums/thing/list/", "/api/albums/place/list/", "/api/locclust/"):
        r = http_request(d.port, "GET", path)
        assert (r.status, r.body, has_cors(r)) == (401, INVALID_TOKEN, True)


# ---- limits on a large library ----------------------------------------------------------------


def test_album_thing_and_place_limits(libre, start_daemon, base_dir, tmp_path):
    d, mia, _ = libre()
    seed = make_jpeg(tmp_path, "a.jpg", "2021:03:04 12:00:00")
    first, _ = mia.upload(seed, "jpg")
    album = json.loads(mia.ok("POST", "/api/albums/user/edit/",
                              {"title": "Big", "photos": [first]}))["id"]
    place = add_place(base_dir, 1, ["Japan"], 139.5, 36.25, [aid(first)])
    assert d.stop() == 0
    # 1,000 more rows like the first, written before the start.
    cols = [c[1] for c in query_db(base_dir, "PRAGMA table_info(asset)") if c[1] not in
            ("id", "hash")]
    with __import__("sqlite3").connect(Path(base_dir) / "var" / "assets.db") as db:
        for i in range(1000):
            db.execute(f"INSERT INTO asset (hash, {', '.join(cols)}) SELECT ?, "
                       f"{', '.join(cols)} FROM asset WHERE id = ?", (f"{i:040x}", aid(first)))
        ids = [r[0] for r in db.execute("SELECT id FROM asset ORDER BY id")]
        db.executemany("INSERT INTO asset_album (asset_id, album_id, create_time) VALUES (?, ?, 0)",
                       [(i, album) for i in ids[1:501]])
        db.executemany("INSERT INTO asset_album_label (asset_id, label_id, confidence) "
                       "VALUES (?, 5, 1)", [(i,) for i in ids])
        db.executemany("INSERT INTO asset_album_geo (asset_id, album_id, create_time) "
                       "VALUES (?, ?, 0)", [(i, place) for i in ids[1:]])
    assert len(ids) == 1001
    d = start_daemon()
    mia.d = d

    def shown(path):
        got = json.loads(mia.ok("GET", path))
        got = got.get("results", got)
        return sorted(aid(i["id"]) for g in got["grouped_photos"] for i in g["items"])
    assert shown(f"/api/albums/user/{album}/") == sorted(ids[1:501])  # 501 members
    assert shown("/api/albums/thing/5/") == sorted(ids[-1000:])
    assert shown(f"/api/albums/place/{place}/") == sorted(ids[-1000:])
    listed = json.loads(mia.ok("GET", "/api/albums/user/list/"))["results"]
    assert [(a["photo_count"], a["cover_photos"]) for a in listed] == \
        [(501, [{"image_hash": f"{ids[500]}.webp", "video": False}])]


def test_download_of_an_entry_past_4_gib_uses_zip64(libre, start_daemon, base_dir, tmp_path):
    """A master of 4 GiB and more (sparse, so cheap on disk): its entry carries ZIP64 sizes."""
    d, mia, _ = libre()
    first, _ = mia.upload(make_jpeg(tmp_path, "a.jpg", "2021:03:04 12:00:00"), "jpg")
    assert d.stop() == 0
    big = master(base_dir, "mia", first, 2021, 3, 4)
    size = (4 << 30) + 12345
    with open(big, "r+b") as f:  # sparse: the bytes read back as zeros
        f.truncate(size)
    mia.d = start_daemon()
    out = tmp_path / "big.zip"
    with __import__("requests").post(
            f"http://127.0.0.1:{mia.d.port}/api/photos/download", stream=True, timeout=300,
            headers={"Authorization": "Bearer " + mia.access},
            data=json.dumps({"image_hashes": [first]})) as r:
        assert r.status_code == 200
        with open(out, "wb") as f:
            for chunk in r.iter_content(1 << 20):
                f.write(chunk)
    with zipfile.ZipFile(out) as z:
        (info,) = z.infolist()
        assert (info.filename, info.file_size) == (big.name, size)
        left = size
        with z.open(info) as e:  # reads it whole: the CRC is checked at the end
            while chunk := e.read(8 << 20):
                left -= len(chunk)
        assert left == 0
