"""The read-only WebDAV port as clients see it: two users of the photo library, their dated,
album and live-photo folders in each layout, the sign-in, and everything that must fail."""

import base64
import hashlib
import io
import json
import os
import re
import shutil
import subprocess
import time
import urllib.parse
import xml.etree.ElementTree as ET
import zipfile
from pathlib import Path

import pytest

from conftest import access_lines, http_request, query_db, wait_access_lines
from library import open_library, user_id

DAV = "{DAV:}"


def auth(name, password="pw"):
    return {"Authorization": "Basic " + base64.b64encode(f"{name}:{password}".encode()).decode()}


def dav(d, method, target, name="mia", password="pw", headers=None, body=None):
    h = auth(name, password) if name is not None else {}
    h.update(headers or {})
    if isinstance(body, str):
        body = body.encode()
    return http_request(d.port_webdev, method, target, headers=h, body=body)


def header(r, name):
    return {k.lower(): v for k, v in r.headers}.get(name.lower())


def xmllint_ok(data, tmp_path):
    p = tmp_path / "reply.xml"
    p.write_bytes(data)
    r = subprocess.run(["xmllint", "--noout", str(p)], capture_output=True)
    assert r.returncode == 0, (r.stderr, data)


def propfind(d, target, depth="1", tmp_path=None, name="mia"):
    """[(href, props)] of a PROPFIND allprop, after xmllint has accepted the reply."""
    r = dav(d, "PROPFIND", target, name=name, headers={"Depth": depth})
    assert r.status == 207, (target, r.status, r.body)
    if tmp_path is not None:
        xmllint_ok(r.body, tmp_path)
    out = []
    for resp in ET.fromstring(r.body).findall(DAV + "response"):
        href = resp.find(DAV + "href").text
        props = {}
        for ps in resp.findall(DAV + "propstat"):
            if "200" not in ps.find(DAV + "status").text:
                continue
            for p in ps.find(DAV + "prop"):
                props[p.tag.replace(DAV, "")] = p
        out.append((href, props))
    return out


def walk(d, top, tmp_path=None):
    """Every file below `top` (a folder href) as {path below top: (size, last-modified)}."""
    files = {}
    todo = [top]
    while todo:
        folder = todo.pop()
        for href, props in propfind(d, folder, tmp_path=tmp_path)[1:]:
            if props["resourcetype"].find(DAV + "collection") is not None:
                assert href.endswith("/")
                todo.append(href)
            else:
                rel = urllib.parse.unquote(href[len(top):])
                files[rel] = (int(props["getcontentlength"].text), props["getlastmodified"].text)
    return files


def set_layout(base_dir, layout):
    # The settings route comes with the system settings; the view reads the table per request.
    query_db(base_dir, "DELETE FROM conf WHERE key = 'webdav_layout'")
    query_db(base_dir, "INSERT INTO conf (key, value) VALUES ('webdav_layout', ?)", (str(layout),))


def masters(home):
    """{file name: path} of the master files below HOME/Photos/master (stills of live photos
    left out)."""
    out = {}
    for p in (Path(home) / "Photos" / "master").rglob("*"):
        if p.is_file() and "_image." not in p.name:
            out[p.name] = p
    return out


def http_date(path):
    return time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(int(path.stat().st_mtime)))


def make_bundle(tmp_path):
    """A live-photo archive with a HEIC, a JPEG in capitals, a README, an empty member (all with
    an MS-DOS time only) and a MOV added by zip(1), which records an extended timestamp
    (MOV_TIME) beside a local MS-DOS time."""
    jpg = tmp_path / "still.jpg"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=64x48",
                    "-frames:v", "1", str(jpg)], check=True, capture_output=True)
    folder = tmp_path / "bundle"
    folder.mkdir()
    mov = folder / "IMG_0001.MOV"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=64x48:d=1",
                    "-c:v", "mpeg4", "-f", "mov", str(mov)], check=True, capture_output=True)
    os.utime(mov, (MOV_TIME, MOV_TIME))
    path = folder / "bundle.zip"
    with zipfile.ZipFile(path, "w") as z:
        def add(name, data):
            info = zipfile.ZipInfo(name, date_time=DOS_TIME)
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
        add("IMG_0001.HEIC", os.urandom(3000))
        add("IMG_0001.JPG", jpg.read_bytes())
        add("README", "hello")
        add("IMG_0002.JPG", b"")
    subprocess.run(["zip", "-q", str(path), "IMG_0001.MOV"], cwd=folder, check=True,
                   env=dict(os.environ, TZ="Asia/Kolkata"))
    return path.read_bytes()


