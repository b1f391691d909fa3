"""System status and information, the two system settings, the time zone, the network switch
through the device's script, factory reset and power off, as a client sees them."""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import admin_token, basic_auth, http_request, messages, query_db, wait_until

INVALID_TOKEN = b'{"id": "4", "text": "Invalid Token"}\n'
INVALID_ADMIN = b'{"id": "29", "text": "Invalid admin token"}\n'
NOT_IMPLEMENTED = b'{"id": "16", "text": "Not implemented"}\n'


def err(id_, text):
    return json.dumps({"id": str(id_), "text": text}, separators=(", ", ": ")).encode() + b"\n"


def auth(token):
    return {"Authorization": f"token={token}"}


def post_user(port, body, token=None):
    return http_request(port, "POST", "/user", headers=auth(token) if token else {},
                        body=json.dumps(body).encode())


def login(port, name, password="pw"):
    r = http_request(port, "GET", "/login",
                     headers={"Authorization": basic_auth(name, password, "phone")})
    assert r.status == 200, r.body
    return json.loads(r.body)["Token"]


@pytest.fixture
def daemon(start_daemon, mount_dir):
    (mount_dir / "disk1").mkdir()
    return start_daemon()


# --- status and information ---------------------------------------------------------------------

FIXED = ('{{"OS":"linux","Arch":"amd64","APIVersion":"1.1","DirodVersion":"{ver}",'
         '"UUID":"{uuid}","AllowRegistration":false,"SystemStatus":{status},'
         '"OSStatus":{{"Uptime":"","CPU":{{"Count":0}},"Memory":{{"TotalInMB":0,"UsedInMB":0,'
         '"FreeInMB":0,"CachedInMB":0}},"Disk":{{"Status":"","ErrorCode":0,"FreeSizeInMB":0}},'
         '"Network":{{"Status":"","PublicAddrs":null,"ListenIPs":null}},'
         '"TimeZone":{{"Name":"","Offset":0}}}},"UserStatus":{{}},"LastBackup":null,'
         '"WebpPreview":true,"PublicAddr":[],"ListenIPs":[],"OSDiskFreeSize":0,'
         '"NetworkStatus":"","DiskStatus":"","TimezoneName":"","TimezoneOffset":0,'
         '"UserDisks":[]}}\n')


def test_status_counts_real_users_and_system_shows_detail_to_token_holders(daemon, base_dir):
    d = daemon
    for path in ("/status", "/system/status"):
        r = http_request(d.port, "GET", path)
        assert (r.status, r.body) == (200, b"0")
    assert post_user(d.port, {"Name": "bot1", "Password": "b", "BotUser": True}).status == 200
    assert http_request(d.port, "GET", "/status").body == b"0"
    r = http_request(d.port, "GET", "/system")
    info = json.loads(r.body)
    uuid = query_db(base_dir, "SELECT value FROM conf WHERE key = 'uuid'")[0][0]
    assert info["UUID"] == uuid
    # Without a token from loopback (outside every LAN /16): the fixed part, byte for byte.
    assert r.body.decode() == FIXED.format(ver=info["DirodVersion"], uuid=uuid, status=0)

    assert post_user(d.port, {"Name": "mia", "Password": "pw", "HomeDir": "disk1"}).status == 200
    for path in ("/status", "/system/status"):
        assert http_request(d.port, "GET", path).body == b"1"
    token = login(d.port, "mia")
    info = json.loads(http_request(d.port, "GET", "/system", headers=auth(token)).body)
    assert info["SystemStatus"] == 1
    os_ = info["OSStatus"]
    assert re.fullmatch(r"(\d+d)?(\d+h)?(\d+m)?[\d.]+s", os_["Uptime"]), os_["Uptime"]
    assert os_["Memory"]["TotalInMB"] > 0 and os_["Memory"]["FreeInMB"] > 0
    assert os_["Disk"]["FreeSizeInMB"] > 0 and info["OSDiskFreeSize"] == os_["Disk"]["FreeSizeInMB"]
    assert os_["Network"]["Status"] == "ok" and info["NetworkStatus"] == "ok"
    assert os_["TimeZone"] == {"Name": "IST", "Offset": 5}
    assert (info["TimezoneName"], info["TimezoneOffset"]) == ("IST", 5)
    assert info["LastBackup"] == {}
    # The bot user has no disk; mia's home disk without a backup disk.
    assert list(info["UserStatus"]) == ["mia"]
    mia = info["UserStatus"]["mia"]
    assert list(mia) == ["AssetSummary", "HomeDisk"]
    assert mia["HomeDisk"]["Status"] == "" and mia["HomeDisk"]["FreeSizeInMB"] > 0
    assert [u["Username"] for u in info["UserDisks"]] == ["mia"]
    assert info["UserDisks"][0]["Error"] == "" and info["UserDisks"][0]["FreeSize"] > 0
    # The admin token gets the detail too.
    info = json.loads(http_request(d.port, "GET", "/system",
                                   headers=auth(admin_token(base_dir))).body)
    assert info["OSStatus"]["Network"]["Status"] == "ok"
    # The start-up line holds the record with detail.
    assert any(m.startswith('system info: {"OS":"linux"') for m in messages(d.log(), "info"))


