"""Uploads over the real daemon with real exiftool and ffmpeg: dating from EXIF, the dated
master tree, the camera and EXIF rows, duplicates, refusals, keeping the partial file after a
broken upload and resuming it with HEAD and PATCH, and the previews made afterwards."""

import hashlib
import json
import os
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import basic_auth, http_request, query_db

IMAGE_SIZES = "75x0;320x0"
VIDEO_SIZES = "160x0"


def sha1(data):
    return hashlib.sha1(data).hexdigest()


def error(id_, text):
    return json.dumps({"id": str(id_), "text": text}, separators=(", ", ": ")).encode() + b"\n"


def run(*argv):
    subprocess.run(list(argv), check=True, capture_output=True)


@pytest.fixture(scope="module")
def media(tmp_path_factory):
    """A JPEG with EXIF date, GPS, make and model; an MP4 with a creation time; a PNG without
    any date."""
    d = tmp_path_factory.mktemp("media")
    jpg = d / "a.jpg"
    run("ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=640x480",
        "-frames:v", "1", str(jpg))
    run("exiftool", "-q", "-overwrite_original", "-DateTimeOriginal=2021:03:04 05:06:07",
        "-GPSLatitude=12.5", "-GPSLatitudeRef=N", "-GPSLongitude=77.25", "-GPSLongitudeRef=E",
        "-Make=Acme", "-Model=Snap 3", str(jpg))
    mp4 = d / "b.mp4"
    run("ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=320x240:d=1:r=10",
        "-pix_fmt", "yuv420p", "-metadata", "creation_time=2019-12-31T23:59:58Z", str(mp4))
    png = d / "c.png"
    run("ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=blue:s=64x48",
        "-frames:v", "1", str(png))
    return {"jpg": jpg.read_bytes(), "mp4": mp4.read_bytes(), "png": png.read_bytes()}


class Client:
    def __init__(self, daemon, token, home):
        self.d = daemon
        self.auth = {"Authorization": "token=" + token}
        self.home = Path(home)

    def req(self, method, target, body=None, headers=None, auth=True):
        h = dict(self.auth) if auth else {}
        h.update(headers or {})
        return http_request(self.d.port, method, target, headers=h, body=body)

    def upload(self, data, ext, sha=None, query="", method="POST", headers=None):
        sha = sha or sha1(data)
        return self.req(method, f"/asset/{sha}?ext={ext}{query}", body=data, headers=headers)

    def partial(self, sha):
        return self.home / ".dirodTemp" / sha

    def master(self, asset_name, y, m, d):
        aid, ext = asset_name.split(".")
        return (self.home / "Photos" / "master" / f"{y}" / f"{m:02d}" / f"{d:02d}" /
                f"{y}{m:02d}{d:02d}_{aid}.{ext}")

    def preview_dir(self, y, m, d):
        return self.home / "Photos" / "preview" / f"{y}" / f"{m:02d}" / f"{d:02d}"


@pytest.fixture
def daemon(start_daemon, mount_dir, base_dir):
    """start(*extra options) -> Client of the user mia (home on mount/disk1)."""
    (mount_dir / "disk1").mkdir(exist_ok=True)
    state = {}

    def start(*args, env=None):
        d = start_daemon("--preview-size", IMAGE_SIZES, "--preview-size-video", VIDEO_SIZES,
                         *args, env=env)
        if "made" not in state:
            r = http_request(d.port, "POST", "/user", body=json.dumps(
                {"Name": "mia", "Password": "pw", "HomeDir": "disk1"}).encode())
            assert r.status == 200, r.body
            state["made"] = True
        r = http_request(d.port, "GET", "/login",
                         headers={"Authorization": basic_auth("mia", "pw", "phone")})
        assert r.status == 200, r.body
        home = query_db(base_dir, "SELECT home_dir FROM user WHERE user_name = 'mia'")[0][0]
        return Client(d, json.loads(r.body)["Token"], home)

    return start


