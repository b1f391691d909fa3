"""The browser interface in a real browser: each test starts the daemon, seeds accounts (and
media where it needs them) and runs one file of tests/browser under Node's test runner, which
drives Debian's chromium with playwright-core. A request to any other host fails those tests."""

import base64
import hashlib
import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import basic_auth, http_request

ROOT = Path(__file__).resolve().parents[2]
BROWSER_TESTS = ROOT / "tests" / "browser"
SALT_SUFFIX = "@dirodweb.photobox"

pytestmark = pytest.mark.skipif(
    shutil.which("node") is None or not (ROOT / "node_modules" / "playwright-core").is_dir()
    or not Path(os.environ.get("CHROMIUM", "/usr/bin/chromium")).exists(),
    reason="needs node, npm ci's playwright-core and chromium (scripts/install-deps.sh)")


def derive(user, password):
    """The password text that the login page derives: the hex of the Argon2id encoded form,
    then "00" for its terminating zero byte."""
    out = subprocess.run(["argon2", user + SALT_SUFFIX, "-id", "-t", "3", "-m", "12", "-p", "1",
                          "-l", "32", "-e"], input=password.encode(), capture_output=True,
                         check=True).stdout.strip()
    return out.hex() + "00"


def create_user(d, name, password_text, headers=None):
    r = http_request(d.port, "POST", "/user", headers=headers or {}, body=json.dumps(
        {"Name": name, "Password": password_text, "HomeDir": "disk1"}).encode())
    assert r.status == 200, r.body


def login(d, name, password_text, device="seed"):
    r = http_request(d.port, "GET", "/login",
                     headers={"Authorization": basic_auth(name, password_text, device)})
    return r


def run_node(test_file, env, timeout=240):
    e = dict(os.environ)
    e["DIROD_BROWSER_ENV"] = json.dumps(env)
    r = subprocess.run(["node", "--test", "--test-reporter=spec", str(BROWSER_TESTS / test_file)],
                       cwd=ROOT, env=e, capture_output=True, text=True, timeout=timeout)
    assert r.returncode == 0, r.stdout[-20000:] + r.stderr[-5000:]
    assert "\u2139 fail 0" in r.stdout and "\u2139 pass 0" not in r.stdout, r.stdout[-5000:]
    print(r.stdout)
    return r.stdout


@pytest.fixture
def web_daemon(start_daemon, mount_dir):
    (mount_dir / "disk1").mkdir(exist_ok=True)
    # A backup time of two parts: no maintenance pass (backup, repair, check) competes with the
    # browser for the machine while the pages' timed steps run.
    return start_daemon("--preview-size", "320x0", "--preview-size-video", "320x0",
                        "--backup-time", "02:00")


def test_login_derived_text_compared_whole(web_daemon):
    """Two derived texts of one user that differ only after byte 72: only the right one
    signs in (the stored form reads the whole text)."""
    d = web_daemon
    text = derive("mia", "correct horse")
    assert len(text) > 150
    create_user(d, "mia", text)
    other = text[:100] + ("0" if text[100] != "0" else "1") + text[101:]
    assert login(d, "mia", text).status == 200
    assert login(d, "mia", other).status == 401


def test_login_page(web_daemon):
    d = web_daemon
    password = "pässword ☃"
    text = derive("mia", password)
    create_user(d, "mia", text)
    r = login(d, "mia", text)
    assert r.status == 200
    userid = json.loads(r.body)["Userid"]
    run_node("login.test.mjs", {"base": f"http://127.0.0.1:{d.port}", "user": "mia",
                                "password": password, "derived": text, "userid": userid})


# ---- media

def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-v", "error", "-y", *args], check=True, capture_output=True)


