"""A tiny DNS server over UDP on loopback, for the ACME tests: it tells the test ACME server
(pebble, through its -dnsserver) where a name lives.

FakeDNS(host, port) answers every A question with `address` while mode is "answer", with
NXDOMAIN while it is "refuse", and not at all while it is "hold" (the asker waits and retries).
Other questions get an empty NOERROR answer. Each question's name (lower case, no final dot) is
recorded in `questions`."""

import socket
import struct
import threading

MODES = ("answer", "refuse", "hold")


class FakeDNS:
    def __init__(self, host, port, address="127.0.0.1"):
        self.address = address
        self.mode = "answer"
        self.questions = []
        self.lock = threading.Lock()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, port))
        self.sock.settimeout(0.2)
        self._stop = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def set_mode(self, mode):
        assert mode in MODES, mode
        with self.lock:
            self.mode = mode

    def asked(self, name):
        with self.lock:
            return self.questions.count(name)

    def close(self):
        self._stop.set()
        self.thread.join()
        self.sock.close()

    def _serve(self):
        while not self._stop.is_set():
            try:
                query, peer = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            reply = self._reply(query)
            if reply is not None:
                self.sock.sendto(reply, peer)

    def _reply(self, query):
        if len(query) < 12:
            return None
        qid, flags, qdcount = struct.unpack("!HHH", query[:6])
        if qdcount != 1 or flags & 0x8000:
            return None
        # The question: labels, then type and class.
        pos, labels = 12, []
        while pos < len(query) and query[pos] != 0:
            n = query[pos]
            labels.append(query[pos + 1:pos + 1 + n].decode("ascii", "replace").lower())
            pos += 1 + n
        pos += 1
        if pos + 4 > len(query):
            return None
        qtype = struct.unpack("!H", query[pos:pos + 2])[0]
        question = query[12:pos + 4]
        with self.lock:
            self.questions.append(".".join(labels))
            mode = self.mode
        if mode == "hold":
            return None
        rcode = 3 if mode == "refuse" else 0
        answers = b""
        if mode == "answer" and qtype == 1:
            answers = (b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 0, 4) +
                       socket.inet_aton(self.address))
        out_flags = 0x8400 | (flags & 0x0100) | 0x0080 | rcode
        header = struct.pack("!HHHHHH", qid, out_flags, 1, 1 if answers else 0, 0, 0)
        return header + question + answers
