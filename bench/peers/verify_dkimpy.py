#!/usr/bin/python3
# dkimpy verifies every file of a folder, keys from DNS at 127.0.0.1:PORT.
# Prints the seconds taken; exits 1 when a message fails.
#   verify_dkimpy.py PORT FILE...
import sys
import time

import dkim
import dns.resolver

resolver = dns.resolver.Resolver(configure=False)
resolver.nameservers = ["127.0.0.1"]
resolver.port = int(sys.argv[1])


def txt(name, timeout=5):
    answer = resolver.resolve(name.decode().rstrip("."), "TXT")
    return b"".join(answer[0].strings)


files = sys.argv[2:]
data = [open(f, "rb").read() for f in files]
start = time.perf_counter()
bad = sum(0 if dkim.verify(m, dnsfunc=txt) else 1 for m in data)
print(time.perf_counter() - start)
sys.exit(1 if bad else 0)