def unshare_available():
    return subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode == 0


NS_SETUP = ("ip link set lo up && ip link add dummy0 type veth peer name peer0 && "
            "ip addr add 192.0.2.1/24 dev dummy0 && ip addr add 192.0.2.2/24 dev peer0 && "
            "ip link set dummy0 up && ip link set peer0 up && exec \"$0\" \"$@\"")

NS_GET = r"""
import http.client, json, socket, sys
src, dst, port, path = sys.argv[1:5]
s = socket.create_connection((dst, int(port)), timeout=20, source_address=(src, 0))
conn = http.client.HTTPConnection(dst, int(port), timeout=20)
conn.sock = s
conn.request(sys.argv[5] if len(sys.argv) > 5 else "GET", path)
r = conn.getresponse()
print(json.dumps({"status": r.status, "body": r.read().decode()}))
"""


def ns_request(d, src, dst, path, method="GET"):
    out = subprocess.run(["nsenter", "-t", str(d.proc.pid), "-n", sys.executable, "-c", NS_GET,
                          src, dst, str(d.port), path, method],
                         capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    r = json.loads(out.stdout)
    return r["status"], r["body"]


@pytest.mark.skipif(not unshare_available(), reason="needs network namespaces")
def test_system_detail_for_a_caller_on_the_lan(start_daemon, dirod_bin, tmp_path):
    wrapper = tmp_path / "in-netns.sh"
    wrapper.write_text(f"#!/bin/sh\nexec unshare -n sh -c '{NS_SETUP}' {dirod_bin} \"$@\"\n")
    wrapper.chmod(0o755)
    d = start_daemon(binary=str(wrapper))
    status, body = ns_request(d, "192.0.2.2", "192.0.2.1", "/system")
    assert status == 200
    info = json.loads(body)
    assert info["NetworkStatus"] == "ok"
    assert "192.0.2.1" in info["ListenIPs"]
    assert info["LastBackup"] == {}
    # From loopback inside the same namespace: no detail.
    status, body = ns_request(d, "127.0.0.1", "127.0.0.1", "/system")
    assert json.loads(body)["LastBackup"] is None


# --- settings --------------------------------------------------------------------------------------

def test_system_conf_and_iphelper(daemon, base_dir):
    d = daemon
    assert post_user(d.port, {"Name": "mia", "Password": "pw", "HomeDir": "disk1"}).status == 200
    h = auth(login(d.port, "mia"))

    def conf_rows(key):
        return query_db(base_dir, "SELECT value FROM conf WHERE key = ?", (key,))

    r = http_request(d.port, "GET", "/system/conf", headers=h)
    assert (r.status, r.body) == (200, b'{"cloud_ip_helper":"0","webdav_layout":"0"}\n')
    assert http_request(d.port, "GET", "/system/conf").body == INVALID_TOKEN
    cases = [
        ("webdav_layout", "3", 500, err(0, "invalid webdav layout: 3")),
        ("webdav_layout", "-1", 500, err(0, "invalid webdav layout: -1")),
        ("webdav_layout", "x", 500,
         err(0, 'invalid webdav layout: x: strconv.Atoi: parsing "x": invalid syntax')),
        ("cloud_ip_helper", "1", 400, NOT_IMPLEMENTED),
        ("webdav_layout", "0", 200, b""),  # the current value: nothing written
    ]
    for key, value, status, body in cases:
        r = http_request(d.port, "POST", f"/system/conf/{key}/{value}", headers=h)
        assert (r.status, r.body) == (status, body), (key, value)
    assert conf_rows("webdav_layout") == [] and conf_rows("cloud_ip_helper") == []
    # "01" is stored as sent and means 1; the admin token may set it too.
    r = http_request(d.port, "POST", "/system/conf/webdav_layout/01", headers=h)
    assert (r.status, r.body) == (200, b"")
    assert conf_rows("webdav_layout") == [("01",)]
    r = http_request(d.port, "POST", "/system/conf/webdav_layout/1",
                     headers=auth(admin_token(base_dir)))
    assert r.status == 200 and conf_rows("webdav_layout") == [("01",)]
    r = http_request(d.port, "POST", "/system/conf/webdav_layout/2",
                     headers=auth(admin_token(base_dir)))
    assert r.status == 200 and conf_rows("webdav_layout") == [("2",)]
    # The address-registration switch.
    assert http_request(d.port, "POST", "/system/iphelper", headers=h).status == 200
    assert conf_rows("cloud_ip_helper") == [("1",)]
    r = http_request(d.port, "GET", "/system/conf", headers=h)
    assert r.body == b'{"cloud_ip_helper":"1","webdav_layout":"2"}\n'
    assert http_request(d.port, "DELETE", "/system/iphelper", headers=h).status == 200
    assert conf_rows("cloud_ip_helper") == [("0",)]


def test_timezone_list_and_request(daemon):
    d = daemon
    assert post_user(d.port, {"Name": "mia", "Password": "pw", "HomeDir": "disk1"}).status == 200
    h = auth(login(d.port, "mia"))
    r = http_request(d.port, "GET", "/system/timezone", headers=h)
    assert r.status == 200
    names = json.loads(r.body)
    assert "Asia/Tokyo" in names and "Asia/Kolkata" in names and "UTC" in names
    cases = [
        ({"Timezone": "Asia/Kolkata"}, 200, b""),  # the daemon's own zone
        ({"timezone": "Asia/Kolkata"}, 200, b""),  # the key in any case
        ({"Timezone": "Asia/Tokyo"}, 400, NOT_IMPLEMENTED),  # 3h30m away: another hour
        ({"Timezone": "Mars/Base"}, 500, err(0, "timezone: Mars/Base: Not implemented")),
    ]
    for body, status, reply in cases:
        r = http_request(d.port, "POST", "/system/timezone", headers=h,
                         body=json.dumps(body).encode())
        assert (r.status, r.body) == (status, reply), body
    assert "current timezone is same as required timezone: Asia/Kolkata" in messages(d.log())


# --- the network switch ----------------------------------------------------------------------------

FAKE_SCRIPT = """#!/bin/sh
printf '%s\\n' "$(python3 -c 'import json,sys; print(json.dumps(sys.argv[1:]))' "$@")" >> {rec}
if [ -e {fail} ]; then echo "failing with $*"; exit 3; fi
echo "switched"
"""


def test_network_switch_runs_the_script_and_never_shows_the_password(
        start_daemon, mount_dir, base_dir, tmp_path):
    (mount_dir / "disk1").mkdir()
    rec, fail = tmp_path / "argv.log", tmp_path / "fail"
    script = tmp_path / "wifi_switch.sh"
    script.write_text(FAKE_SCRIPT.format(rec=rec, fail=fail))
    script.chmod(0o755)
    d = start_daemon("--network-script", str(script))

    def runs():
        return [json.loads(l) for l in rec.read_text().splitlines()] if rec.exists() else []

    secret = "pa55=wörd"
    # While no ordinary user exists, no token is needed.
    for path, argv in [("/nw/", ["eth"]), ("/system/nw/", ["eth"]), ("/wifi", ["ap"]),
                       ("/system/wifi", ["ap"]),
                       ("/wifi/x/My%20Net/pa55%3Dw%C3%B6rd", ["client", "My Net", secret]),
                       ("/system/wifi/x/Home/pa55%3Dw%C3%B6rd", ["client", "Home", secret])]:
        n = len(runs())
        r = http_request(d.port, "POST", path)
        assert (r.status, r.body) == (200, b""), path
        assert wait_until(lambda: len(runs()) == n + 1), path
        assert runs()[-1] == argv
    # A failing script echoing its arguments: the failure reaches the log masked.
    fail.write_text("")
    r = http_request(d.port, "POST", "/wifi/x/Home/pa55%3Dw%C3%B6rd")
    assert r.status == 200
    assert wait_until(lambda: any("failing with client Home ***" in m
                                  for m in messages(d.log(), "warning")))
    fail.unlink()
    # Once an ordinary user exists, a request without a token runs nothing.
    assert post_user(d.port, {"Name": "mia", "Password": "pw", "HomeDir": "disk1"}).status == 200
    n = len(runs())
    for path in ("/nw/", "/wifi", "/wifi/x/Home/pa55%3Dw%C3%B6rd"):
        assert http_request(d.port, "POST", path).status == 200
    assert wait_until(lambda: messages(d.log(), "warning").count("Invalid Token") >= 3)
    time.sleep(0.3)
    assert len(runs()) == n
    # With a token it runs.
    r = http_request(d.port, "POST", "/wifi/x/Home/pa55%3Dw%C3%B6rd",
                     headers=auth(login(d.port, "mia")))
    assert r.status == 200
    assert wait_until(lambda: len(runs()) == n + 1)
    # The password is in no log: the main log, the access log, standard error.
    log_dir = base_dir / "var" / "log"
    time.sleep(0.3)
    for text in [d.log()] + [p.read_text(errors="replace") for p in log_dir.glob("dirod*.log")]:
        assert "pa55" not in text and secret not in text
        assert "w%C3%B6rd" not in text


# --- factory reset and power off ---------------------------------------------------------------

def make_jpeg(folder, tag):
    path = Path(folder) / f"{tag}.jpg"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=64x48",
                    "-frames:v", "1", str(path)], check=True, capture_output=True)
    subprocess.run(["exiftool", "-q", "-overwrite_original",
                    "-DateTimeOriginal=2021:03:04 05:06:07", str(path)],
                   check=True, capture_output=True)
    return path.read_bytes() + tag.encode()


