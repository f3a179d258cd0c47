#!/usr/bin/python3
# Python's poplib over one connection: RETR of every message, optionally
# with dkimpy verifying each (keys from DNS at 127.0.0.1:DNSPORT).
# Prints the seconds taken.
#   mailbox_poplib.py PORT USER PASSWORD [--tls CAFILE] [--dkim DNSPORT]
import argparse
import poplib
import ssl
import sys
import time

parser = argparse.ArgumentParser()
parser.add_argument("port", type=int)
parser.add_argument("user")
parser.add_argument("password")
parser.add_argument("--tls")
parser.add_argument("--dkim", type=int)
args = parser.parse_args()

verify = None
if args.dkim:
    import dkim
    import dns.resolver
    resolver = dns.resolver.Resolver(configure=False)
    resolver.nameservers = ["127.0.0.1"]
    resolver.port = args.dkim

    def txt(name, timeout=5):
        return b"".join(resolver.resolve(name.decode().rstrip("."), "TXT")[0].strings)

    def verify(lines):
        return dkim.verify(b"\r\n".join(lines) + b"\r\n", dnsfunc=txt)

start = time.perf_counter()
if args.tls:
    client = poplib.POP3_SSL("localhost", args.port, context=ssl.create_default_context(cafile=args.tls))
else:
    client = poplib.POP3("127.0.0.1", args.port)
client.user(args.user)
client.pass_(args.password)
count, _ = client.stat()
bad = 0
for i in range(1, count + 1):
    _, lines, _ = client.retr(i)
    if verify and not verify(lines):
        bad += 1
client.quit()
print(time.perf_counter() - start)
sys.exit(1 if bad else 0)