def asset_json(name, sha, lat, lon, date):
    return ('{"Name":"%s","Hash":"%s","Device":"","Status":0,"Longitude":%s,"Latitude":%s,'
            '"Date":"%s"}\n' % (name, sha, lon, lat, date)).encode()


def wait_files(folder, prefix, count, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        found = sorted(p.name for p in Path(folder).glob(prefix + "*") if p.stat().st_size > 0)
        if len(found) >= count or time.monotonic() > deadline:
            return found
        time.sleep(0.1)


def test_photo_and_video_are_dated_filed_and_previewed(daemon, media, base_dir):
    c = daemon()
    jpg, mp4 = media["jpg"], media["mp4"]
    r = c.upload(jpg, "JPEG")
    assert r.status == 200, r.body
    a = json.loads(r.body)
    assert a["Name"].endswith(".jpg")
    assert r.body == asset_json(a["Name"], sha1(jpg), 12.5, 77.25, "2021-03-04T05:06:07Z")
    assert r.header("Access-Control-Allow-Origin") == "*"
    master = c.master(a["Name"], 2021, 3, 4)
    assert master.read_bytes() == jpg
    assert not c.partial(sha1(jpg)).exists()
    aid = int(a["Name"].split(".")[0])
    row = query_db(base_dir, "SELECT year, month, day, ext_id, size, latitude, longitude, exif"
                   " FROM asset WHERE id = ?", (aid,))[0]
    assert row[:7] == (2021, 3, 4, 1, len(jpg), 12.5, 77.25)
    assert json.loads(row[7])[0]["Make"] == "Acme"
    assert query_db(base_dir, "SELECT m.make, m.model FROM camera_make m JOIN"
                    " asset_album_camera_make l ON l.make_id = m.id"
                    " WHERE l.asset_id = ?", (aid,)) == [("Acme", "Snap 3")]

    # The video through the query form of the route; no GPS gives the 888 marker.
    r = c.req("POST", f"/asset?sha1={sha1(mp4)}&ext=mp4", body=mp4)
    assert r.status == 200, r.body
    v = json.loads(r.body)
    assert r.body == asset_json(v["Name"], sha1(mp4), 888, 888, "2019-12-31T23:59:58Z")
    assert c.master(v["Name"], 2019, 12, 31).read_bytes() == mp4

    # The same content again: 409 with the stored asset from the index.
    r = c.upload(jpg, "jpg")
    assert r.status == 409
    got = json.loads(r.body)
    assert (got["Name"], got["Hash"], got["Date"]) == (a["Name"], a["Hash"], a["Date"])
    assert query_db(base_dir, "SELECT count(*) FROM asset")[0][0] == 2

    # Previews of every configured size, made after the reply.
    base = f"20210304_{aid}_"
    got = wait_files(c.preview_dir(2021, 3, 4), base, 2)
    assert got == [base + "320_0.webp", base + "75_0.webp"], got
    vid = int(v["Name"].split(".")[0])
    got = wait_files(c.preview_dir(2019, 12, 31), f"20191231_{vid}_", 3)
    assert any(n.endswith(".mp4") for n in got) and len(got) >= 3, got


def test_duplicate_without_index_answers_the_name_only(daemon, media):
    c = daemon("--no-memdb")
    r = c.upload(media["jpg"], "jpg")
    assert r.status == 200, r.body
    name = json.loads(r.body)["Name"]
    r = c.upload(media["jpg"], "jpg")
    assert r.status == 409
    assert json.loads(r.body) == {"Name": name, "Hash": "", "Device": "", "Status": 0,
                                  "Longitude": 0, "Latitude": 0, "Date": "0001-01-01T00:00:00Z"}
    assert "not exist in memdb, but exist in asset db" in c.d.log()


def test_broken_upload_is_kept_and_resumed(daemon, media, base_dir):
    c = daemon()
    data = media["mp4"]
    full = sha1(data)
    cut = len(data) // 3
    r = c.upload(data[:cut], "mp4", sha=full)
    assert (r.status, r.body) == (400, error(24, f"[save asset {full}]: Uploaded asset has "
                                                 "different hash"))
    assert c.partial(full).read_bytes() == data[:cut]

    r = c.req("HEAD", f"/asset/{full}")
    assert r.status == 206
    assert r.header("If-Match") == f"size={cut}, sha1={sha1(data[:cut])}"
    assert r.header("Access-Control-Allow-Origin") is None

    # A resume naming the wrong size changes nothing.
    r = c.upload(data[cut:], "mp4", sha=full, method="PATCH",
                 headers={"If-Match": f"size={cut + 1}, sha1={sha1(data[:cut])}"})
    assert r.status == 500 and b"is different from specified in request" in r.body
    assert c.partial(full).read_bytes() == data[:cut]

    # Keys and values in capitals are accepted.
    r = c.upload(data[cut:], "mp4", sha=full, method="PATCH",
                 headers={"If-Match": f" SIZE = {cut} , Sha1={sha1(data[:cut]).upper()}"})
    assert r.status == 200, r.body
    name = json.loads(r.body)["Name"]
    assert c.master(name, 2019, 12, 31).read_bytes() == data
    assert not c.partial(full).exists()
    assert c.req("HEAD", f"/asset/{full}").status == 200
    assert query_db(base_dir, "SELECT size FROM asset")[0][0] == len(data)


def test_dates_from_query_and_refusals(daemon, media, base_dir):
    c = daemon()
    png = media["png"]
    h = sha1(png)
    r = c.upload(png, "png")
    assert (r.status, r.body) == (400, error(35, f"[validate asset time {h}]: No create time"))
    assert "No create time for -" + h in c.d.log()

    r = c.upload(png, "png", query="&modifiedtime=2018-02-03T04:05:06Z")
    assert r.status == 200, r.body
    a = json.loads(r.body)
    assert (a["Date"], a["Latitude"], a["Longitude"]) == ("2018-02-03T04:05:06Z", 888, 888)
    assert c.master(a["Name"], 2018, 2, 3).read_bytes() == png

    # "createtime" wins over the EXIF date; read as UTC whatever the daemon's zone.
    other = media["jpg"] + b"\0"
    r = c.upload(other, "jpg", query="&createtime=2020-01-01T23:30:00Z")
    assert r.status == 200, r.body
    a = json.loads(r.body)
    assert a["Date"] == "2020-01-01T23:30:00Z"
    assert c.master(a["Name"], 2020, 1, 1).exists()

    bad = sha1(b"never stored")
    cases = [
        # (method, target, headers, auth, status, body or None)
        ("POST", "/asset?ext=jpg", {}, False, 400, error(1, "Bad Request")),
        ("POST", f"/asset/{bad[:39]}?ext=jpg", {}, False, 400, error(1, "Bad Request")),
        ("POST", f"/asset/{bad}0?ext=jpg", {}, False, 400, error(1, "Bad Request")),
        ("POST", f"/asset/{bad[:39]}g?ext=jpg", {}, False, 400, error(1, "Bad Request")),
        ("POST", f"/asset/{bad}?ext=jpg", {}, False, 401, error(4, "Invalid Token")),
        ("POST", f"/asset/{bad}", {}, True, 400, error(16, "[extension: ]: Not implemented")),
        ("POST", f"/asset/{bad}?ext=.jpg", {}, True, 400,
         error(16, "[extension: .jpg]: Not implemented")),
        ("PATCH", f"/asset/{bad}?ext=jpg", {"If-Match": "size=3"}, True, 400,
         error(1, "Bad Request")),
        ("PATCH", f"/asset/{bad}?ext=jpg", {"If-Match": "size=3=4, sha1=x"}, True, 400,
         error(1, "Bad Request")),
        ("PATCH", f"/asset/{bad}?ext=jpg", {"If-Match": f"size=0, sha1={bad}"}, True, 400,
         error(1, "Bad Request")),
        ("PATCH", f"/asset/{bad}?ext=jpg", {"If-Match": f"len=3, sha1={bad}"}, True, 400,
         error(1, "Bad Request")),
        ("PATCH", f"/asset/{bad}?ext=jpg", {"If-Match": f"size=x, sha1={bad}"}, True, 500, None),
        ("PATCH", f"/asset/{bad}?ext=jpg", {"If-Match": f"size=3, sha1={bad}"}, True, 500, None),
        ("HEAD", f"/asset/{bad}", {}, True, 404, b""),
        ("HEAD", f"/asset/{bad[:39]}.", {}, True, 500, b""),
        ("HEAD", f"/asset/{bad[:39]}", {}, True, 500, b""),
        ("HEAD", f"/asset/{bad}", {}, False, 401, b""),
    ]
    for method, target, headers, auth, status, body in cases:
        r = c.req(method, target, body=b"xyz" if method != "HEAD" else None, headers=headers,
                  auth=auth)
        assert r.status == status, (method, target, headers, r.body)
        if body is not None:
            assert r.body == body, (method, target, headers)
    assert not (c.home / ".dirodTemp" / bad).exists()

    # A capital-letter SHA-1 passes the form test but never equals the digest.
    up = sha1(b"abc").upper()
    r = c.req("POST", f"/asset/{up}?ext=jpg", body=b"abc")
    assert (r.status, r.body) == (400, error(24, f"[save asset {up}]: Uploaded asset has "
                                                 "different hash"))
    assert query_db(base_dir, "SELECT count(*) FROM asset")[0][0] == 2


def test_second_upload_of_content_being_written_is_refused(daemon, media, base_dir):
    """While one upload is still streaming its body, another upload of the same content by the
    same user must not write into the same partial file."""
    import socket
    c = daemon()
    data = media["jpg"]
    h = sha1(data)
    half = len(data) // 2
    s = socket.create_connection(("127.0.0.1", c.d.port), timeout=20)
    try:
        head = (f"POST /asset/{h}?ext=jpg HTTP/1.1\r\nHost: x\r\n"
                f"Authorization: {c.auth['Authorization']}\r\n"
                f"Content-Length: {len(data)}\r\n\r\n").encode()
        s.sendall(head + data[:half])
        deadline = time.monotonic() + 10
        while (not c.partial(h).exists() or c.partial(h).stat().st_size < half) \
                and time.monotonic() < deadline:
            time.sleep(0.05)
        assert c.partial(h).stat().st_size == half

        for method, headers in (("POST", {}), ("PATCH", {"If-Match": f"size={half}, sha1={h}"})):
            r = c.upload(data, "jpg", method=method, headers=headers)
            assert (r.status, r.body) == (500, error(39, f"[save asset {h}]: try later")), method
        assert c.req("HEAD", f"/asset/{h}").status == 500
        assert c.partial(h).read_bytes() == data[:half]

        s.sendall(data[half:])
        reply = b""
        while b"\r\n\r\n" not in reply:
            reply += s.recv(65536)
        assert reply.startswith(b"HTTP/1.1 200"), reply
    finally:
        s.close()
    assert query_db(base_dir, "SELECT count(*) FROM asset")[0][0] == 1
    assert c.upload(data, "jpg").status == 409


def test_encrypted_upload_is_stored_without_previews(daemon):
    c = daemon()
    data = b"\x00sealed" * 500
    r = c.upload(data, "enc", query="&createtime=2022-06-07T08:09:10Z")
    assert r.status == 200, r.body
    a = json.loads(r.body)
    assert c.master(a["Name"], 2022, 6, 7).read_bytes() == data
    time.sleep(1)
    folder = c.preview_dir(2022, 6, 7)
    assert not folder.exists() or not any(folder.iterdir())


def test_live_photo_is_dated_from_its_still(daemon, media, tmp_path):
    import zipfile
    z = tmp_path / "live.zip"
    with zipfile.ZipFile(z, "w") as f:
        f.writestr("IMG_1.jpg", media["jpg"])
        f.writestr("IMG_1.mov", media["mp4"])
    data = z.read_bytes()
    # A live photo is named by the SHA-1 of its image hash followed by its video hash.
    total = sha1((sha1(media["jpg"]) + sha1(media["mp4"])).encode())
    c = daemon()
    r = c.upload(data, "zip", sha=total)
    assert r.status == 200, r.body
    a = json.loads(r.body)
    assert r.body == asset_json(a["Name"], total, 12.5, 77.25, "2021-03-04T05:06:07Z")
    master = c.master(a["Name"], 2021, 3, 4)
    assert master.read_bytes() == data
    assert (master.parent / (master.stem + "_image.jpg")).read_bytes() == media["jpg"]
    assert not list((c.home / ".dirodTemp").iterdir())
    aid = a["Name"].split(".")[0]
    got = wait_files(c.preview_dir(2021, 3, 4), f"20210304_{aid}_", 2)
    assert len(got) >= 2, got


def test_heic_is_dated_from_its_exif_and_previewed(daemon, tmp_path):
    heic = tmp_path / "d.heic"
    try:
        run("vips", "black", str(tmp_path / "src.v"), "320", "240", "--bands", "3")
        run("vips", "heifsave", str(tmp_path / "src.v"), str(heic))
        run("exiftool", "-q", "-overwrite_original", "-DateTimeOriginal=2020:05:06 07:08:09",
            str(heic))
    except subprocess.CalledProcessError as e:
        pytest.skip(f"no HEIC encoder here: {e.stderr!r}")
    data = heic.read_bytes()
    c = daemon()
    r = c.upload(data, "heic")
    assert r.status == 200, r.body
    a = json.loads(r.body)
    assert a["Name"].endswith(".heic")
    assert a["Date"] == "2020-05-06T07:08:09Z"
    assert c.master(a["Name"], 2020, 5, 6).read_bytes() == data
    aid = int(a["Name"].split(".")[0])
    base = f"20200506_{aid}_"
    got = wait_files(c.preview_dir(2020, 5, 6), base, 2)
    assert got == [base + "320_0.webp", base + "75_0.webp"], got


# --- slow and silent bodies ------------------------------------------------------------------

class Trickle:
    """An upload of `size` random bytes whose body comes one byte every `every` seconds."""

    def __init__(self, client, size=1000, every=0.5):
        self.data = os.urandom(size)
        self.sha = sha1(self.data)
        self.sock = socket.create_connection(("127.0.0.1", client.d.port), timeout=30)
        self.sock.sendall((f"POST /asset/{self.sha}?ext=jpg HTTP/1.1\r\nHost: x\r\n"
                           f"Authorization: {client.auth['Authorization']}\r\n"
                           f"Content-Length: {size}\r\n\r\n").encode())
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(every,), daemon=True)
        self.thread.start()

    def _run(self, every):
        for i in range(len(self.data)):
            if self.stop.wait(every):
                return
            try:
                self.sock.sendall(self.data[i:i + 1])
            except OSError:
                return

    def close(self):
        self.stop.set()
        self.thread.join()
        self.sock.close()


