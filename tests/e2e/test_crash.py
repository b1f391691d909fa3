"""The daemon killed with SIGKILL in the middle of uploads and re-dates, and started again.

A test knob (DIROD_TEST_FILE_STEP_PAUSE_MS) makes every step with file work pause after each
file move before its commit and after its commit before the work that follows it, logging
"test pause ..." first, so that kills land in those windows as well as at random points of the
body, the EXIF read and the step. After each start the store must agree with its rows: no master
file that no row names, no row whose master is missing, no id on two files; the upload that was
cut short completes on its resume (HEAD, then PATCH of what is missing) and the re-date on its
second try."""

import hashlib
import json
import random
import re
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import basic_auth, http_request, query_db

PAUSE_MS = 300
MASTER = re.compile(r"(\d{4})(\d\d)(\d\d)_(\d+)\.(\w+)")


def sha1(data):
    return hashlib.sha1(data).hexdigest()


@pytest.fixture(scope="module")
def jpeg(tmp_path_factory):
    """A JPEG dated 2021-03-04 by its EXIF."""
    p = tmp_path_factory.mktemp("crash") / "a.jpg"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=320x240",
                    "-frames:v", "1", str(p)], check=True, capture_output=True)
    subprocess.run(["exiftool", "-q", "-overwrite_original",
                    "-DateTimeOriginal=2021:03:04 05:06:07", str(p)], check=True,
                   capture_output=True)
    return p.read_bytes()


class Store:
    """The daemon, restarted on the same base directory, with the user mia signed in."""

    def __init__(self, start_daemon, mount_dir, base_dir):
        self.start_daemon = start_daemon
        self.base = base_dir
        (mount_dir / "disk1").mkdir(exist_ok=True)
        self.d = None
        self.start()
        r = http_request(self.d.port, "POST", "/user", body=json.dumps(
            {"Name": "mia", "Password": "pw", "HomeDir": "disk1"}).encode())
        assert r.status == 200, r.body
        r = http_request(self.d.port, "GET", "/login",
                         headers={"Authorization": basic_auth("mia", "pw", "phone")})
        assert r.status == 200, r.body
        self.auth = {"Authorization": "token=" + json.loads(r.body)["Token"]}
        self.home = Path(query_db(base_dir, "SELECT home_dir FROM user WHERE user_name = 'mia'")
                         [0][0])

    def start(self):
        self.d = self.start_daemon("--preview-size", "64x0", "--preview-size-video", "64x0",
                                   env={"DIROD_TEST_FILE_STEP_PAUSE_MS": str(PAUSE_MS)})

    def kill(self):
        self.d.proc.send_signal(signal.SIGKILL)
        self.d.proc.wait(timeout=20)

    def req(self, method, target, body=None, headers=None, timeout=60):
        h = dict(self.auth)
        h.update(headers or {})
        return http_request(self.d.port, method, target, headers=h, body=body, timeout=timeout)

    def pauses(self, where):
        return self.d.log().count("test pause " + where)

    def check(self):
        """Rows and master files agree; the journal folder is empty."""
        rows = {aid: (y, m, d, ext)
                for aid, y, m, d, ext in query_db(
                    self.base, "SELECT id, year, month, day, ext_id FROM asset")}
        seen = {}
        for f in sorted((self.home / "Photos" / "master").rglob("*")):
            if not f.is_file():
                continue
            m = MASTER.fullmatch(f.name)
            assert m, f"unexpected file {f}"
            aid = int(m.group(4))
            assert aid not in seen, f"id {aid} on two files: {seen.get(aid)} and {f}"
            seen[aid] = f
            assert aid in rows, f"stray master {f}"
            y, mo, d, _ = rows[aid]
            assert (int(m.group(1)), int(m.group(2)), int(m.group(3))) == (y, mo, d), f
            assert f.parent == self.home / "Photos" / "master" / str(y) / f"{mo:02d}" / f"{d:02d}"
        missing = sorted(set(rows) - set(seen))
        assert not missing, f"rows without their master: {missing}"
        journal = Path(self.base) / "var" / "journal"
        assert journal.is_dir() and not any(journal.iterdir()), list(journal.iterdir())
        return rows


