"""Casting an asset over the real daemon to a fake Chromecast receiver on loopback
(tests/fakes/fake_chromecast.py): the receiver made by POST /user, POST /cast/{userID}/{assetID}
launching the default media receiver on an idle screen and loading the share's URL, which the
fake fetches; the refusals that store no share; a receiver switched off; items of POST /send
cast by the receiver's own task; no receiver token in the logs."""

import hashlib
import json
import os
import re
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import admin_token, http_request, query_db, wait_until
from library import error, open_library, user_id

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fakes"))
from fake_chromecast import FakeChromecast  # noqa: E402

BAD_REQUEST = error(1, "Bad Request")
NO_USER = error(9, "User is not exist")


@pytest.fixture
def fake():
    f = FakeChromecast()
    yield f
    f.stop()


@pytest.fixture
def world(start_daemon, mount_dir, base_dir, tmp_path, fake):
    d, mia, bob = open_library(start_daemon, mount_dir, base_dir, tmp_path)
    for c, name in ((mia, "mia"), (bob, "bob")):
        c.id = user_id(base_dir, name)
    r = http_request(d.port, "POST", "/user",
                     headers={"Authorization": "token=" + admin_token(base_dir)},
                     body=json.dumps({"Name": "tv", "BotUser": True, "Metadatas": {
                         "DeviceIP": "127.0.0.1", "DevicePort": str(fake.port)}}).encode())
    assert r.status == 200, r.body
    return d, mia, bob, user_id(base_dir, "tv")


# The fake fetches and answers on threads of its own, and a daemon under the sanitizers on a
# busy machine can take seconds over a cast.
CAST_WAIT = 30


def cast_rows(base_dir, receiver):
    return query_db(base_dir, "SELECT id FROM share WHERE receiver_id = ? AND share_type = 2",
                    (receiver,))


def test_cast_launches_loads_and_the_receiver_fetches(world, fake, base_dir):
    d, mia, bob, tv = world
    name, _ = mia.upload()
    rec = mia.json("POST", f"/cast/{tv}/{name}")
    assert (rec["Type"], rec["SenderID"], rec["ReceiverID"], rec["AssetID"], rec["MIME"],
            rec["Codec"]) == (2, mia.id, tv, name, "image/jpeg", "")
    kinds = [(m[3]["type"], m[2]) for m in fake.messages()]
    assert kinds[:2] == [("CONNECT", "receiver-0"), ("GET_STATUS", "receiver-0")]
    assert ("LAUNCH", "receiver-0") in kinds
    assert [m[3]["appId"] for m in fake.messages("LAUNCH")] == ["CC1AD845"]
    loads = fake.messages("QUEUE_LOAD")
    assert len(loads) == 1 and loads[0][2] == "tr-media"
    load = loads[0][3]
    assert (load["repeatMode"], load["startIndex"], len(load["items"])) == ("REPEAT_ALL", 0, 1)
    assert "mediaSessionId" not in load
    url = load["items"][0]["media"]["contentId"]
    m = re.fullmatch(r"http://([0-9.]+):(\d+)/receive/asset/(\d+)\?token=([^&]+)", url)
    assert m and int(m.group(2)) == d.port and int(m.group(3)) == rec["ID"], url
    assert wait_until(lambda: fake.fetches, CAST_WAIT), "the receiver fetched nothing"
    got_url, status, ctype, body = fake.fetches[0]
    assert (got_url, status) == (url, 200)
    assert body == mia.seed + f"{mia.tag}-{mia.count}".encode()
    # The same asset again: the one share is refreshed and loaded again.
    again = mia.json("POST", f"/cast/{tv}/{name}")
    assert again["ID"] == rec["ID"]
    assert len(fake.messages("QUEUE_LOAD")) == 2
    assert len(cast_rows(base_dir, tv)) == 1
    # No token of the receiver in the daemon's logs.
    token = m.group(4)
    logs = d.log()
    for p in Path(base_dir, "var", "log").glob("*"):
        if p.is_file():
            logs += p.read_text(errors="replace")
    assert token not in logs