def second_user(c, name="bo"):
    r = c.req("POST", "/user", body=json.dumps(
        {"Name": name, "Password": "pw2", "HomeDir": "disk1"}).encode())
    assert r.status == 200, r.body
    r = http_request(c.d.port, "GET", "/login",
                     headers={"Authorization": basic_auth(name, "pw2", "tablet")})
    assert r.status == 200, r.body
    return Client(c.d, json.loads(r.body)["Token"], c.home.parent / name)


def test_slow_uploads_of_one_user_do_not_keep_others_out(daemon, media):
    """Three uploads that trickle a byte at a time hold no more than the slots the other users
    are left; what cannot get a slot within the wait is answered "try later"."""
    c = daemon(env={"DIROD_UPLOAD_SLOT_WAIT": "2s"})  # max-upload 3
    bo = second_user(c)
    slow = []
    try:
        for _ in range(3):
            slow.append(Trickle(c))
            time.sleep(0.2)
        t0 = time.monotonic()
        r = bo.upload(media["jpg"], "jpg")
        assert r.status == 200, r.body
        assert time.monotonic() - t0 < 2  # a free slot, not the end of a wait

        # mia's own further upload finds no slot it may take and gives up after the wait.
        t0 = time.monotonic()
        r = c.upload(media["png"], "png", query="&modifiedtime=2020-01-02T03:04:05Z")
        assert (r.status, r.body) == (500, error(39, "try later"))
        assert 2 <= time.monotonic() - t0 < 6
        assert "no upload slot for mia within 2s" in c.d.log()
    finally:
        for t in slow:
            t.close()


