"""The HTTPS port's certificates from a real ACME server: pebble on loopback, validating the
sub domain through TLS-ALPN-01 on the daemon's HTTPS port (pebble's tlsPort), the name resolved
by a fake DNS of the test's own (pebble's -dnsserver). pebble's API has a certificate of a test
authority made here, which the daemon trusts through the hidden --acme-ca; the certificates it
issues chain to a root it makes at each start (its management interface gives it out)."""

import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import pytest

from conftest import basic_auth, free_port, http_request
from test_https import https_request, login, port_open

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "fakes"))
from fake_cloud import FakeCloud  # noqa: E402
from fake_dns import FakeDNS  # noqa: E402

pytestmark = pytest.mark.skipif(shutil.which("pebble") is None, reason="pebble is not installed")

_BASE = int(os.environ.get("DIROD_E2E_PORT_BASE", "20000"))
CLOUD_HOST = f"127.{(_BASE >> 8) & 255}.{_BASE & 255}.3"
SUB = "s1.cloud.example"
OBTAINED = f"acme: certificate for {SUB} obtained"
FAILED = f"acme: certificate for {SUB}: "


def openssl(cwd, *args):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


EC = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]


def make_ca(d, name):
    openssl(d, "req", "-x509", *EC, "-subj", f"/CN={name}", "-keyout", "ca.key", "-out", "ca.pem",
            "-days", "2")
    return d / "ca.pem"


def sign_leaf(d, cn, san, days):
    openssl(d, "req", *EC, "-subj", f"/CN={cn}", "-keyout", "leaf.key", "-out", "leaf.csr")
    (d / "ext").write_text(f"subjectAltName={san}\n")
    openssl(d, "x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", str(days), "-extfile", "ext", "-out", "leaf.pem")
    return d / "leaf.key", d / "leaf.pem"


class Pebble:
    """pebble on 127.0.0.1: its directory address is known at once, the server starts with
    start(tls_port) (the daemon's HTTPS port is known only once the daemon runs)."""

    def __init__(self, tmp, dns_port):
        self.dir = tmp / "pebble"
        self.dir.mkdir()
        self.api_ca = make_ca(self.dir, "pebble api test CA")
        self.api_key, self.api_cert = sign_leaf(self.dir, "localhost",
                                                "IP:127.0.0.1,DNS:localhost", 2)
        self.port, self.mgmt_port, self.http_port = free_port(), free_port(), free_port()
        self.dns_port = dns_port
        self.directory = f"https://127.0.0.1:{self.port}/dir"
        self.proc = None
        self.log_path = self.dir / "pebble.log"

    def start(self, tls_port, nonce_reject=5):
        config = {"pebble": {
            "listenAddress": f"127.0.0.1:{self.port}",
            "managementListenAddress": f"127.0.0.1:{self.mgmt_port}",
            "certificate": str(self.api_cert), "privateKey": str(self.api_key),
            "httpPort": self.http_port, "tlsPort": tls_port,
            "ocspResponderURL": "", "externalAccountBindingRequired": False}}
        (self.dir / "config.json").write_text(json.dumps(config))
        env = dict(os.environ, PEBBLE_VA_NOSLEEP="1", PEBBLE_AUTHZREUSE="0",
                   PEBBLE_WFE_NONCEREJECT=str(nonce_reject))
        with open(self.log_path, "w") as log:
            self.proc = subprocess.Popen(
                ["pebble", "-config", str(self.dir / "config.json"),
                 "-dnsserver", f"127.0.0.1:{self.dns_port}"],
                cwd=self.dir, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                socket.create_connection(("127.0.0.1", self.mgmt_port), timeout=1).close()
                return
            except OSError:
                assert self.proc.poll() is None, self.log_path.read_text()
                time.sleep(0.1)
        pytest.fail("pebble did not start:\n" + self.log_path.read_text())

    def root(self):
        """pebble's issuing root (PEM file), as its management interface gives it."""
        ctx = ssl.create_default_context(cafile=str(self.api_ca))
        with urllib.request.urlopen(f"https://127.0.0.1:{self.mgmt_port}/roots/0",
                                    context=ctx, timeout=10) as r:
            pem = r.read()
        path = self.dir / "root.pem"
        path.write_bytes(pem)
        return path

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)


@pytest.fixture
def acme(tmp_path):
    dns_port = free_port()
    dns = FakeDNS("127.0.0.1", dns_port)
    pebble = Pebble(tmp_path, dns_port)
    cloud = FakeCloud(CLOUD_HOST)
    yield dns, pebble
    pebble.stop()
    dns.close()
    cloud.close()


def daemon_args(pebble, *more):
    return ("--rizudevuz", CLOUD_HOST, "--timings", "cloud-refresh=1h;acme-retry=1s",
            "--acme-directory", pebble.directory, "--acme-ca", pebble.api_ca, *more)


def peer_names(port, cafile, name=SUB):
    """The DNS names of the certificate served for `name`, verified against `cafile`."""
    ctx = ssl.create_default_context(cafile=str(cafile))
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        with ctx.wrap_socket(raw, server_hostname=name) as s:
            return [v for k, v in s.getpeercert()["subjectAltName"] if k == "DNS"]


def wait_open(port):
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        if port_open(port):
            return
        time.sleep(0.05)
    pytest.fail(f"port {port} did not open")