DOS_TIME = (2020, 5, 6, 7, 8, 10)
MOV_TIME = 1600000000  # Sun, 13 Sep 2020 12:26:40 GMT


@pytest.fixture
def lib(start_daemon, mount_dir, base_dir, tmp_path):
    d, mia, bob = open_library(start_daemon, mount_dir, base_dir, tmp_path)
    names = [n for n, _ in mia.uploads(3)]
    bob.uploads(1)
    bundle = make_bundle(tmp_path)
    # A live photo is known by the hash of its image entries' and its video entries' hashes.
    z = zipfile.ZipFile(io.BytesIO(bundle))
    image, video = hashlib.sha1(), hashlib.sha1()
    for info in z.infolist():
        ext = info.filename.rsplit(".", 1)[-1].lower() if "." in info.filename else ""
        if ext in ("jpg", "jpeg", "heic", "heif"):
            image.update(z.read(info))
        elif ext in ("mov", "mp4"):
            video.update(z.read(info))
    sha = hashlib.sha1((image.hexdigest() + video.hexdigest()).encode()).hexdigest()
    r = mia.req("POST", f"/asset/{sha}?ext=zip&modifiedtime=2021-01-05T10:00:00Z", body=bundle)
    assert r.status == 200, r.body
    zipname = json.loads(r.body)["Name"]
    home = query_db(base_dir, "SELECT home_dir FROM user WHERE user_name = 'mia'")[0][0]
    return d, mia, bob, names, zipname, bundle, Path(home)


def test_layouts_list_exactly_the_masters(lib, base_dir, tmp_path):
    d, mia, _, names, zipname, _, home = lib
    on_disk = masters(home)
    plain = {n: p for n, p in on_disk.items() if not n.endswith(".zip")}
    assert len(plain) == 3
    for layout in (0, 1, 2):
        set_layout(base_dir, layout)
        listed = walk(d, "/mia/Photos/", tmp_path)
        files = {rel.split("/")[-1]: v for rel, v in listed.items() if ".zip/" not in rel}
        assert files == {n: (p.stat().st_size, http_date(p)) for n, p in plain.items()}, layout
        depth = {0: 4, 1: 3, 2: 2}[layout]
        for rel in listed:
            if ".zip/" not in rel:
                assert rel.count("/") == depth - 1, (layout, rel)
        for rel in listed:
            if ".zip/" in rel:
                continue
            r = dav(d, "GET", "/mia/Photos/" + urllib.parse.quote(rel))
            assert r.status == 200 and r.body == plain[rel.split("/")[-1]].read_bytes()
    # A master removed from disk disappears from the next listing.
    victim = sorted(plain)[0]
    plain[victim].unlink()
    set_layout(base_dir, 0)
    listed = walk(d, "/mia/Photos/")
    assert victim not in {rel.split("/")[-1] for rel in listed}
    assert len([r for r in listed if ".zip/" not in r]) == 2