def upload(port, token, data):
    import hashlib
    sha = hashlib.sha1(data).hexdigest()
    r = http_request(port, "POST", f"/asset/{sha}?ext=jpg", headers=auth(token), body=data)
    assert r.status == 200, r.body
    return json.loads(r.body)["Name"]


RESET_TABLES = ["user", "groups", "member", "asset", "share", "token", "device", "assets_hide",
                "album", "asset_album", "metadata", "metadata_scene", "metadata_face",
                "metadata_recface", "metadata_text", "metadata_human", "metadata_similarity",
                "metadata_tag", "metadata_encrypt"]


def test_factory_reset(start_daemon, mount_dir, base_dir, tmp_path):
    (mount_dir / "disk1").mkdir()
    d = start_daemon("--timings", "reset-exit=300ms")
    assert post_user(d.port, {"Name": "mia", "Password": "pw", "HomeDir": "disk1"}).status == 200
    token = login(d.port, "mia")
    name = upload(d.port, token, make_jpeg(tmp_path, "a"))
    old_id = int(name.split(".")[0])
    master = next((mount_dir / "disk1" / "mia" / "Photos" / "master").rglob(f"*_{name}"))
    log_dir = base_dir / "var" / "log"
    (log_dir / "keep.txt").write_text("mine")
    (log_dir / "dirod_debug_x.pcap").write_text("")
    (log_dir / "import_media_x.log").write_text("")
    (log_dir / "dirod_folder.log.d").mkdir()
    # A second ordinary user's token is refused: nothing changes.
    assert post_user(d.port, {"Name": "bob", "Password": "pw", "HomeDir": "disk1"},
                     token).status == 200
    r = http_request(d.port, "POST", "/system/factoryreset", headers=auth(token))
    assert (r.status, r.body) == (401, INVALID_ADMIN)
    r = http_request(d.port, "POST", "/system/factoryreset")
    assert (r.status, r.body) == (401, INVALID_TOKEN)
    assert query_db(base_dir, "SELECT COUNT(*) FROM user") == [(2,)]
    # The admin token resets; the daemon ends with status 0.
    r = http_request(d.port, "POST", "/system/factoryreset", headers=auth(admin_token(base_dir)))
    assert (r.status, r.body) == (200, b"")
    assert d.wait_exit(timeout=20) == 0
    for table in RESET_TABLES:
        assert query_db(base_dir, f"SELECT COUNT(*) FROM {table}") == [(0,)], table
    assert query_db(base_dir, "SELECT name FROM sqlite_sequence") == [("asset",)]
    assert query_db(base_dir, "SELECT COUNT(*) FROM conf WHERE key = 'uuid'") == [(1,)]
    left = sorted(p.name for p in log_dir.iterdir())
    assert "keep.txt" in left and "dirod_folder.log.d" in left
    assert not any(n.startswith("dirod_debug_") or n.startswith("import") for n in left)
    assert "dirod.log" not in left or (log_dir / "dirod.log").stat().st_size == 0
    assert master.exists()
    # A new start: the same user again, and a new upload takes a fresh id.
    d2 = start_daemon()
    assert post_user(d2.port, {"Name": "mia", "Password": "pw", "HomeDir": "disk1"}).status == 200
    name2 = upload(d2.port, login(d2.port, "mia"), make_jpeg(tmp_path, "b"))
    assert int(name2.split(".")[0]) > old_id
    assert master.exists()
    assert d2.stop() == 0


