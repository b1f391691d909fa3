"""Network namespaces for the end-to-end tests that send multicast: two namespaces of the test's
own joined by one veth pair (never linked to a host interface), and an avahi-daemon with a D-Bus
daemon of its own in one of them.

Each avahi-daemon runs in its own network and mount namespace (a private tmpfs over
/run/avahi-daemon, whose pid file and socket network namespaces do not separate) and talks to
its own dbus-daemon (DBUS_SYSTEM_BUS_ADDRESS). Nothing here runs in the root namespace but the
`ip` commands that make and remove the namespaces. `available()` says why the tests must skip."""

import os
import shutil
import subprocess
import tempfile
import time

import pytest
from pathlib import Path

_counter = [0]


def available():
    """None when namespaces, ip and avahi can be used here, else the reason to skip."""
    if os.geteuid() != 0:
        return "needs root for ip netns"
    for tool in ("ip", "avahi-daemon", "avahi-browse", "avahi-publish", "dbus-daemon"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    r = subprocess.run(["ip", "netns", "add", "dirod-probe-ns"], capture_output=True)
    if r.returncode != 0:
        return "ip netns add fails: " + r.stderr.decode().strip()
    subprocess.run(["ip", "netns", "del", "dirod-probe-ns"], capture_output=True)
    return None


def sh(*args, check=True):
    return subprocess.run(list(args), check=check, capture_output=True, text=True)


class Pair:
    """Namespaces `a` (192.168.77.1/24 on va) and `b` (192.168.77.2/24 on vb)."""

    def __init__(self, tmp):
        _counter[0] += 1
        tag = f"{os.getpid()}-{_counter[0]}"
        self.a, self.b = f"dirod-a-{tag}", f"dirod-b-{tag}"
        self.tmp = Path(tmp)
        self.procs = []
        self.dirs = []
        sh("ip", "netns", "add", self.a)
        sh("ip", "netns", "add", self.b)
        sh("ip", "netns", "exec", self.a, "ip", "link", "add", "va", "type", "veth",
           "peer", "name", "vb", "netns", self.b)
        for ns, dev, addr in ((self.a, "va", "192.168.77.1/24"), (self.b, "vb", "192.168.77.2/24")):
            sh("ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up")
            sh("ip", "netns", "exec", ns, "ip", "addr", "add", addr, "dev", dev)
            sh("ip", "netns", "exec", ns, "ip", "link", "set", dev, "up")

    def run(self, ns, *args, **kw):
        return subprocess.run(["ip", "netns", "exec", ns, *args], capture_output=True, text=True, **kw)

    def popen(self, ns, *args, **kw):
        p = subprocess.Popen(["ip", "netns", "exec", ns, *args], **kw)
        self.procs.append(p)
        return p

    def avahi(self, ns, host_name, iface):
        """Starts dbus-daemon and avahi-daemon in `ns`; the bus address for the avahi tools."""
        # avahi-daemon drops root before it connects: the bus must be reachable for its user.
        d = Path(tempfile.mkdtemp(prefix="dirod-avahi-"))
        d.chmod(0o755)
        self.dirs.append(d)
        bus = f"unix:path={d}/bus"
        (d / "avahi.conf").write_text(
            f"[server]\nhost-name={host_name}\nuse-ipv4=yes\nuse-ipv6=no\n"
            f"allow-interfaces={iface}\nenable-dbus=yes\nratelimit-burst=1000\n"
            "[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\n"
            "publish-workstation=no\npublish-aaaa-on-ipv4=no\n")
        self.popen(ns, "dbus-daemon", "--system", "--address=" + bus, "--nopidfile", "--nofork",
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 5
        while not (d / "bus").exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus)
        self.popen(ns, "unshare", "-m", "sh", "-c",
                   "mount -t tmpfs tmpfs /run/avahi-daemon && exec avahi-daemon --no-chroot "
                   f"--no-rlimits --file={d}/avahi.conf",
                   env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Ready when the tools reach it.
        while time.monotonic() < deadline + 10:
            r = self.run(ns, "avahi-browse", "-apt", env=env, timeout=10)
            if r.returncode == 0:
                break
            time.sleep(0.2)
        return env

    def router(self, upnp=True, natpmp=True):
        """Makes `b` the router of `a`: its WAN side 11.22.33.44/24 towards a third namespace,
        nftables chains for miniupnpd, the default route of `a` through it, and miniupnpd with
        UPnP IGD and/or NAT-PMP. Returns the miniupnpd log path."""
        self.w = self.a.replace("dirod-a-", "dirod-w-")
        sh("ip", "netns", "add", self.w)
        sh("ip", "netns", "exec", self.b, "ip", "link", "add", "wan0", "type", "veth",
           "peer", "name", "wan1", "netns", self.w)
        for cmd in (["ip", "addr", "add", "11.22.33.44/24", "dev", "wan0"],
                    ["ip", "link", "set", "wan0", "up"],
                    ["ip", "route", "add", "default", "via", "11.22.33.1"],
                    ["sysctl", "-qw", "net.ipv4.ip_forward=1"]):
            sh("ip", "netns", "exec", self.b, *cmd)
        for cmd in (["ip", "link", "set", "lo", "up"],
                    ["ip", "addr", "add", "11.22.33.1/24", "dev", "wan1"],
                    ["ip", "link", "set", "wan1", "up"]):
            sh("ip", "netns", "exec", self.w, *cmd)
        sh("ip", "netns", "exec", self.a, "ip", "route", "add", "default", "via", "192.168.77.2")
        d = self.tmp / "router"
        d.mkdir()
        (d / "nft.rules").write_text(
            "add table inet filter\n"
            "add chain inet filter miniupnpd\n"
            "add chain inet filter prerouting_miniupnpd\n"
            "add chain inet filter postrouting_miniupnpd\n"
            "add chain inet filter forward { type filter hook forward priority 0 ; policy accept ; }\n"
            "add rule inet filter forward jump miniupnpd\n"
            "add chain inet filter prerouting { type nat hook prerouting priority -100 ; policy accept ; }\n"
            "add rule inet filter prerouting jump prerouting_miniupnpd\n"
            "add chain inet filter postrouting { type nat hook postrouting priority 100 ; policy accept ; }\n"
            "add rule inet filter postrouting jump postrouting_miniupnpd\n")
        sh("ip", "netns", "exec", self.b, "nft", "-f", str(d / "nft.rules"))
        (d / "miniupnpd.conf").write_text(
            "ext_ifname=wan0\nlistening_ip=vb\nhttp_port=0\n"
            f"enable_natpmp={'yes' if natpmp else 'no'}\nenable_upnp={'yes' if upnp else 'no'}\n"
            "secure_mode=no\nsystem_uptime=yes\nuuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
            "allow 1024-65535 192.168.77.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n")
        log = d / "miniupnpd.log"
        with open(log, "w") as out:
            self.popen(self.b, "miniupnpd", "-f", str(d / "miniupnpd.conf"), "-d",
                       "-P", str(d / "pid"), stdout=out, stderr=out)
        time.sleep(1)
        return log

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        for d in self.dirs:
            shutil.rmtree(d, ignore_errors=True)
        if getattr(self, "w", None):
            sh("ip", "netns", "del", self.w, check=False)
        sh("ip", "netns", "del", self.a, check=False)
        sh("ip", "netns", "del", self.b, check=False)


@pytest.fixture
def pair(tmp_path, dirod_bin):
    """Two namespaces joined by a veth pair, and the daemon binary to start in them."""
    p = Pair(tmp_path)
    p.dirod_bin = dirod_bin
    yield p
    p.close()
