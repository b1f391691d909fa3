"""A small photo library for the album and label tests: a daemon with two users (mia and bob,
homes on mount/disk1), each with a client that uploads distinct JPEGs through the real upload
route."""

import hashlib
import json
import subprocess
from pathlib import Path

from conftest import admin_token, basic_auth, http_request, query_db


def error(id_, text):
    return json.dumps({"id": str(id_), "text": text}, separators=(", ", ": ")).encode() + b"\n"


def make_jpeg(folder):
    path = Path(folder) / "seed.jpg"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=64x48",
                    "-frames:v", "1", str(path)], check=True, capture_output=True)
    subprocess.run(["exiftool", "-q", "-overwrite_original",
                    "-DateTimeOriginal=2021:03:04 05:06:07", str(path)],
                   check=True, capture_output=True)
    return path.read_bytes()


class Client:
    def __init__(self, daemon, token, seed, tag):
        self.d = daemon
        self.auth = {"Authorization": "token=" + token}
        self.seed = seed
        self.tag = tag
        self.count = 0

    def req(self, method, target, body=None, headers=None):
        h = dict(self.auth)
        h.update(headers or {})
        if body is not None and not isinstance(body, bytes):
            body = json.dumps(body).encode()
        return http_request(self.d.port, method, target, headers=h, body=body)

    def json(self, method, target, body=None, status=200):
        r = self.req(method, target, body)
        assert r.status == status, (method, target, r.status, r.body)
        return json.loads(r.body) if r.body else None

    def upload(self):
        """A new JPEG (the seed with distinct trailing bytes); its (name, hash)."""
        self.count += 1
        data = self.seed + f"{self.tag}-{self.count}".encode()
        sha = hashlib.sha1(data).hexdigest()
        r = self.req("POST", f"/asset/{sha}?ext=jpg", body=data)
        assert r.status == 200, r.body
        return json.loads(r.body)["Name"], sha

    def uploads(self, n):
        return [self.upload() for _ in range(n)]

    def album(self, title, **fields):
        body = {"Title": title, **fields}
        return self.json("POST", "/album", body)


def open_library(start_daemon, mount_dir, base_dir, tmp_path, *flags):
    """Starts the daemon (with the extra command-line `flags`) and returns (daemon, mia, bob)."""
    (mount_dir / "disk1").mkdir(exist_ok=True)
    d = start_daemon(*flags, "--preview-size", "75x0", "--preview-size-video", "160x0")
    seed = make_jpeg(tmp_path)
    clients = []
    for i, name in enumerate(("mia", "bob")):
        headers = {"Authorization": "token=" + admin_token(base_dir)} if i else {}
        r = http_request(d.port, "POST", "/user", headers=headers, body=json.dumps(
            {"Name": name, "Password": "pw", "HomeDir": "disk1"}).encode())
        assert r.status == 200, r.body
        r = http_request(d.port, "GET", "/login",
                         headers={"Authorization": basic_auth(name, "pw", "phone")})
        assert r.status == 200, r.body
        clients.append(Client(d, json.loads(r.body)["Token"], seed, name))
    return d, clients[0], clients[1]


def user_id(base_dir, name):
    return query_db(base_dir, "SELECT id FROM user WHERE user_name = ?", (name,))[0][0]


def asset_id(name):
    return int(name.split(".")[0])