def test_factory_reset_by_the_only_user(daemon, base_dir):
    d = daemon
    assert post_user(d.port, {"Name": "bot1", "Password": "b", "BotUser": True}).status == 200
    assert post_user(d.port, {"Name": "mia", "Password": "pw", "HomeDir": "disk1"}).status == 200
    bot = login(d.port, "bot1", "b")
    r = http_request(d.port, "POST", "/system/factoryreset", headers=auth(bot))
    assert (r.status, r.body) == (401, INVALID_ADMIN)
    r = http_request(d.port, "POST", "/system/factoryreset", headers=auth(login(d.port, "mia")))
    assert (r.status, r.body) == (200, b"")
    assert d.wait_exit(timeout=20) == 0
    assert query_db(base_dir, "SELECT COUNT(*) FROM user") == [(0,)]


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def test_poweroff_closes_the_port_and_waits_for_a_signal(daemon, base_dir):
    d = daemon
    assert post_user(d.port, {"Name": "mia", "Password": "pw", "HomeDir": "disk1"}).status == 200
    token = login(d.port, "mia")
    r = http_request(d.port, "POST", "/system/poweroff?reboot=", headers=auth(token))
    assert (r.status, r.body) == (200, b"")
    assert wait_until(lambda: not port_open(d.port), timeout=10)
    assert "User signal poweroff" in messages(d.log())
    time.sleep(0.5)
    assert d.proc.poll() is None
    assert d.stop() == 0