def test_silent_body_ends_and_leaves_the_partial_file_for_resume(daemon, media):
    """A body that sends nothing for the inactivity limit ends the upload; its slot is freed
    and the bytes that came stay for a resume."""
    c = daemon("--max-upload", "1", env={"DIROD_BODY_READ_TIMEOUT": "1s"})
    data = media["jpg"]
    h = sha1(data)
    half = len(data) // 2
    s = socket.create_connection(("127.0.0.1", c.d.port), timeout=20)
    try:
        s.sendall((f"POST /asset/{h}?ext=jpg HTTP/1.1\r\nHost: x\r\n"
                   f"Authorization: {c.auth['Authorization']}\r\n"
                   f"Content-Length: {len(data)}\r\n\r\n").encode() + data[:half])
        t0 = time.monotonic()
        reply = b""
        while True:  # the server answers, or just closes the broken connection
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
        assert time.monotonic() - t0 < 10
        assert reply == b"" or b"i/o timeout" in reply, reply
    finally:
        s.close()
    assert c.partial(h).read_bytes() == data[:half]
    r = c.req("HEAD", f"/asset/{h}")
    assert (r.status, r.header("If-Match")) == (206, f"size={half}, sha1={sha1(data[:half])}")
    # The one slot is free again: the resume gets it.
    r = c.upload(data[half:], "jpg", sha=h, method="PATCH",
                 headers={"If-Match": f"size={half}, sha1={sha1(data[:half])}"})
    assert r.status == 200, r.body