def start_https(start_daemon, mount_dir, pebble, nonce_reject=5):
    (mount_dir / "disk1").mkdir(exist_ok=True)
    d = start_daemon(*daemon_args(pebble))
    pebble.start(d.port_https, nonce_reject)
    auth = login(d)
    r = http_request(d.port, "POST", "/cloud/portmap/443", headers=auth)
    assert r.status == 200, r.body
    assert d.wait_for(f"start listen at {SUB} with lets encrypt URL: {pebble.directory}",
                      timeout=5)
    wait_open(d.port_https)
    return d


def test_first_certificate_is_obtained_served_and_kept_for_a_restart(start_daemon, mount_dir,
                                                                     base_dir, acme):
    dns, pebble = acme
    # A quarter of the nonces refused: each refused request goes again with a fresh one.
    d = start_https(start_daemon, mount_dir, pebble, nonce_reject=25)
    assert d.wait_for(OBTAINED, timeout=60), d.log() + pebble.log_path.read_text()
    assert FAILED not in d.log()
    root = pebble.root()
    assert peer_names(d.port_https, root) == [SUB]
    status, body = https_request(d.port_https, root, "/login",
                                 {"Authorization": basic_auth("mia", "pw", "tablet")})
    assert status == 200, body
    assert dns.asked(SUB) >= 1
    # The key, then pebble's chain, owner only; the account key beside it; no key in the log.
    cert_dir = Path(base_dir) / "etc" / "cert"
    entry = (cert_dir / SUB).read_text()
    assert entry.startswith("-----BEGIN EC PRIVATE KEY-----")
    assert entry.count("-----BEGIN CERTIFICATE-----") >= 2
    for name in (SUB, "acme_account+key"):
        assert (cert_dir / name).stat().st_mode & 0o777 == 0o600, name
    assert "PRIVATE KEY" not in d.log()
    # Another name still fails its handshake only.
    with pytest.raises(ssl.SSLError):
        peer_names(d.port_https, root, name="other.example")
    assert peer_names(d.port_https, root) == [SUB]

    # At a restart, with pebble gone, the cached certificate is served and nothing is asked.
    port = d.port_https
    d.stop()
    pebble.stop()
    d = start_daemon(*daemon_args(pebble, "--port-https", port))
    assert d.wait_for(f"start listen at {SUB}", timeout=5)
    wait_open(port)
    assert peer_names(port, root) == [SUB]
    time.sleep(1)
    assert "acme: certificate for" not in d.log()


def test_a_failing_challenge_leaves_no_certificate_and_is_tried_again(start_daemon, mount_dir,
                                                                     base_dir, acme):
    dns, pebble = acme
    dns.set_mode("refuse")
    d = start_https(start_daemon, mount_dir, pebble)
    assert d.wait_for(FAILED, timeout=60), d.log()
    assert "next try in 1s" in d.log()
    assert not (Path(base_dir) / "etc" / "cert" / SUB).exists()
    with pytest.raises(ssl.SSLError):
        peer_names(d.port_https, pebble.api_ca)
    # Tried again after the wait, which doubles.
    assert d.wait_for("next try in 2s", timeout=30), d.log()
    assert OBTAINED not in d.log()
    dns.set_mode("answer")
    assert d.wait_for(OBTAINED, timeout=60), d.log()
    assert peer_names(d.port_https, pebble.root()) == [SUB]


def test_renewal_within_30_days_serves_the_old_certificate_meanwhile(start_daemon, mount_dir,
                                                                     base_dir, tmp_path, acme):
    dns, pebble = acme
    # A certificate of a test authority that ends in 10 days: due for renewal.
    old = tmp_path / "old"
    old.mkdir()
    old_ca = make_ca(old, "dirod test CA")
    key, leaf = sign_leaf(old, SUB, f"DNS:{SUB}", 10)
    cert_dir = Path(base_dir) / "etc" / "cert"
    cert_dir.mkdir(parents=True, exist_ok=True)
    stale = key.read_bytes() + leaf.read_bytes() + old_ca.read_bytes()
    (cert_dir / SUB).write_bytes(stale)
    (cert_dir / SUB).chmod(0o600)
    # pebble's look at the name waits: the order stays in progress.
    dns.set_mode("hold")
    d = start_https(start_daemon, mount_dir, pebble)
    deadline = time.monotonic() + 30
    while dns.asked(SUB) == 0 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert dns.asked(SUB) > 0, d.log() + pebble.log_path.read_text()
    # Meanwhile handshakes get the old certificate at once.
    for _ in range(3):
        t0 = time.monotonic()
        assert peer_names(d.port_https, old_ca) == [SUB]
        assert time.monotonic() - t0 < 1
    assert OBTAINED not in d.log()
    dns.set_mode("answer")
    assert d.wait_for(OBTAINED, timeout=60), d.log() + pebble.log_path.read_text()
    assert peer_names(d.port_https, pebble.root()) == [SUB]
    assert (cert_dir / SUB).read_bytes() != stale
    with pytest.raises(ssl.SSLError):
        peer_names(d.port_https, old_ca)


def test_a_shutdown_during_an_order_ends_it_at_once(start_daemon, mount_dir, acme):
    dns, pebble = acme
    dns.set_mode("hold")
    d = start_https(start_daemon, mount_dir, pebble)
    deadline = time.monotonic() + 30
    while dns.asked(SUB) == 0 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert dns.asked(SUB) > 0, d.log()
    t0 = time.monotonic()
    d.stop()
    assert time.monotonic() - t0 < 5
    assert "did not stop in time" not in d.log()