def make_media(folder):
    """name -> bytes of generated fixtures: pictures, a 7.5 s H.264 video (a kind Debian's
    chromium plays) and two live-photo bundles (JPEG + MOV, HEIC + MP4)."""
    f = Path(folder) / "media"
    f.mkdir()
    ffmpeg("-f", "lavfi", "-i", "testsrc=s=320x240", "-frames:v", "1", str(f / "a.jpg"))
    ffmpeg("-f", "lavfi", "-i", "smptebars=s=320x240", "-frames:v", "1", str(f / "b.png"))
    ffmpeg("-f", "lavfi", "-i", "rgbtestsrc=s=320x240", "-frames:v", "1", str(f / "c.tif"))
    ffmpeg("-f", "lavfi", "-i", "testsrc2=s=320x240", "-frames:v", "1", str(f / "d.jpg"))
    subprocess.run(["vips", "copy", str(f / "d.jpg"), str(f / "d.heic")], check=True)
    ffmpeg("-f", "lavfi", "-i", "testsrc=s=320x240:r=25", "-t", "7.5", "-c:v", "libx264",
           "-pix_fmt", "yuv420p", str(f / "v.mp4"))
    ffmpeg("-f", "lavfi", "-i", "testsrc2=s=320x240:r=25", "-t", "2", "-c:v", "libx264",
           "-pix_fmt", "yuv420p", str(f / "m.mov"))
    ffmpeg("-f", "lavfi", "-i", "testsrc2=s=320x240:r=25", "-t", "2", "-c:v", "libx264",
           "-pix_fmt", "yuv420p", str(f / "m.mp4"))
    import zipfile
    with zipfile.ZipFile(f / "live1.zip", "w") as z:
        z.write(f / "a.jpg", "IMG_0001.JPG")
        z.write(f / "m.mov", "IMG_0001.MOV")
    with zipfile.ZipFile(f / "live2.zip", "w") as z:
        z.write(f / "d.heic", "IMG_0002.HEIC")
        z.write(f / "m.mp4", "IMG_0002.MP4")
    return {p.name: p.read_bytes() for p in f.iterdir() if p.is_file()}


def bundle_sha1(data):
    """A live-photo bundle is stored under the hash of its still's and motion's hashes."""
    import io
    import zipfile
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        names = z.namelist()
        image = next(n for n in names if n.lower().endswith((".jpg", ".heic")))
        video = next(n for n in names if n.lower().endswith((".mov", ".mp4")))
        h = hashlib.sha1(z.read(image)).hexdigest() + hashlib.sha1(z.read(video)).hexdigest()
    return hashlib.sha1(h.encode()).hexdigest()


def upload(d, token, data, ext, when, suffix=b""):
    data = data + suffix
    sha = bundle_sha1(data) if ext == "zip" else hashlib.sha1(data).hexdigest()
    r = http_request(d.port, "POST", f"/asset/{sha}?ext={ext}&modifiedtime={when}",
                     headers={"Authorization": "token=" + token}, body=data)
    assert r.status == 200, (ext, r.status, r.body)
    return json.loads(r.body)["Name"]


def signed_in_user(d, name, password, token=None):
    text = derive(name, password)
    create_user(d, name, text, {"Authorization": "token=" + token} if token else None)
    r = login(d, name, text)
    assert r.status == 200, r.body
    return json.loads(r.body)["Token"]


def delete_works(d, token, name):
    """Whether DELETE /asset/{assetID} is built (it answers "Not implemented" until then)."""
    r = http_request(d.port, "DELETE", "/asset/0.jpg", headers={"Authorization": "token=" + token})
    return b"Not implemented" not in r.body


