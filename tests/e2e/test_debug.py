"""Debug collection in a network namespace of the test's own (a LAN device dummy0 with
192.0.2.10/24, a bridge br-x, the default route via 192.0.2.1), and the libvips report."""

import json
import subprocess
import sys
import time

import pytest

from conftest import basic_auth, http_request, messages

NS_SETUP = ("ip link set lo up && ip link add dummy0 type veth peer name peer0 && "
            "ip addr add 192.0.2.10/24 dev dummy0 && ip link set dummy0 up && "
            "ip link set peer0 up && ip link add br-x type bridge && "
            "ip addr add 198.51.100.1/24 dev br-x && ip link set br-x up && "
            "ip route add default via 192.0.2.1 && exec \"$0\" \"$@\"")

NS_REQ = r"""
import http.client, json, sys
port, method, path, headers = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
conn = http.client.HTTPConnection("127.0.0.1", int(port), timeout=20)
conn.request(method, path, body=b"" if method == "POST" else None, headers=headers)
r = conn.getresponse()
print(json.dumps({"status": r.status, "body": r.read().decode()}))
"""


def unshare_available():
    return subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode == 0


FAKE = "#!/bin/sh\necho \"$0 $*\" >> {mark}\nexit 0\n"


@pytest.mark.skipif(not unshare_available(), reason="needs network namespaces")
def test_debug_collection_and_vips_report(start_daemon, dirod_bin, base_dir, mount_dir,
                                          tmp_path):
    (mount_dir / "disk1").mkdir()
    # A fake sudo and rm first on PATH: neither may ever run.
    fake_bin = tmp_path / "bin"
    fake_bin.mkdir()
    mark = tmp_path / "ran"
    for prog in ("sudo", "rm"):
        (fake_bin / prog).write_text(FAKE.format(mark=mark))
        (fake_bin / prog).chmod(0o755)
    import os
    env = {"PATH": f"{fake_bin}:{os.environ['PATH']}"}
    wrapper = tmp_path / "in-netns.sh"
    wrapper.write_text(f"#!/bin/sh\nexec unshare -n sh -c '{NS_SETUP}' {dirod_bin} \"$@\"\n")
    wrapper.chmod(0o755)
    out_path = tmp_path / "stdout.txt"
    d = start_daemon(binary=str(wrapper), env=env, stdout=str(out_path))

    def req(method, path, headers=None):
        out = subprocess.run(["nsenter", "-t", str(d.proc.pid), "-n", sys.executable, "-c",
                              NS_REQ, str(d.port), method, path, json.dumps(headers or {})],
                             capture_output=True, text=True, timeout=30)
        assert out.returncode == 0, out.stderr
        r = json.loads(out.stdout)
        return r["status"], r["body"]

    body = json.dumps({"Name": "mia", "Password": "pw", "HomeDir": "disk1"})
    out = subprocess.run(["nsenter", "-t", str(d.proc.pid), "-n", sys.executable, "-c",
                          "import http.client,sys;c=http.client.HTTPConnection('127.0.0.1',"
                          f"{d.port});c.request('POST','/user',body=sys.argv[1]);"
                          "print(c.getresponse().status)", body],
                         capture_output=True, text=True, timeout=30)
    assert out.stdout.strip() == "200", out.stderr
    status, login = req("GET", "/login", {"Authorization": basic_auth("mia", "pw", "phone")})
    assert status == 200
    h = {"Authorization": "token=" + json.loads(login)["Token"]}
    log_dir = base_dir / "var" / "log"

    def debug_files():
        return sorted(p.name for p in log_dir.iterdir() if p.name.startswith("dirod_debug_"))

    # Without a token nothing is made.
    assert req("POST", "/debug/collect/start")[0] == 401
    assert debug_files() == []
    # 2.5s: files of dummy0 only (br-x is skipped, lo carries no LAN address).
    assert req("POST", "/debug/collect/start?duration=2.5s", h) == (200, "")
    assert debug_files() == [
        "dirod_debug_cmd.log", "dirod_debug_dummy0.pcap",
        "dirod_debug_ping_dummy0_127.0.0.1.csv", "dirod_debug_ping_dummy0_192.0.2.1.csv",
        "dirod_debug_ping_dummy0_8.8.8.8.csv"]
    info = messages(d.log(), "info")
    assert "skip docker bridge device: br-x" in info
    assert "local devices: map[dummy0:192.0.2.10]" in info
    assert "ping remote addresses: [8.8.8.8 127.0.0.1 192.0.2.1]" in info
    ping = str(log_dir / "dirod_debug_ping_dummy0_8.8.8.8.csv")
    assert f"start ping {ping}" in info and f"finish ping {ping}" not in info
    assert d.wait_for(f"finish ping {ping}", timeout=10)
    # The first start found no earlier capture file.
    assert any(m.startswith("rm pcap file ") for m in messages(d.log(), "warning"))
    # 0s ends at once; a second start drops the first's collectors.
    assert req("POST", "/debug/collect/start?duration=0s", h) == (200, "")
    assert req("POST", "/debug/collect/start?duration=1h", h) == (200, "")
    assert req("POST", "/debug/collect/stop", h) == (200, "")
    assert d.wait_for("stop collect debug files")
    pcap = str(log_dir / "dirod_debug_dummy0.pcap")
    deadline = time.monotonic() + 10
    while messages(d.log(), "info").count(f"finish collect pcap {pcap}") < 3:
        assert time.monotonic() < deadline, "the stopped collection did not end"
        time.sleep(0.05)
    # A missing duration falls back to the default with a warning.
    assert req("POST", "/debug/collect/start", h) == (200, "")
    assert any(m.startswith("received invalid duration : ") for m in messages(d.log(), "warning"))
    # The libvips report on standard output.
    assert req("POST", "/debug/report/vips", h) == (200, "")
    deadline = time.monotonic() + 5
    while "report vips object" not in out_path.read_text(errors="replace"):
        assert time.monotonic() < deadline
        time.sleep(0.05)
    assert not mark.exists()
    assert d.stop() == 0