def test_upgrade_is_open_and_does_nothing(daemon):
    r = http_request(daemon.port, "POST", "/system/upgrade")
    assert (r.status, r.body) == (200, b"")


def test_poweroff_refused_while_previews_are_pending(start_daemon, mount_dir, tmp_path):
    """A slow ffmpeg holds the preview worker on the first video, so the others wait."""
    (mount_dir / "disk1").mkdir()
    tools = tmp_path / "tools"
    tools.mkdir()
    (tools / "ffmpeg").write_text('#!/bin/sh\nsleep 3\nexec ffmpeg "$@"\n')
    (tools / "ffmpeg").chmod(0o755)
    for tool in ("ffprobe", "exiftool"):
        (tools / tool).symlink_to(subprocess.run(["which", tool], capture_output=True,
                                                 text=True).stdout.strip())
    d = start_daemon("--exe-dir", str(tools))
    assert post_user(d.port, {"Name": "mia", "Password": "pw", "HomeDir": "disk1"}).status == 200
    token = login(d.port, "mia")
    video = tmp_path / "v.mp4"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=64x48:d=1",
                    "-pix_fmt", "yuv420p", "-metadata", "creation_time=2021-03-04T05:06:07Z",
                    str(video)], check=True, capture_output=True)
    import hashlib
    for i in range(2):
        data = video.read_bytes() + bytes([i])
        sha = hashlib.sha1(data).hexdigest()
        r = http_request(d.port, "POST", f"/asset/{sha}?ext=mp4", headers=auth(token), body=data)
        assert r.status == 200, r.body
    r = http_request(d.port, "POST", "/system/poweroff", headers=auth(token))
    assert (r.status, r.body) == (503, err(26, "Service is in maintenance mode"))
    assert "User signal poweroff" not in messages(d.log())
