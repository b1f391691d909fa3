"""The HTTPS port against a fake cloud on a loopback address of this run's own: it opens only
once a mapping to it exists (or at a restart with one stored), serves the main router with the
certificate held in the cache folder for the sub domain, and refuses every other name."""

import http.client
import json
import os
import socket
import ssl
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import basic_auth, http_request

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "fakes"))
from fake_cloud import FakeCloud  # noqa: E402

_BASE = int(os.environ.get("DIROD_E2E_PORT_BASE", "20000"))
CLOUD_HOST = f"127.{(_BASE >> 8) & 255}.{_BASE & 255}.2"
SUB = "s1.cloud.example"


@pytest.fixture
def cloud():
    c = FakeCloud(CLOUD_HOST)
    yield c
    c.close()


@pytest.fixture
def test_ca(tmp_path, base_dir):
    """A test authority and, in the daemon's cache folder, a certificate entry for SUB signed
    by it (the key, then the leaf and the authority, mode 0600). Returns the authority's PEM."""
    d = tmp_path / "ca"
    d.mkdir()

    def run(*args):
        subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    run("req", "-x509", *ec, "-subj", "/CN=dirod test CA", "-keyout", "ca.key", "-out", "ca.pem",
        "-days", "2")
    run("req", *ec, "-subj", f"/CN={SUB}", "-keyout", "leaf.key", "-out", "leaf.csr")
    (d / "ext").write_text(f"subjectAltName=DNS:{SUB}\n")
    run("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-days", "2", "-extfile", "ext", "-out", "leaf.pem")
    cert_dir = Path(base_dir) / "etc" / "cert"
    cert_dir.mkdir(parents=True, exist_ok=True)
    entry = cert_dir / SUB
    entry.write_bytes((d / "leaf.key").read_bytes() + (d / "leaf.pem").read_bytes() +
                      (d / "ca.pem").read_bytes())
    entry.chmod(0o600)
    return d / "ca.pem"


def https_request(port, cafile, target, headers=None, name=SUB):
    """One GET over TLS to 127.0.0.1 with `name` as SNI, the chain and the name verified."""
    ctx = ssl.create_default_context(cafile=str(cafile))
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    with ctx.wrap_socket(raw, server_hostname=name) as s:
        assert s.selected_alpn_protocol() in (None, "http/1.1")
        lines = [f"GET {target} HTTP/1.1", f"Host: {name}", "Connection: close"]
        lines += [f"{k}: {v}" for k, v in (headers or {}).items()]
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        resp = http.client.HTTPResponse(s)
        resp.begin()
        return resp.status, resp.read()


def port_open(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return True
    except OSError:
        return False


def wait_port_open(port, timeout=5.0):
    """The listener logs "start listen at" just before it opens its port."""
    end = time.monotonic() + timeout
    while not port_open(port):
        if time.monotonic() > end:
            return False
        time.sleep(0.05)
    return True


def login(d):
    r = http_request(d.port, "POST", "/user", body=json.dumps(
        {"Name": "mia", "Password": "pw", "HomeDir": "disk1"}).encode())
    assert r.status == 200, r.body
    r = http_request(d.port, "GET", "/login", headers={"Authorization": basic_auth("mia", "pw", "phone")})
    assert r.status == 200, r.body
    return {"Authorization": "token=" + json.loads(r.body)["Token"]}


def test_https_serves_the_router_for_the_sub_domain_only(start_daemon, mount_dir, cloud, test_ca):
    (mount_dir / "disk1").mkdir(exist_ok=True)
    d = start_daemon("--rizudevuz", CLOUD_HOST, "--timings", "cloud-refresh=1h")
    auth = login(d)
    assert not port_open(d.port_https)
    r = http_request(d.port, "POST", "/cloud/portmap/443", headers=auth)
    assert r.status == 200, r.body
    assert json.loads(r.body) == {"SubDomain": SUB}
    assert d.wait_for(f"start listen at {SUB} with lets encrypt URL: ", timeout=5)
    assert wait_port_open(d.port_https)

    # The same router: a login over HTTPS gives a token that works on both ports.
    status, body = https_request(d.port_https, test_ca, "/login",
                                 {"Authorization": basic_auth("mia", "pw", "tablet")})
    assert status == 200, body
    token = {"Authorization": "token=" + json.loads(body)["Token"]}
    plain = http_request(d.port, "GET", "/user", headers=token)
    assert https_request(d.port_https, test_ca, "/user", token) == (plain.status, plain.body)

    # Another name, or none (an IP address as the server name), fails its handshake only.
    for other in ("other.example", "127.0.0.1"):
        with pytest.raises(ssl.SSLError):
            https_request(d.port_https, test_ca, "/user", token, name=other)
    assert "receive other.example request, but only s1.cloud.example host is allowed" in d.log()
    assert https_request(d.port_https, test_ca, "/user", token)[0] == plain.status

    # A second start while one serves fails on the port; the first goes on.
    assert http_request(d.port, "POST", "/cloud/portmap/443", headers=auth).status == 200
    assert https_request(d.port_https, test_ca, "/user", token)[0] == plain.status


def test_https_starts_again_at_restart_with_the_stored_mapping(start_daemon, mount_dir, cloud,
                                                               test_ca):
    (mount_dir / "disk1").mkdir(exist_ok=True)
    d = start_daemon("--rizudevuz", CLOUD_HOST, "--timings", "cloud-refresh=1h")
    auth = login(d)
    assert http_request(d.port, "POST", "/cloud/portmap/443", headers=auth).status == 200
    port = d.port_https
    assert d.wait_for(f"start listen at {SUB}", timeout=5)
    d.stop()
    d = start_daemon("--rizudevuz", CLOUD_HOST, "--timings", "cloud-refresh=1h",
                     "--port-https", port)
    assert d.wait_for(f"start listen at {SUB}", timeout=5)
    assert wait_port_open(port)
    status, body = https_request(port, test_ca, "/login",
                                 {"Authorization": basic_auth("mia", "pw", "tablet")})
    assert status == 200, body
    assert "Token" in json.loads(body)