def run_killed(store, rng, phase, request):
    """Sends `request` on a thread and kills the daemon in `phase`: after a random delay, or
    inside the pause after a move or after the commit. True when the kill came before the
    reply."""
    before = store.pauses(phase) if phase != "random" else 0
    done = {}

    def send():
        try:
            done["reply"] = request()
        except Exception as e:  # the connection dies with the daemon
            done["error"] = e

    t = threading.Thread(target=send)
    t.start()
    if phase == "random":
        time.sleep(rng.uniform(0, 0.9))
    else:
        deadline = time.monotonic() + 30
        while store.pauses(phase) <= before:
            assert t.is_alive() or store.pauses(phase) > before, \
                f"no pause {phase}: {done}\n{store.d.log()[-3000:]}"
            assert time.monotonic() < deadline, f"no pause {phase}"
            time.sleep(0.005)
        time.sleep(rng.uniform(0, PAUSE_MS / 1000 * 0.8))
    store.kill()
    t.join(timeout=60)
    return "reply" not in done


def finish_upload(store, data):
    """Completes the upload of `data` the way a client resumes it; the asset's name."""
    sha = sha1(data)
    r = store.req("HEAD", f"/asset/{sha}")
    resumed = False
    if r.status == 206:
        m = re.fullmatch(r"size=(\d+), sha1=(\w+)", r.header("If-Match"))
        size = int(m.group(1))
        assert sha1(data[:size]) == m.group(2)
        r = store.req("PATCH", f"/asset/{sha}?ext=jpg", body=data[size:],
                      headers={"If-Match": r.header("If-Match")})
        assert r.status == 200, r.body
        resumed = True
    elif r.status == 404:
        r = store.req("POST", f"/asset/{sha}?ext=jpg", body=data)
        assert r.status == 200, r.body
    else:
        assert r.status == 200
    assert store.req("HEAD", f"/asset/{sha}").status == 200
    aid = query_db(store.base, "SELECT id FROM asset WHERE hash = ?", (sha,))[0][0]
    return aid, resumed


def test_killed_uploads_and_redates_leave_rows_and_files_in_step(start_daemon, mount_dir,
                                                                 base_dir, jpeg):
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    print("seed", seed)
    store = Store(start_daemon, mount_dir, base_dir)
    phases = ["after move", "after commit", "random"]
    uploads = {}  # sha -> data
    resumes = 0
    undone = 0

    # Uploads: each body a fresh JPEG with 4 MiB of other bytes behind its end.
    for n in range(12):
        data = jpeg + rng.randbytes(4 << 20)
        phase = phases[n % 3]
        cut = run_killed(store, rng, phase, lambda: store.req(
            "POST", f"/asset/{sha1(data)}?ext=jpg", body=data))
        store.start()
        if re.search(r"steps, [1-9]\d* moves undone", store.d.log()):
            undone += 1
        store.check()
        if cut:
            aid, resumed = finish_upload(store, data)
            resumes += resumed
        uploads[sha1(data)] = data
        store.check()
    assert len(query_db(base_dir, "SELECT id FROM asset")) == len(uploads)
    assert undone >= 2 and resumes >= 2, (undone, resumes)

    # Re-dates: a random asset to a random day, killed in a random phase, then tried again.
    shas = sorted(uploads)
    for n in range(9):
        sha = rng.choice(shas)
        day = (2022, rng.randint(1, 12), rng.randint(1, 28))
        target = f"/asset/{sha}/{day[0]}/{day[1]}/{day[2]}"
        run_killed(store, rng, phases[n % 3], lambda: store.req("PUT", target))
        store.start()
        store.check()
        r = store.req("PUT", target)
        assert r.status == 200, r.body
        rows = store.check()
        aid = query_db(base_dir, "SELECT id FROM asset WHERE hash = ?", (sha,))[0][0]
        assert rows[aid][:3] == day
        master = (store.home / "Photos" / "master" / str(day[0]) / f"{day[1]:02d}" /
                  f"{day[2]:02d}" / f"{day[0]}{day[1]:02d}{day[2]:02d}_{aid}.jpg")
        assert master.read_bytes() == uploads[sha]
    store.d.stop()