def test_rclone_lists_and_copies_byte_exact(lib, base_dir, tmp_path):
    if shutil.which("rclone") is None:
        pytest.skip("rclone is not installed")
    d, _, _, _, _, _, home = lib
    obscured = subprocess.run(["rclone", "obscure", "pw"], capture_output=True, text=True,
                              check=True).stdout.strip()
    env = dict(os.environ, RCLONE_CONFIG_DAV_TYPE="webdav",
               RCLONE_CONFIG_DAV_URL=f"http://127.0.0.1:{d.port_webdev}/mia/Photos",
               RCLONE_CONFIG_DAV_VENDOR="other", RCLONE_CONFIG_DAV_USER="mia",
               RCLONE_CONFIG_DAV_PASS=obscured, RCLONE_CONFIG=str(tmp_path / "none.conf"))
    plain = {n: p for n, p in masters(home).items() if not n.endswith(".zip")}
    for layout in (0, 1, 2):
        set_layout(base_dir, layout)
        r = subprocess.run(["rclone", "lsjson", "-R", "--files-only", "dav:"], env=env,
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        got = {e["Name"]: e["Size"] for e in json.loads(r.stdout) if ".zip/" not in e["Path"]}
        assert got == {n: p.stat().st_size for n, p in plain.items()}, layout
        out = tmp_path / f"copy{layout}"
        r = subprocess.run(["rclone", "copy", "--exclude", "*.zip/**", "dav:", str(out)],
                           env=env, capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        copied = {p.name: p for p in out.rglob("*") if p.is_file()}
        assert {n: p.read_bytes() for n, p in copied.items()} == \
            {n: p.read_bytes() for n, p in plain.items()}
        for n, p in copied.items():
            assert int(p.stat().st_mtime) == int(plain[n].stat().st_mtime)
        # The masters arranged as the layout shows them, compared byte for byte by rclone.
        expected = tmp_path / f"expected{layout}"
        for n, p in plain.items():
            parts = {0: [n[:4], n[4:6], n[6:8]], 1: [n[:4], n[4:6]], 2: [n[:4]]}[layout]
            target = expected.joinpath(*parts)
            target.mkdir(parents=True, exist_ok=True)
            shutil.copy2(p, target / n)
        r = subprocess.run(["rclone", "check", "--download", "--exclude", "*.zip/**", "dav:",
                            str(expected)], env=env, capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        assert "0 differences found" in r.stderr, r.stderr


def test_bundle_members(lib, base_dir, tmp_path):
    d, _, _, _, zipname, bundle, home = lib
    set_layout(base_dir, 2)
    zipfile_name = next(n for n in masters(home) if n.endswith(".zip"))
    year = zipfile_name[:4]
    top = f"/mia/Photos/{year}/{zipfile_name}/"
    entries = propfind(d, top, tmp_path=tmp_path)
    names = sorted(urllib.parse.unquote(h[len(top):]) for h, _ in entries[1:])
    assert names == ["IMG_0001.JPG", "IMG_0001.MOV", "IMG_0002.JPG"]
    empty = [p for h, p in entries if h.endswith("IMG_0002.JPG")][0]
    assert empty["resourcetype"].find(DAV + "collection") is None
    assert empty["getcontentlength"].text == "0"
    times = {urllib.parse.unquote(h[len(top):]): p["getlastmodified"].text for h, p in entries[1:]}
    assert times["IMG_0001.JPG"] == "Wed, 06 May 2020 07:08:10 GMT"  # MS-DOS time as UTC
    assert times["IMG_0001.MOV"] == "Sun, 13 Sep 2020 12:26:40 GMT"  # extended timestamp
    z = zipfile.ZipFile(io.BytesIO(bundle))
    for member in ("IMG_0001.MOV", "IMG_0001.JPG", "IMG_0001.HEIC", "IMG_0002.JPG"):
        data = z.read(member)
        r = dav(d, "GET", top + member)
        assert r.status == 200 and r.body == data, member
        if len(data) < 100:
            continue
        # Ranges forward, backward and several at once.
        for start, end in ((10, 50), (len(data) - 30, len(data) - 1), (0, 9), (60, 99)):
            r = dav(d, "GET", top + member, headers={"Range": f"bytes={start}-{end}"})
            assert r.status == 206 and r.body == data[start:end + 1], (member, start, end)
        r = dav(d, "GET", top + member, headers={"Range": "bytes=50-59,0-4"})
        assert r.status == 206 and data[50:60] in r.body and data[0:5] in r.body
    assert dav(d, "GET", top + "img_0001.mov").status == 404
    assert dav(d, "GET", top + "README").status == 200
    # The same bundle under layout 0.
    set_layout(base_dir, 0)
    path = f"/mia/Photos/{year}/{zipfile_name[4:6]}/{zipfile_name[6:8]}/{zipfile_name}/IMG_0001.JPG"
    assert dav(d, "GET", path).body == z.read("IMG_0001.JPG")


def test_refusals_leak_nothing(lib, base_dir, tmp_path, mount_dir):
    d, mia, bob, names, _, _, home = lib
    set_layout(base_dir, 0)
    a_master = sorted(n for n in masters(home) if not n.endswith(".zip"))[0]
    y, m, dd = a_master[:4], a_master[4:6], a_master[6:8]
    day = f"/mia/Photos/{y}/{m}/{dd}"
    # A secret outside every home, reached through links inside mia's home.
    secret = mount_dir / "secret.txt"
    secret.write_bytes(b"TOPSECRET")
    day_dir = home / "Photos" / "master" / y / m / dd
    os.symlink(secret, day_dir / f"{y}{m}{dd}_999.jpg")
    os.symlink(mount_dir, home / "Photos" / "master" / y / m / "28")
    query_db(base_dir, "UPDATE user SET admin = admin | 2 WHERE user_name = 'bob'")
    cases = [
        ("no credentials", "PROPFIND", "/mia/Photos/", None, None, 401),
        ("wrong password", "PROPFIND", "/mia/Photos/", "mia", "nope", 401),
        ("unknown user", "PROPFIND", "/mia/Photos/", "eve", "pw", 401),
        ("a bot user", "PROPFIND", "/bob/", "bob", "pw", 401),
        ("another user's folder", "PROPFIND", "/bob/Photos/", "mia", "pw", 404),
        ("another user's file", "GET", "/bob/Photos/2021/03/04/x.jpg", "mia", "pw", 404),
        ("escaped slashes", "GET", day + "/..%2f..%2f..%2f..%2f..%2f..%2fetc%2fpasswd", "mia",
         "pw", 400),
        ("dot segments", "GET", "/mia/Photos/%2e%2e/%2e%2e/etc/passwd", "mia", "pw", 400),
        ("NUL", "GET", day + "/a%00.jpg", "mia", "pw", 400),
        ("link as master", "GET", day + f"/{y}{m}{dd}_999.jpg", "mia", "pw", 404),
        ("link as day folder", "PROPFIND", f"/mia/Photos/{y}/{m}/28/", "mia", "pw", 404),
        ("file in linked day", "GET", f"/mia/Photos/{y}/{m}/28/secret.txt", "mia", "pw", 404),
        ("month 13", "PROPFIND", "/mia/Photos/2021/13", "mia", "pw", 404),
        ("30 February", "PROPFIND", "/mia/Photos/2021/02/30", "mia", "pw", 404),
        ("no such second part", "PROPFIND", "/mia/Trash/", "mia", "pw", 404),
        ("desktop files", "GET", day + "/Thumbs.db", "mia", "pw", 404),
    ]
    for what, method, target, name, password, status in cases:
        headers = {"Depth": "0"} if method == "PROPFIND" else {}
        r = dav(d, method, target, name=name, password=password or "pw", headers=headers)
        assert r.status == status, (what, r.status, r.body)
        assert b"TOPSECRET" not in r.body and b"root:" not in r.body, what
        assert len(r.body) < 64, (what, r.body)
        if status == 401:
            assert header(r, "WWW-Authenticate") == 'Basic realm="dirod"', what
    # The root shows the caller alone.
    hrefs = [h for h, _ in propfind(d, "/", tmp_path=tmp_path)]
    assert hrefs == ["/", "/mia/"]
    # The main port still takes an upload right after.
    mia.upload()
    # The links were never followed into, and nothing was created by any request.
    assert sorted(p.name for p in (home / "Photos" / "master" / "2021").iterdir()) == \
        sorted({n[4:6] for n in masters(home) if n.startswith("2021")} | {m})


def test_writes_fail_and_change_nothing(lib, base_dir, tmp_path):
    d, _, _, _, _, _, home = lib
    set_layout(base_dir, 0)
    before = {p: p.read_bytes() for p in home.rglob("*") if p.is_file()}
    dirs_before = sorted(str(p) for p in home.rglob("*") if p.is_dir())
    name = sorted(n for n in masters(home) if not n.endswith(".zip"))[0]
    f = f"/mia/Photos/{name[:4]}/{name[4:6]}/{name[6:8]}/{name}"
    lockinfo = ('<?xml version="1.0"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/>'
                '</D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>')
    for method, target, body, headers in [
            ("PUT", f, "overwritten", {}),
            ("PUT", "/mia/Photos/new.jpg", "x", {}),
            ("DELETE", f, None, {}),
            ("MKCOL", "/mia/Photos/litmus/", None, {}),
            ("MKCOL", "/mia/Albums/New/", None, {}),
            ("MOVE", f, None, {"Destination": f"http://127.0.0.1:{d.port_webdev}/mia/x.jpg"}),
            ("COPY", f, None, {"Destination": f"http://127.0.0.1:{d.port_webdev}/mia/x.jpg"}),
            ("LOCK", "/mia/Photos/missing.jpg", lockinfo, {}),
    ]:
        r = dav(d, method, target, body=body, headers=headers)
        assert r.status == 403, (method, target, r.status)
    # Locks of what exists come and go; properties cannot be set.
    r = dav(d, "LOCK", f, body=lockinfo)
    assert r.status == 200, r.body
    xmllint_ok(r.body, tmp_path)
    token = header(r, "Lock-Token")
    r = dav(d, "PROPPATCH", f, body='<D:propertyupdate xmlns:D="DAV:"><D:set><D:prop>'
            '<z:c xmlns:z="urn:z">1</z:c></D:prop></D:set></D:propertyupdate>')
    assert r.status == 207 and b"403 Forbidden" in r.body
    xmllint_ok(r.body, tmp_path)
    assert dav(d, "UNLOCK", f, headers={"Lock-Token": token}).status == 204
    # The props probes.
    assert dav(d, "PROPFIND", "/mia/Photos/", headers={"Depth": "0"}, body="<foo>").status == 400
    assert dav(d, "PROPFIND", "/mia/Photos/", headers={"Depth": "0"}, body=(
        '<D:propfind xmlns:D="DAV:"><D:prop><bar:foo xmlns:bar=""/></D:prop></D:propfind>')
    ).status == 400
    r = dav(d, "PROPFIND", "/mia/Photos/", headers={"Depth": "0"}, body=(
        '<D:propfind xmlns:D="DAV:"><D:prop><D:resourcetype/><D:getlastmodified/>'
        '<x:nope xmlns:x="http://example.com/neon/litmus/"/></D:prop></D:propfind>'))
    assert r.status == 207 and b"404 Not Found" in r.body and b"<D:collection/>" in r.body
    xmllint_ok(r.body, tmp_path)
    r = dav(d, "PROPFIND", "/mia/Photos/", headers={"Depth": "infinity"})
    assert r.status == 403 and b"propfind-finite-depth" in r.body
    assert dav(d, "PROPFIND", "/mia/Photos/", headers={"Depth": "2"}).status == 400
    r = dav(d, "OPTIONS", "/mia/Photos/")
    assert r.status == 200 and header(r, "DAV") == "1, 2"
    assert {p: p.read_bytes() for p in home.rglob("*") if p.is_file()} == before
    assert sorted(str(p) for p in home.rglob("*") if p.is_dir()) == dirs_before
    # The access log has both lines of each request and no password.
    lines = wait_access_lines(base_dir, 2)
    dav_lines = [l for l in access_lines(base_dir) if "/mia/Photos/" in l]
    assert any(l.startswith("HTTP begin:") and '"PROPFIND /mia/Photos/ HTTP/1.1"' in l
               for l in dav_lines)
    assert any(l.startswith("HTTP end:") and '"PROPFIND /mia/Photos/ HTTP/1.1" 207 ' in l
               for l in dav_lines)
    text = (Path(base_dir) / "var" / "log" / "dirod_access.log").read_text(errors="replace")
    assert base64.b64encode(b"mia:pw").decode() not in text and "mia:pw" not in text


def test_albums_nest_and_survive_a_restart(lib, base_dir, tmp_path, start_daemon):
    d, mia, bob, names, zipname, _, home = lib
    ids = {}
    for title in ("Trip", "Trip/Paris", "Trip/Rome", "Work", "Trips"):
        ids[title] = mia.album(title)["ID"]
    bob.album("Secret")
    members = {"Trip": names[:1], "Trip/Paris": names[1:2], "Trips": names[2:3],
               "Work": [zipname]}
    for title, ns in members.items():
        r = mia.req("POST", f"/album/{ids[title]}/assets", body=ns)
        assert r.status == 200, (title, r.status, r.body)

    def check(daemon):
        top = [h for h, _ in propfind(daemon, "/mia/Albums/", tmp_path=tmp_path)[1:]]
        assert top == ["/mia/Albums/Trip/", "/mia/Albums/Trips/", "/mia/Albums/Work/"]
        trip = [urllib.parse.unquote(h) for h, _ in propfind(daemon, "/mia/Albums/Trip/")[1:]]
        assert len(trip) == 1 and trip[0].endswith("_" + names[0]), trip
        paris = [h for h, _ in propfind(daemon, "/mia/Albums/Trip/Paris/")[1:]]
        assert len(paris) == 1 and paris[0].endswith("_" + names[1])
        assert propfind(daemon, "/mia/Albums/Trip/Rome/")[1:] == []
        work = propfind(daemon, "/mia/Albums/Work/")[1:]
        assert len(work) == 1 and work[0][0].endswith(".zip/")
        members = [h for h, _ in propfind(daemon, work[0][0])[1:]]
        assert len(members) == 3
        r = dav(daemon, "GET", trip[0])
        assert r.status == 200 and r.body == masters(home)[trip[0].split("/")[-1]].read_bytes()
        assert dav(daemon, "PROPFIND", "/mia/Albums/Secret/", headers={"Depth": "0"}).status == 404
        assert dav(daemon, "PROPFIND", "/bob/Albums/Secret/", headers={"Depth": "0"}).status == 404

    check(d)
    d.stop()
    d2 = start_daemon("--preview-size", "75x0", "--preview-size-video", "160x0")
    # Right after the restart, before any listing of the albums folder.
    r = dav(d2, "PROPFIND", "/mia/Albums/Trip/Paris/", headers={"Depth": "1"})
    assert r.status == 207
    check(d2)
    # A renamed album is gone under its old path at once.
    mia.d = d2
    mia.json("PUT", "/album", {"ID": ids["Work"], "Title": "Office"})
    assert dav(d2, "PROPFIND", "/mia/Albums/Work/", headers={"Depth": "0"}).status == 404
    assert len(propfind(d2, "/mia/Albums/Office/")) == 2


def test_cadaver(lib, base_dir, tmp_path):
    if shutil.which("cadaver") is None:
        pytest.skip("cadaver is not installed")
    d, _, _, _, _, _, home = lib
    set_layout(base_dir, 2)
    name = sorted(n for n in masters(home) if not n.endswith(".zip"))[0]
    homedir = tmp_path / "cadhome"
    homedir.mkdir()
    (homedir / ".netrc").write_text("machine 127.0.0.1 login mia password pw\n")
    (homedir / ".netrc").chmod(0o600)
    local = tmp_path / "got.jpg"
    (tmp_path / "up.txt").write_text("x")
    script = (f"ls\nget {name} {local}\nput {tmp_path / 'up.txt'} up.txt\nmkcol newdir\n"
              f"rm {name}\nmove {name} other.jpg\nquit\n")
    r = subprocess.run(["cadaver", f"http://127.0.0.1:{d.port_webdev}/mia/Photos/{name[:4]}/"],
                       input=script, capture_output=True, text=True, timeout=60,
                       env=dict(os.environ, HOME=str(homedir)))
    out = r.stdout + r.stderr
    assert name in out, out
    assert local.read_bytes() == masters(home)[name].read_bytes()
    assert out.count("403 Forbidden") >= 4, out
    assert masters(home)[name].exists()


def test_litmus_begins_and_is_refused(lib, base_dir, tmp_path):
    if shutil.which("litmus") is None:
        pytest.skip("litmus is not installed")
    d, _, _, _, _, _, home = lib
    before = sorted((str(p), p.stat().st_size) for p in home.rglob("*"))
    url = f"http://127.0.0.1:{d.port_webdev}/mia/Photos/"
    for suite in ("basic", "copymove", "props", "locks", "http"):
        r = subprocess.run(["litmus", "-k", url, "mia", "pw"], capture_output=True, text=True,
                           timeout=120, cwd=tmp_path, env=dict(os.environ, TESTS=suite))
        out = r.stdout + r.stderr
        assert re.search(r"0\. init\.+ pass", out), out
        assert re.search(r"1\. begin\.+ FAIL \(Could not create new collection .*403 Forbidden", out), out
        assert "MKCOL /mia/Photos/litmus/" in out, out
    assert sorted((str(p), p.stat().st_size) for p in home.rglob("*")) == before


def web_password(name, password):
    """The login page's Argon2id text for a typed password."""
    r = subprocess.run(["argon2", name + "@dirodweb.photobox", "-id", "-t", "3", "-m", "12",
                        "-p", "1", "-l", "32", "-e"], input=password.encode(),
                       capture_output=True, check=True)
    return r.stdout.strip().hex() + "00"


def test_the_web_page_password_opens_the_view(lib, base_dir):
    if shutil.which("argon2") is None:
        pytest.skip("argon2 is not installed")
    d, _, _, _, _, _, _ = lib
    from conftest import admin_token
    r = http_request(d.port, "POST", "/user",
                     headers={"Authorization": "token=" + admin_token(base_dir)},
                     body=json.dumps({"Name": "carol", "Password": web_password("carol", "s3cret"),
                                      "HomeDir": "disk1"}).encode())
    assert r.status == 200, r.body
    # The typed password, as the web page's user knows it, and the derived text both open it.
    assert dav(d, "PROPFIND", "/carol/", name="carol", password="s3cret",
               headers={"Depth": "1"}).status == 207
    assert dav(d, "PROPFIND", "/carol/", name="carol", password=web_password("carol", "s3cret"),
               headers={"Depth": "0"}).status == 207
    assert dav(d, "PROPFIND", "/carol/", name="carol", password="s3cret!",
               headers={"Depth": "0"}).status == 401
    # A deleted user is gone at once, although the pair was verified a moment ago.
    query_db(base_dir, "DELETE FROM user WHERE user_name = 'carol'")
    assert dav(d, "PROPFIND", "/carol/", name="carol", password="s3cret",
               headers={"Depth": "0"}).status == 401


def test_without_the_index_photos_is_empty(start_daemon, mount_dir, base_dir, tmp_path):
    d, mia, _ = open_library(start_daemon, mount_dir, base_dir, tmp_path, "--no-memdb")
    name, _ = mia.upload()
    assert [h for h, _ in propfind(d, "/mia/Photos/")] == ["/mia/Photos/"]
    assert dav(d, "PROPFIND", "/mia/Photos/2021/", headers={"Depth": "0"}).status == 404
    assert dav(d, "PROPFIND", "/mia/Albums/", headers={"Depth": "1"}).status == 207


def test_a_taken_port_leaves_the_daemon_running(dirod_bin, tmp_path):
    import socket
    import conftest
    taken = socket.socket()
    taken.bind(("127.0.0.1", conftest.free_port()))
    taken.listen()
    # Every interface is asked for, so a port held on loopback is taken for it.
    webdev = taken.getsockname()[1]
    port, https = conftest.free_port(), conftest.free_port()
    (tmp_path / "mnt").mkdir()
    err = tmp_path / "err.log"
    with open(err, "w") as e:
        proc = subprocess.Popen([dirod_bin, "-b", str(tmp_path / "base"), "--mount-dir",
                                 str(tmp_path / "mnt"), "--port", str(port), "--port-webdev",
                                 str(webdev), "--port-https", str(https), "--no-mdns"],
                                cwd=tmp_path, env=conftest.clean_env(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=e)
    try:
        deadline = time.monotonic() + 20
        while conftest.START_LINE not in err.read_text() and time.monotonic() < deadline:
            assert proc.poll() is None, err.read_text()
            time.sleep(0.05)
        assert "webdev serve: " in err.read_text()
        r = http_request(port, "GET", "/login?username=x&password=y&device=z")
        assert r.status in (401, 500)
        assert proc.poll() is None
    finally:
        proc.terminate()
        proc.wait(timeout=20)
        taken.close()
