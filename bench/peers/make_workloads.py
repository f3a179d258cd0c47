#!/usr/bin/python3
# Writes the three verify workloads, signed with the fixed key by dkimpy
# (rsa-sha256, relaxed/relaxed, s=sel, d=bench.test); the same seed gives
# the same messages every time.
#   make_workloads.py KEYFILE OUTDIR [SCALE [LOADS]]
# LOADS picks workloads by name, comma-separated (default 4k,200k,5m).
import base64
import os
import random
import sys

import dkim

key = open(sys.argv[1], "rb").read()
out = sys.argv[2]
scale = float(sys.argv[3]) if len(sys.argv) > 3 else 1.0
rng = random.Random(15)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
         for _ in range(500)]


def text(size):
    lines, line, total = [], [], 0
    while total < size:
        w = rng.choice(words)
        line.append(w)
        if sum(len(x) + 1 for x in line) > 70:
            lines.append(b" ".join(line))
            total += len(lines[-1]) + 2
            line = []
    return b"\r\n".join(lines) + b"\r\n"


def message(n, size, attachment):
    head = (b"From: Sender <sender@bench.test>\r\nTo: rcpt@bench.test\r\n"
            b"Subject: bench %d\r\nDate: Sun, 13 Dec 2026 04:00:00 +0000\r\n"
            b"Message-ID: <%d@bench.test>\r\nMIME-Version: 1.0\r\n" % (n, n))
    if not attachment:
        return head + b"Content-Type: text/plain\r\n\r\n" + text(size - len(head) - 30)
    raw = bytes(rng.getrandbits(8) for _ in range(int(size * 0.73)))
    b64 = base64.encodebytes(raw).replace(b"\n", b"\r\n")
    return (head + b'Content-Type: multipart/mixed; boundary="b"\r\n\r\n--b\r\n'
            b"Content-Type: text/plain\r\n\r\n" + text(600) +
            b"--b\r\nContent-Type: application/octet-stream\r\n"
            b"Content-Transfer-Encoding: base64\r\n\r\n" + b64 + b"--b--\r\n")


def write(name, count, size, attachment):
    folder = os.path.join(out, name)
    os.makedirs(folder, exist_ok=True)
    base = None
    for n in range(1, count + 1):
        # Large workloads repeat one body with a new header, to keep the
        # generation short; the verifiers hash every octet all the same.
        if attachment and base is not None:
            body = base.split(b"\r\n\r\n", 1)[1]
            head = message(n, 0, False).split(b"Content-Type")[0]
            msg = head + b'Content-Type: multipart/mixed; boundary="b"\r\n\r\n' + body
        else:
            msg = message(n, size, attachment)
            base = msg
        sig = dkim.sign(msg, b"sel", b"bench.test", key, canonicalize=(b"relaxed", b"relaxed"),
                        include_headers=[b"from", b"to", b"subject", b"date", b"message-id"])
        with open(os.path.join(folder, "%05d.eml" % n), "wb") as f:
            f.write(sig + msg)


loads = sys.argv[4].split(",") if len(sys.argv) > 4 else ["4k", "200k", "5m"]
if "4k" in loads:
    write("4k", max(1, int(2000 * scale)), 4096, False)
if "200k" in loads:
    write("200k", max(1, int(200 * scale)), 200 * 1024, True)
if "5m" in loads:
    write("5m", max(1, int(20 * scale)), 5 * 1024 * 1024, True)
