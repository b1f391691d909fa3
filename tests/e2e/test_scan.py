"""Folder scan and import against the real daemon, exiftool and ffmpeg, on a generated tree in
the mount directory: scan-only runs with their result file and previews, import by request,
import at once (moved or left in place, and moved in later), and the roots an import refuses."""

import hashlib
import json
import os
import shutil
import subprocess
import time
import urllib.parse
from datetime import datetime, timezone
from pathlib import Path

import pytest

from conftest import basic_auth, http_request, query_db

EXIF_DATE = "2019:05:06 07:08:09"


def error(id_, text):
    return json.dumps({"id": str(id_), "text": text}, separators=(", ", ": ")).encode() + b"\n"


def sha1(path):
    return hashlib.sha1(Path(path).read_bytes()).hexdigest()


def create_time(path):
    """The create time the scanner takes: the birth time when the file system has one, else the
    modification time, in UTC whole seconds, as RFC 3339."""
    out = subprocess.run(["stat", "-c", "%W %Y", str(path)], check=True, capture_output=True,
                         text=True).stdout.split()
    t = int(out[0]) if out[0] not in ("0", "-") else int(out[1])
    return datetime.fromtimestamp(t, timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def write_db(base_dir, sql, args=()):
    subprocess.run(["sqlite3", str(Path(base_dir) / "var" / "assets.db"), sql], check=True)


class Lib:
    def __init__(self, d, auth, base, mount, home, seed, tmp):
        self.d, self.auth, self.base, self.mount, self.home = d, auth, base, mount, home
        self.seed, self.tmp = seed, tmp
        self.count = 0

    def req(self, method, target, body=None):
        if body is not None and not isinstance(body, bytes):
            body = json.dumps(body).encode()
        return http_request(self.d.port, method, target, headers=self.auth, body=body)

    def jpeg(self, path):
        """A tiny JPEG of its own: the seed with a counter after its end."""
        self.count += 1
        Path(path).parent.mkdir(parents=True, exist_ok=True)
        Path(path).write_bytes(self.seed + f"#{self.count}".encode())
        return Path(path)

    def scan(self):
        """A scan-only run to its end; the scan result as bytes."""
        before = (self.base / "var" / "scan_result.json")
        old = before.stat().st_mtime_ns if before.exists() else None
        r = self.req("POST", "/assets/scan")
        assert r.status == 200, r.body
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            r = self.req("GET", "/assets/scan")
            if r.status == 200 and before.stat().st_mtime_ns != old:
                return r.body
            time.sleep(0.1)
        raise AssertionError("the scan did not end")

    def import_at_once(self, root, query="", wait=True):
        target = "/assets/scan?import=1&path=" + urllib.parse.quote(str(root), safe="") + query
        r = self.req("POST", target)
        if not wait or r.status != 200:
            return r
        log = self.import_log(root, "FINISH:")
        return log

    def import_log(self, root, until, timeout=60):
        deadline = time.monotonic() + timeout
        target = "/assets/scan/log?path=" + urllib.parse.quote(str(root), safe="")
        while time.monotonic() < deadline:
            r = self.req("GET", target)
            if r.status == 200 and any(l.startswith(until) for l in r.body.decode().splitlines()):
                return r.body.decode()
            time.sleep(0.1)
        raise AssertionError(f"no {until!r} in the import log")

    def wait_import(self, name):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            r = self.req("GET", f"/assets/scan/import/{name}")
            if r.status != 503:
                return r
            time.sleep(0.1)
        raise AssertionError("the import did not end")


@pytest.fixture
def lib(start_daemon, base_dir, mount_dir, tmp_path):
    """A daemon with the user mia (home on mount/disk1) and a tree in mount/photos."""
    (mount_dir / "disk1").mkdir()
    env = {}
    slow = tmp_path / "slowbin"
    slow.mkdir()
    # exiftool first in PATH that answers each request of its resident form after 3 seconds.
    (slow / "exiftool").write_text(
        "#!/bin/sh\n"
        "if [ \"$#\" -ne 4 ] || [ \"$1\" != \"-stay_open\" ]; then exec /usr/bin/exiftool \"$@\"; fi\n"
        "set --\n"
        "while IFS= read -r line; do\n"
        "  if [ \"$line\" != \"-execute\" ]; then set -- \"$@\" \"$line\"; continue; fi\n"
        "  if [ -e \"$SLOW_EXIFTOOL_FLAG\" ]; then sleep 3; fi\n"
        "  /usr/bin/exiftool \"$@\" 2>&1\n"
        "  echo \"{ready}\"\n"
        "  set --\n"
        "done\n")
    (slow / "exiftool").chmod(0o755)
    flag = tmp_path / "slow-flag"
    env = {"PATH": f"{slow}:{os.environ['PATH']}", "SLOW_EXIFTOOL_FLAG": str(flag)}
    d = start_daemon(env=env)
    r = http_request(d.port, "POST", "/user", body=json.dumps(
        {"Name": "mia", "Password": "pw", "HomeDir": "disk1"}).encode())
    assert r.status == 200, r.body
    r = http_request(d.port, "GET", "/login", headers={"Authorization": basic_auth("mia", "pw", "phone")})
    assert r.status == 200, r.body
    auth = {"Authorization": "token=" + json.loads(r.body)["Token"]}
    home = Path(query_db(base_dir, "SELECT home_dir FROM user WHERE user_name = 'mia'")[0][0])
    seed = tmp_path / "seed.jpg"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=64x48",
                    "-frames:v", "1", str(seed)], check=True)
    lib = Lib(d, auth, base_dir, mount_dir, home, seed.read_bytes(), tmp_path)
    lib.slow_flag = flag

    photos = mount_dir / "photos"
    dcim = photos / "DCIM"
    lib.jpeg(dcim / "a.jpg")
    exif = lib.jpeg(dcim / "exif.jpg")
    subprocess.run(["exiftool", "-q", "-overwrite_original", f"-DateTimeOriginal={EXIF_DATE}",
                    str(exif)], check=True)
    (dcim / "empty.jpg").write_bytes(b"")
    (dcim / "text.jpg").write_text("not a photo")
    lib.jpeg(dcim / "IMG_0001_image.jpg")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=64x48:d=1",
                    "-pix_fmt", "yuv420p", str(dcim / "CLIP.MOV")], check=True)
    lib.jpeg(photos / ".git" / "hidden.jpg")
    (photos / ".DS_Store").write_bytes(b"x")
    (photos / "Holiday.mov").mkdir()
    (photos / "Holiday.mov" / "notes.txt").write_text("notes")
    (photos / "link").symlink_to(dcim)
    lib.jpeg(home / "h.jpg")
    return lib