def test_refusals_store_no_share(world, fake, base_dir):
    d, mia, bob, tv = world
    bobs, _ = bob.upload()
    r = mia.req("POST", f"/cast/{tv}/{bobs}")  # not one of mia's assets
    assert r.status == 404, r.body
    name, _ = mia.upload()
    r = mia.req("POST", f"/cast/{bob.id}/{name}")  # an ordinary user
    assert (r.status, r.body) == (400, BAD_REQUEST)
    r = mia.req("POST", f"/cast/999999/{name}")
    assert (r.status, r.body) == (404, NO_USER)
    r = mia.req("POST", f"/cast/x/{name}")
    assert r.status == 500
    assert cast_rows(base_dir, tv) == [] and cast_rows(base_dir, bob.id) == []
    assert fake.messages("QUEUE_LOAD") == []
    # Switched off: the connection's error, the share stays.
    fake.stop()
    r = mia.req("POST", f"/cast/{tv}/{name}")
    assert r.status == 500 and b"unable to connect to chromecast at '127.0.0.1:" in r.body, r.body
    assert len(cast_rows(base_dir, tv)) == 1


def test_send_to_a_receiver_is_cast_by_its_task(world, fake):
    d, mia, bob, tv = world
    name, _ = mia.upload()
    start = time.monotonic()
    rec = mia.json("POST", f"/send/user/{tv}/{name}")
    assert time.monotonic() - start < 2
    assert wait_until(lambda: fake.fetches, CAST_WAIT), "the receiver fetched nothing"
    assert fake.fetches[0][1] == 200
    assert f"/receive/asset/{rec['ID']}?token=" in fake.messages("QUEUE_LOAD")[0][3]["items"][0]["media"]["contentId"]


def test_hundred_casts_leave_no_thread_or_descriptor(world, fake):
    d, mia, bob, tv = world
    name, _ = mia.upload()
    pid = d.proc.pid

    def counts():
        return (len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd")))

    mia.json("POST", f"/cast/{tv}/{name}")  # the first cast starts what stays (the agent's pools)
    time.sleep(0.5)
    before = counts()
    for _ in range(100):
        mia.json("POST", f"/cast/{tv}/{name}")
    # A leak would show per cast (two threads and a socket per connection); the few threads of
    # slack are the HTTP server's workers, which start as requests need them.
    after = counts()
    assert after[0] <= before[0] + 4 and after[1] <= before[1] + 2, (before, after)
    assert wait_until(lambda: len(fake.messages("QUEUE_LOAD")) == 101, CAST_WAIT), \
        len(fake.messages("QUEUE_LOAD"))


def test_heic_is_cast_as_jpeg(world, fake, tmp_path):
    d, mia, bob, tv = world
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
    rec = mia.json("POST", f"/cast/{tv}/{name}")
    assert (rec["MIME"], rec["Codec"]) == ("image/jpeg", "icodec=jpg")
    media = fake.messages("QUEUE_LOAD")[0][3]["items"][0]["media"]
    assert media["contentId"].endswith("&icodec=jpg") and media["contentType"] == "image/jpeg"
    assert wait_until(lambda: fake.fetches, CAST_WAIT), "the receiver fetched nothing"
    _, status, ctype, got = fake.fetches[0]
    assert (status, ctype, got[:2]) == (200, "image/jpeg", b"\xff\xd8")


# pychromecast against the fake, in a process of its own (both register "cast_channel.proto").
_PYCHROMECAST = """
import sys, time
import pychromecast
cast = pychromecast.get_chromecast_from_host(("127.0.0.1", int(sys.argv[1]), None, "Chromecast",
                                              "Fake"))
cast.wait(timeout=10)
cast.media_controller.play_media(sys.argv[2], "image/jpeg")
time.sleep(1)
cast.disconnect(timeout=5)
"""


def test_the_fake_answers_pychromecast(fake, tmp_path):
    """The fake is not only our reading of the protocol: pychromecast's play_media launches the
    default media receiver on it and loads a URL, which the fake fetches."""
    import http.server
    import threading

    class Photo(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "image/jpeg")
            self.send_header("Content-Length", "4")
            self.end_headers()
            self.wfile.write(b"\xff\xd8\xff\xd9")

        def log_message(self, *a):
            pass

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Photo)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{srv.server_address[1]}/p.jpg"
    try:
        r = subprocess.run(["/usr/bin/python3", "-c", _PYCHROMECAST, str(fake.port), url],
                           capture_output=True, text=True, timeout=60)
    finally:
        srv.shutdown()
    assert r.returncode == 0, r.stderr
    assert [m[3]["appId"] for m in fake.messages("LAUNCH")] == ["CC1AD845"]
    [load] = fake.messages("LOAD")
    assert load[2] == "tr-media" and load[3]["media"]["contentId"] == url
    assert fake.fetches == [(url, 200, "image/jpeg", b"\xff\xd8\xff\xd9")]
