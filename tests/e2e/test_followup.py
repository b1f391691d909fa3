"""After an upload, the asset's new 640-pixel WebP preview records its aspect ratio in the asset
row; a daemon whose previews are of other widths records none."""

import hashlib
import json
import subprocess
import time
from pathlib import Path

import pytest

from conftest import basic_auth, http_request, query_db


def run(*argv):
    subprocess.run(list(argv), check=True, capture_output=True)


@pytest.fixture(scope="module")
def photo(tmp_path_factory):
    """A 4000 x 3000 JPEG dated 2021-03-04 by its EXIF."""
    p = tmp_path_factory.mktemp("followup") / "big.jpg"
    run("ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=4000x3000",
        "-frames:v", "1", str(p))
    run("exiftool", "-q", "-overwrite_original", "-DateTimeOriginal=2021:03:04 05:06:07", str(p))
    return p.read_bytes()


@pytest.fixture
def upload(start_daemon, mount_dir, base_dir):
    """upload(data, *options) -> (asset id, the asset's preview day folder): starts the daemon
    with the options, makes the user mia and uploads `data` as a JPEG."""
    (mount_dir / "disk1").mkdir(exist_ok=True)

    def go(data, *args):
        d = start_daemon(*args)
        r = http_request(d.port, "POST", "/user", body=json.dumps(
            {"Name": "mia", "Password": "pw", "HomeDir": "disk1"}).encode())
        assert r.status == 200, r.body
        r = http_request(d.port, "GET", "/login",
                         headers={"Authorization": basic_auth("mia", "pw", "phone")})
        assert r.status == 200, r.body
        token = json.loads(r.body)["Token"]
        sha = hashlib.sha1(data).hexdigest()
        r = http_request(d.port, "POST", f"/asset/{sha}?ext=jpg", body=data,
                         headers={"Authorization": "token=" + token})
        assert r.status == 200, r.body
        aid = int(json.loads(r.body)["Name"].split(".")[0])
        home = query_db(base_dir, "SELECT home_dir FROM user WHERE user_name = 'mia'")[0][0]
        return aid, Path(home) / "Photos" / "preview" / "2021" / "03" / "04"

    return go


def aspect_ratio(base_dir, aid):
    return query_db(base_dir, "SELECT aspect_ratio FROM asset WHERE id = ?", (aid,))[0][0]


def wait_file(path, timeout=60):
    deadline = time.monotonic() + timeout
    while not (path.exists() and path.stat().st_size > 0):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


def test_new_640_webp_preview_stores_the_float32_aspect_ratio(upload, photo, base_dir):
    aid, previews = upload(photo, "--preview-size", "640x0;320x0")
    assert wait_file(previews / f"20210304_{aid}_640_0.webp")
    deadline = time.monotonic() + 30
    while aspect_ratio(base_dir, aid) == 0 and time.monotonic() < deadline:
        time.sleep(0.1)
    # The 32-bit float nearest 4/3, stored as a REAL.
    assert aspect_ratio(base_dir, aid) == 1.3333333730697632


def test_previews_of_other_widths_store_nothing(upload, photo, base_dir):
    aid, previews = upload(photo, "--preview-size", "320x0;75x0")
    assert wait_file(previews / f"20210304_{aid}_320_0.webp")
    assert wait_file(previews / f"20210304_{aid}_75_0.webp")
    time.sleep(1)
    assert aspect_ratio(base_dir, aid) == 0