def nodes(tree, path=""):
    """Every node of a scan result by path."""
    here = tree["Name"] if not path else f"{path}/{tree['Name']}"
    out = {here: tree}
    for c in tree.get("Children", []):
        out.update(nodes(c, here))
    return out


def test_scan_only(lib):
    mount, photos = lib.mount, lib.mount / "photos"
    # Before the first scan, no result.
    r = lib.req("GET", "/assets/scan")
    assert (r.status, r.body) == (503, error(33, "Scan in progress"))

    text = lib.scan()
    log = lib.d.log()
    assert f"1st PASS START: root folder ({mount}), ignore video (false), ignore EXIF analysis (true)" in log
    assert ("1st PASS FINISH: scanned 6 directories, found 2/1 image/video files, "
            "1 malform media files, 2 other files") in log
    tree = json.loads(text)
    found = nodes(tree)
    dcim = f"{photos}/DCIM"
    assert sorted(p for p, n in found.items() if not n["Flag"] & 1) == [
        f"{dcim}/CLIP.MOV", f"{dcim}/a.jpg", f"{dcim}/exif.jpg"]
    assert tree["Name"] == str(mount) and [c["Name"] for c in tree["Children"]] == ["photos"]
    assert [c["Name"] for c in found[str(photos)]["Children"]] == ["DCIM", "Holiday.mov"]
    # One file node and one folder node byte for byte, as the file holds them.
    a = photos / "DCIM" / "a.jpg"
    pad = " " * 6
    assert (f'{pad}{{\n{pad} "Name": "a.jpg",\n{pad} "Flag": 2,\n{pad} "SHA1": "{sha1(a)}",\n'
            f'{pad} "CreateTime": "{create_time(a)}"\n{pad}}}').encode() in text
    hol, t = " " * 4, create_time(photos / "Holiday.mov")
    assert (f'{hol}{{\n{hol} "Name": "Holiday.mov",\n{hol} "Flag": 1,\n{hol} "CreateTime": "{t}",\n'
            f'{hol} "EarliestTime": "{t}",\n{hol} "LatestTime": "{t}"\n{hol}}}').encode() in text
    assert text.endswith(b"}\n")
    assert "h.jpg" not in text.decode()

    # The home stays out also when its row spells it with a trailing "/" or through a link.
    link = lib.tmp / "mia-link"
    link.symlink_to(lib.home)
    for spelling in (f"{lib.home}/", str(link)):
        write_db(lib.base, f"UPDATE user SET home_dir = '{spelling}' WHERE user_name = 'mia'")
        assert "h.jpg" not in lib.scan().decode(), spelling
    write_db(lib.base, f"UPDATE user SET home_dir = '{lib.home}' WHERE user_name = 'mia'")

    # Previews under var/scan_preview/Y/MM/DD, served by the route.
    day = found[f"{dcim}/a.jpg"]["CreateTime"][:10].replace("-", "/")
    clip = found[f"{dcim}/CLIP.MOV"]
    clip_day = clip["CreateTime"][:10].replace("-", "/")
    wants = [(f"/assets/scan/preview/{day}/{sha1(a)}?width=320", "image/webp",
              f"{day}/{sha1(a)}_320_0.webp"),
             (f"/assets/scan/preview/{clip_day}/{clip['SHA1']}.MOV?width=480", "video/mp4",
              f"{clip_day}/{clip['SHA1']}_480_0.mp4")]
    for target, ctype, file in wants:
        deadline = time.monotonic() + 60
        while (r := lib.req("GET", target)).status != 200 and time.monotonic() < deadline:
            time.sleep(0.2)
        assert r.status == 200, (target, r.body)
        assert dict(r.headers)["Content-Type"] == ctype
        assert r.body == (lib.base / "var" / "scan_preview" / file).read_bytes()
    r = lib.req("GET", f"/assets/scan/preview/{day}/a.b.c")
    assert (r.status, r.body) == (500, error(0, "wrong filename: a.b.c"))
    r = lib.req("GET", f"/assets/scan/preview/{day}/not-a-hash.jpg")
    assert r.status == 400


