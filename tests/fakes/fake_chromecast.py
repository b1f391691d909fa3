"""A Chromecast receiver on loopback for the end-to-end tests: TLS with a certificate made at
start, CastV2 frames through our own cast_channel.proto compiled by protoc at start, an
idle-screen application until LAUNCH, the statuses a device answers with, one PING after the
sender's CONNECT, a GET of each loaded contentId (on loopback: the host of the URL is recorded
and the fetch goes to 127.0.0.1), and everything it got recorded."""

import argparse
import hashlib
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


def _media_app(app_id):
    return {"appId": app_id, "displayName": "Default Media Receiver", "isIdleScreen": False,
            "sessionId": "s-media", "transportId": "tr-media",
            "namespaces": [{"name": "urn:x-cast:com.google.cast.media"}]}


class FakeChromecast:
    """`host` is the address it listens on; with `fetch_local` a fetch goes to 127.0.0.1 on the
    URL's port, else to the URL as it is. `on_event` (if given) gets each record as a dict:
    {"kind": "message"|"fetch"|"accept"|"close", ...}."""

    def __init__(self, app_running=False, zero_apps=False, host="127.0.0.1", port=0,
                 fetch_local=True, on_event=None):
        self.fetch_local = fetch_local
        self.on_event = on_event or (lambda e: None)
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
        self.sock.bind((host, port))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.got = []        # (namespace, source, destination, payload dict)
        self.fetches = []    # (url, status, content type, body)
        self.zero_apps = zero_apps
        self.apps = ([_media_app("CC1AD845")] if app_running else
                     [{"appId": "E8C28D3C", "displayName": "Backdrop", "isIdleScreen": True,
                       "sessionId": "s-idle", "transportId": "tr-idle", "namespaces": []}])
        self.connections = 0
        self.live = []
        self.stopped = False
        self.stall = False   # accept, then never answer the TLS handshake
        self.silent = False  # speak TLS and record, never answer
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
        local = s.getsockname()[0]
        with self.lock:
            self.connections += 1
            self.live.append(s)
        self.on_event({"kind": "accept", "local": local})
        try:
            while True:
                n = struct.unpack(">I", self._read(s, 4))[0]
                m = self.pb.CastMessage()
                m.ParseFromString(self._read(s, n))
                p = json.loads(m.payload_utf8)
                with self.lock:
                    self.got.append((m.namespace, m.source_id, m.destination_id, p))
                self.on_event({"kind": "message", "local": local, "namespace": m.namespace,
                               "source": m.source_id, "destination": m.destination_id,
                               "payload": p})
                if self.silent:
                    continue
                t, rid = p.get("type"), p.get("requestId", 0)
                reply = lambda payload: self._send(s, m.destination_id, m.source_id, m.namespace, payload)
                if m.namespace.endswith("tp.connection") and t == "CONNECT" and m.destination_id == "receiver-0":
                    self._send(s, "receiver-0", "sender-0", "urn:x-cast:com.google.cast.tp.heartbeat",
                               {"type": "PING"})
                elif m.namespace.endswith(".receiver") and t == "GET_STATUS":
                    reply(self._status(rid))
                elif t == "LAUNCH":
                    with self.lock:
                        self.apps = [_media_app(p["appId"])]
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
            self.on_event({"kind": "close", "local": local})
            try:
                s.close()
            except OSError:
                pass

    def _fetch(self, url):
        u = urllib.parse.urlsplit(url)
        local = urllib.parse.urlunsplit((u.scheme, "127.0.0.1:%d" % u.port, u.path, u.query, ""))
        if not self.fetch_local:
            local = url
        try:
            with urllib.request.urlopen(local, timeout=10) as r:
                rec = (url, r.status, r.headers.get("Content-Type"), r.read())
        except urllib.error.HTTPError as e:
            rec = (url, e.code, e.headers.get("Content-Type"), e.read())
        except (urllib.error.URLError, OSError):
            rec = (url, 0, None, b"")
        with self.lock:
            self.fetches.append(rec)
        self.on_event({"kind": "fetch", "url": url, "status": rec[1], "type": rec[2],
                       "sha1": hashlib.sha1(rec[3]).hexdigest()})


def main():
    """fake_chromecast.py [--running] [--silent] [--host H] [--port P] [--log FILE]: serves
    until killed; prints its port, and writes each record as one JSON line to FILE."""
    p = argparse.ArgumentParser()
    p.add_argument("--running", action="store_true")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--log")
    p.add_argument("--silent", action="store_true")
    a = p.parse_args()
    lock = threading.Lock()
    out = open(a.log, "a") if a.log else None

    def record(e):
        if out is None:
            return
        e["t"] = time.monotonic()
        with lock:
            out.write(json.dumps(e) + "\n")
            out.flush()

    f = FakeChromecast(app_running=a.running, host=a.host, port=a.port,
                       fetch_local=a.host in ("127.0.0.1", "localhost"), on_event=record)
    f.silent = a.silent
    print(f.port, flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