# --- requested preview sizes -------------------------------------------------------------------

def image_size(path):
    out = subprocess.run(["vipsheader", "-f", "width", str(path)], check=True,
                         capture_output=True, text=True).stdout
    w = int(out)
    out = subprocess.run(["vipsheader", "-f", "height", str(path)], check=True,
                         capture_output=True, text=True).stdout
    return w, int(out)


def test_requested_preview_sizes_are_capped(daemon, media, tmp_path):
    """Sides above 4096 are made and named as 4096, so huge sizes share one file each."""
    c = daemon()
    r = c.upload(media["jpg"], "jpg")
    assert r.status == 200, r.body
    name = json.loads(r.body)["Name"]
    aid = name.split(".")[0]
    folder = c.preview_dir(2021, 3, 4)
    wait_files(folder, f"20210304_{aid}_", 2)  # the upload's own previews first

    def made():
        return sorted(p.name for p in folder.iterdir() if not p.name.startswith("."))

    before = made()
    capped = f"20210304_{aid}_4096_4096.jpg"
    for route, query in (("/preview/", "width=30000&height=30000"),
                         ("/asset/preview/", "width=4097&height=99999999999"),
                         ("/preview/", "width=99999&height=5000")):
        r = c.req("GET", f"{route}{name}?{query}")
        assert r.status == 200, (route, query, r.body[:200])
        assert made() == sorted(before + [capped]), (route, query)
        got = tmp_path / "got.jpg"
        got.write_bytes(r.body)
        assert max(image_size(got)) <= 4096
    assert max(image_size(folder / capped)) <= 4096

    # The download route's preview width is capped the same way.
    r = c.req("GET", f"/asset/{name}?icodec=webp&width=100000")
    assert r.status == 200, r.body[:200]
    assert f"20210304_{aid}_4096_0.webp" in made()
    assert len(made()) == len(before) + 2
