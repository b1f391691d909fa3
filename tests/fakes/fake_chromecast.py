"""A Chromecast receiver on loopback for the end-to-end tests: TLS with a certificate made at
start, CastV2 frames through our own cast_channel.proto compiled by protoc at start, an
idle-screen application until LAUNCH, the statuses a device answers with, one PING after the
sender's CONNECT, a GET of each loaded contentId (on loopback: the host of the URL is recorded
and the fetch goes to 127.0.0.1), and everything it got recorded."""

import importlib.util
import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PROTO_DIR = os.path.join(ROOT, "common", "cast", "proto")


def _load_proto(out_dir):
    subprocess.run(["protoc", "--python_out=" + out_dir, "-I", PROTO_DIR,
                    os.path.join(PROTO_DIR, "cast_channel.proto")], check=True)
    spec = importlib.util.spec_from_file_location(
        "cast_channel_pb2", os.path.join(out_dir, "cast_channel_pb2.py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


class FakeChromecast:
    def __init__(self, app_running=False, zero_apps=False):
        self.dir = tempfile.mkdtemp(prefix="fakecast")
        self.pb = _load_proto(self.dir)
        cert, key = os.path.join(self.dir, "c.pem"), os.path.join(self.dir, "k.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=fake-cast",
                        "-days", "2", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(cert, key)
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.got = []        # (namespace, source, destination, payload dict)
        self.fetches = []    # (url, status, content type, body)
        self.zero_apps = zero_apps
        self.apps = ([{"appId": "CC1AD845", "displayName": "Default Media Receiver",
                       "isIdleScreen": False, "transportId": "tr-media"}] if app_running else
                     [{"appId": "E8C28D3C", "displayName": "Backdrop", "isIdleScreen": True,
                       "transportId": "tr-idle"}])
        self.connections = 0
        self.live = []
        self.stopped = False
        self.stall = False   # accept, then never answer the TLS handshake
        self.threads = []
        t = threading.Thread(target=self._accept, daemon=True)
        t.start()

    def stop(self):
        self.stopped = True
        for f in (lambda: self.sock.shutdown(socket.SHUT_RDWR), self.sock.close):
            try:
                f()
            except OSError:
                pass
        with self.lock:
            live = list(self.live)
        for s in live:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def messages(self, type_=None):
        with self.lock:
            return [m for m in self.got if type_ is None or m[3].get("type") == type_]

    def _accept(self):
        while not self.stopped:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            t = threading.Thread(target=self._serve, args=(c,), daemon=True)
            t.start()

    def _send(self, s, src, dst, ns, payload):
        m = self.pb.CastMessage()
        m.protocol_version = 0
        m.source_id, m.destination_id, m.namespace = src, dst, ns
        m.payload_type = 0
        m.payload_utf8 = json.dumps(payload)
        body = m.SerializeToString()
        s.sendall(struct.pack(">I", len(body)) + body)

    def _read(self, s, n):
        b = b""
        while len(b) < n:
            chunk = s.recv(n - len(b))
            if not chunk:
                raise EOFError
            b += chunk
        return b

    def _status(self, rid):
        apps = [] if self.zero_apps else self.apps
        return {"type": "RECEIVER_STATUS", "requestId": rid,
                "status": {"applications": apps, "volume": {"level": 1, "muted": False}}}

    def _serve(self, raw):
        if self.stall:
            with self.lock:
                self.live.append(raw)
            while not self.stopped:
                time.sleep(0.05)
            raw.close()
            return
        try:
            s = self.ctx.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            raw.close()
            return
        with self.lock:
            self.connections += 1
            self.live.append(s)
        try:
            while True:
                n = struct.unpack(">I", self._read(s, 4))[0]
                m = self.pb.CastMessage()
                m.ParseFromString(self._read(s, n))
                p = json.loads(m.payload_utf8)
                with self.lock:
                    self.got.append((m.namespace, m.source_id, m.destination_id, p))
                t, rid = p.get("type"), p.get("requestId", 0)
                reply = lambda payload: self._send(s, m.destination_id, m.source_id, m.namespace, payload)
                if m.namespace.endswith("tp.connection") and t == "CONNECT" and m.destination_id == "receiver-0":
                    self._send(s, "receiver-0", "sender-0", "urn:x-cast:com.google.cast.tp.heartbeat",
                               {"type": "PING"})
                elif m.namespace.endswith(".receiver") and t == "GET_STATUS":
                    reply(self._status(rid))
                elif t == "LAUNCH":
                    with self.lock:
                        self.apps = [{"appId": p["appId"], "displayName": "Default Media Receiver",
                                      "isIdleScreen": False, "transportId": "tr-media"}]
                    reply(self._status(rid))
                elif m.namespace.endswith(".media") and t == "GET_STATUS":
                    reply({"type": "MEDIA_STATUS", "requestId": rid, "status": []})
                elif t in ("QUEUE_LOAD", "LOAD"):
                    items = p.get("items") or [{"media": p.get("media", {})}]
                    for it in items:
                        self._fetch(it["media"]["contentId"])
                    reply({"type": "MEDIA_STATUS", "requestId": rid,
                           "status": [{"mediaSessionId": 1, "playerState": "PLAYING", "currentItemId": 1,
                                       "items": [{"itemId": 1}]}]})
        except (EOFError, OSError, ssl.SSLError):
            pass
        finally:
            try:
                s.close()
            except OSError:
                pass

    def _fetch(self, url):
        u = urllib.parse.urlsplit(url)
        local = urllib.parse.urlunsplit((u.scheme, "127.0.0.1:%d" % u.port, u.path, u.query, ""))
        try:
            with urllib.request.urlopen(local, timeout=10) as r:
                rec = (url, r.status, r.headers.get("Content-Type"), r.read())
        except urllib.error.HTTPError as e:
            rec = (url, e.code, e.headers.get("Content-Type"), e.read())
        with self.lock:
            self.fetches.append(rec)


if __name__ == "__main__":
    f = FakeChromecast(app_running="--running" in sys.argv)
    print(f.port, flush=True)
    threading.Event().wait()