def import_request(lib, name, body, query=""):
    return lib.req("POST", f"/assets/scan/import/{name}{query}", body)


def test_import_by_request(lib):
    dcim = lib.mount / "photos" / "DCIM"
    lib.scan()
    a, exif = dcim / "a.jpg", dcim / "exif.jpg"
    tree = nodes(json.loads((lib.base / "var" / "scan_result.json").read_text()))
    node_a = dict(tree[str(a)], Name=str(a))
    day = node_a["CreateTime"][:10].replace("-", "/")
    # Wait for the scan previews that the import copies.
    preview = lib.base / "var" / "scan_preview" / day / f"{sha1(a)}_320_0.webp"
    deadline = time.monotonic() + 60
    while not preview.exists() and time.monotonic() < deadline:
        time.sleep(0.2)

    bad = [("bare", {"Name": "x", "Flag": 1, "Children": [dict(node_a, Name="a.jpg")]}),
           ("sha", {"Name": "x", "Flag": 1, "Children": [dict(node_a, SHA1="0" * 40)]}),
           ("scan_result", {"Name": "x", "Flag": 1, "Children": [node_a]}),
           ("scan", {"Name": "x", "Flag": 1, "Children": [node_a]})]
    for name, body in bad:
        r = import_request(lib, name, body)
        assert (r.status, r.body) == (400, error(1, "Bad Request")), name
    assert query_db(lib.base, "SELECT COUNT(*) FROM asset") == [(0,)]

    body = json.dumps({"Name": "pick", "Flag": 1, "Children": [node_a]}).encode()
    r = import_request(lib, "my%252Fpick", body)
    assert (r.status, r.body) == (200, b"")
    r = lib.wait_import("my_pick")
    assert (r.status, r.body) == (200, body)
    rows = query_db(lib.base, "SELECT id, status, user_id FROM asset WHERE hash = ?", (sha1(a),))
    assert len(rows) == 1 and rows[0][1] == 1
    aid = rows[0][0]
    assert query_db(lib.base, "SELECT a.title, a.description, a.author, l.orig_filename FROM album a"
                    " JOIN asset_album l ON l.album_id = a.id WHERE l.asset_id = ?", (aid,)) == [
        (str(dcim), "auto generated during import", "dirod", "a.jpg")]
    assert a.exists()
    stamp = day.replace("/", "")
    copied = lib.home / "Photos" / "preview" / day / f"{stamp}_{aid}_320_0.webp"
    assert copied.read_bytes() == preview.read_bytes()
    result = json.loads((lib.base / "var" / "my_pick_result.json").read_text())
    assert result["Children"][0]["Flag"] == 2 | 0x80

    # A file replaced after the scan by a link into a home is refused; nothing is imported.
    node_e = dict(tree[str(exif)], Name=str(exif))
    exif.unlink()
    exif.symlink_to(lib.home / "h.jpg")
    r = import_request(lib, "linked", {"Name": "x", "Flag": 1, "Children": [node_e]}, "?move=1")
    assert r.status == 200
    assert lib.wait_import("linked").status == 200
    assert query_db(lib.base, "SELECT COUNT(*) FROM asset") == [(1,)]
    assert (lib.home / "h.jpg").exists() and exif.is_symlink()
    assert f"import directory {exif}: Bad Request" in lib.d.log()