def test_gallery(web_daemon, tmp_path):
    d = web_daemon
    media = make_media(tmp_path)
    token = signed_in_user(d, "mia", "pw-mia")
    # (file, extension, modification time): five months of two years.
    seeds = [("a.jpg", "jpg", "2021-01-10T08:00:00Z"), ("b.png", "png", "2021-01-12T08:00:00Z"),
             ("c.tif", "tif", "2021-03-05T08:00:00Z"), ("d.heic", "heic", "2021-03-06T08:00:00Z"),
             ("v.mp4", "mp4", "2022-07-01T08:00:00Z"),
             ("live1.zip", "zip", "2022-08-02T08:00:00Z"),
             ("live2.zip", "zip", "2022-08-03T08:00:00Z")]
    names = {}
    for file, ext, when in seeds:
        names[file] = upload(d, token, media[file], ext, when)
    # The slide show: picture, 7.5 s video, picture, on three days of one month, newest first.
    token2 = signed_in_user(d, "bob", "pw-bob", token)
    show = [upload(d, token2, media["a.jpg"], "jpg", "2023-05-03T08:00:00Z", b"bob"),
            upload(d, token2, media["v.mp4"], "mp4", "2023-05-02T08:00:00Z"),
            upload(d, token2, media["d.jpg"], "jpg", "2023-05-01T08:00:00Z")]
    run_node("gallery.test.mjs", {
        "base": f"http://127.0.0.1:{d.port}", "user": "mia", "password": "pw-mia",
        "names": names, "showUser": "bob", "showPassword": "pw-bob", "show": show,
        "deleteWorks": delete_works(d, token, names["a.jpg"])})


def test_import(web_daemon, tmp_path):
    d = web_daemon
    media = make_media(tmp_path)
    token = signed_in_user(d, "ivy", "pw-ivy")
    files = tmp_path / "picked"
    files.mkdir()
    mtime = 1614567890  # 2021-03-01T03:04:50Z
    big = media["a.jpg"] + b"\0" * (25 * 1024 * 1024 - len(media["a.jpg"]))
    picked = {
        "big.jpg": big,
        "IMG_0001.JPG": media["d.jpg"],
        "x.jpg&createtime=2001-01-01T00:00:00Z": media["a.jpg"] + b"odd",
        "one.jpg": media["a.jpg"] + b"1",
        "two.jpg": media["a.jpg"] + b"2",
        "three.jpg": media["a.jpg"] + b"3",
    }
    for name, data in picked.items():
        (files / name).write_bytes(data)
        os.utime(files / name, (mtime, mtime))
    run_node("import.test.mjs", {
        "base": f"http://127.0.0.1:{d.port}", "user": "ivy", "password": "pw-ivy",
        "folder": str(files), "mtime": mtime,
        "sha1": {n: hashlib.sha1(b).hexdigest() for n, b in picked.items()},
        "deleteWorks": delete_works(d, token, "")})


def test_inbox(web_daemon, tmp_path):
    """Runs once the sharing routes answer; until then they say "Not implemented"."""
    d = web_daemon
    media = make_media(tmp_path)
    token_mia = signed_in_user(d, "mia", "pw-mia")
    token_bob = signed_in_user(d, "bob", "pw-bob", token_mia)
    r = http_request(d.port, "GET", "/receive", headers={"Authorization": "token=" + token_mia})
    if b"Not implemented" in r.body:
        # Until the sharing routes are built, the page runs against their replies played in
        # the browser (the Parts' shapes), with a picture of ours.
        (tmp_path / "shared.jpg").write_bytes(media["a.jpg"])
        run_node("inbox.test.mjs", {"base": f"http://127.0.0.1:{d.port}", "user": "mia",
                                    "password": "pw-mia", "asset": "9.jpg",
                                    "mock": str(tmp_path / "shared.jpg")})
        return
    bob = {"Authorization": "token=" + token_bob}
    name = upload(d, token_bob, media["a.jpg"], "jpg", "2021-01-10T08:00:00Z")
    me = json.loads(http_request(d.port, "GET", "/me",
                                 headers={"Authorization": "token=" + token_mia}).body)
    r = http_request(d.port, "POST", f"/send/user/{me['ID']}/{name}", headers=bob)
    assert r.status == 200, r.body
    r = http_request(d.port, "POST", "/group", headers=bob,
                     body=json.dumps({"Name": "family"}).encode())
    assert r.status == 200, r.body
    group = json.loads(r.body)["ID"]
    r = http_request(d.port, "POST", f"/group/{group}/{me['ID']}", headers=bob)
    assert r.status == 200, r.body
    r = http_request(d.port, "POST", f"/send/group/{group}/{name}", headers=bob)
    assert r.status == 200, r.body
    run_node("inbox.test.mjs", {"base": f"http://127.0.0.1:{d.port}", "user": "mia",
                                "password": "pw-mia", "asset": name})