def test_import_at_once_moved(lib):
    photos = lib.mount / "photos"
    dcim = photos / "DCIM"
    a, exif = dcim / "a.jpg", dcim / "exif.jpg"
    sha_a, sha_e = sha1(a), sha1(exif)
    keep_a, keep_e = a.read_bytes(), exif.read_bytes()
    log = lib.import_at_once(photos, "&move=1&exif-time=1")
    rows = dict(query_db(lib.base, "SELECT hash, id FROM asset WHERE status = 0"))
    assert set(rows) == {sha_a, sha_e}
    master = lib.home / "Photos" / "master"
    moved = master / "2019" / "05" / "06" / f"20190506_{rows[sha_e]}.jpg"
    assert moved.read_bytes() == keep_e and not exif.exists() and not a.exists()
    lines = log.splitlines()
    assert lines[0] == (f"1st PASS START: root folder ({photos}), ignore video (true), "
                        "ignore EXIF analysis (false)")
    assert f"start import {exif}" in lines
    assert f"finish import {exif} to {moved}" in lines
    assert f"skip video file: {dcim}/CLIP.MOV" in lines
    assert f"found zero size file {dcim}/empty.jpg" in lines
    assert lines[-1] == ("FINISH: scanned 4 directories, imported 2/0 image/video files, "
                         "ignore 1 video and 0 duplicated files")
    result = lib.base / "var" / (str(photos).replace("/", "_") + "_result.json")
    assert json.loads(result.read_text())["Name"] == str(photos)

    # A second run: the same contents again are duplicates only; the old log keeps its date.
    a.write_bytes(keep_a)
    exif.write_bytes(keep_e)
    logfile = lib.base / "var" / "log" / ("import" + str(photos).replace("/", "_") + ".log")
    stamp = datetime.fromtimestamp(logfile.stat().st_mtime).strftime("%Y%m%d")
    log2 = lib.import_at_once(photos, "&move=1")
    assert log2.splitlines()[-1] == ("FINISH: scanned 4 directories, imported 0/0 image/video "
                                     "files, ignore 1 video and 2 duplicated files")
    assert f"{a} was imported, skip" in log2
    assert Path(f"{logfile}.{stamp}").read_text() == log
    assert a.exists() and query_db(lib.base, "SELECT COUNT(*) FROM asset") == [(2,)]


def test_import_in_place_then_moved_in(lib):
    folder = lib.mount / "trip"
    b = lib.jpeg(folder / "b.jpg")
    data = b.read_bytes()
    log = lib.import_at_once(folder)
    assert "imported 1/0 image/video files" in log
    [(aid, status, y, m, d)] = query_db(lib.base, "SELECT id, status, year, month, day FROM asset")
    assert status & 1 == 1 and b.read_bytes() == data
    master = lib.home / "Photos" / "master" / f"{y}" / f"{m:02}" / f"{d:02}" / f"{y}{m:02}{d:02}_{aid}.jpg"
    assert not master.exists()
    r = lib.req("GET", f"/asset/{aid}.jpg")
    assert (r.status, r.body) == (200, data)

    # A later import with move=1 of the node flagged 0x80 moves it into the store.
    tree = nodes(json.loads(lib.scan()))
    node = dict(tree[str(b)], Name=str(b), Flag=2 | 0x80)
    r = import_request(lib, "convert", {"Name": "x", "Flag": 1, "Children": [node]}, "?move=1")
    assert r.status == 200, r.body
    assert lib.wait_import("convert").status == 200
    assert query_db(lib.base, "SELECT status FROM asset WHERE id = ?", (aid,)) == [(0,)]
    assert master.read_bytes() == data and not b.exists()
    r = lib.req("GET", f"/asset/{aid}.jpg")
    assert (r.status, r.body) == (200, data)


def test_bad_roots(lib):
    outside = lib.tmp / "outside"
    lib.jpeg(outside / "o.jpg")
    (lib.mount / "escape").symlink_to(outside)
    cases = [("outside the mount directory", urllib.parse.quote(str(outside), safe="")),
             ("in a home", urllib.parse.quote(str(lib.home), safe="")),
             ("a link out", urllib.parse.quote(str(lib.mount / "escape"), safe="")),
             ("the base directory", urllib.parse.quote(str(lib.base), safe="")),
             ("NUL", urllib.parse.quote(str(lib.mount / "photos"), safe="") + "%2500")]
    for what, path in cases:
        r = lib.req("POST", f"/assets/scan?import=1&move=1&path={path}")
        assert (r.status, r.body) == (400, error(1, "Bad Request")), what
    assert (outside / "o.jpg").exists() and (lib.home / "h.jpg").exists()
    assert query_db(lib.base, "SELECT COUNT(*) FROM asset") == [(0,)]
    # A refused root leaves no scan in progress.
    lib.scan()


def test_second_scan_while_an_import_waits_on_exiftool(lib):
    lib.slow_flag.write_text("1")
    r = lib.import_at_once(lib.mount / "photos", "&exif-time=1", wait=False)
    assert r.status == 200, r.body
    lib.import_log(lib.mount / "photos", "1st PASS FINISH:")
    r = lib.req("POST", "/assets/scan")
    assert (r.status, r.body) == (503, error(33, "Scan in progress"))
    log = lib.import_log(lib.mount / "photos", "FINISH:")
    assert "imported 2/0 image/video files" in log
    rows = query_db(lib.base, "SELECT year, month, day FROM asset ORDER BY year")
    assert (2019, 5, 6) in rows
