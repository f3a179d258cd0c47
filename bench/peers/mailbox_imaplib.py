#!/usr/bin/python3
# Python's imaplib over one connection, no verification: INBOX examined
# read-only, every message fetched with BODY.PEEK[], one UID FETCH each (as
# poplib's RETR loop), or with --one-command all of them in one UID FETCH.
# Prints the seconds taken.
#   mailbox_imaplib.py PORT USER PASSWORD [--tls CAFILE] [--one-command]
import argparse
import imaplib
import ssl
import sys
import time

parser = argparse.ArgumentParser()
parser.add_argument("port", type=int)
parser.add_argument("user")
parser.add_argument("password")
parser.add_argument("--tls")
parser.add_argument("--one-command", action="store_true")
args = parser.parse_args()

start = time.perf_counter()
if args.tls:
    client = imaplib.IMAP4_SSL("localhost", args.port,
                               ssl_context=ssl.create_default_context(cafile=args.tls))
else:
    client = imaplib.IMAP4("127.0.0.1", args.port)
client.login(args.user, args.password)
client.select("INBOX", readonly=True)
_, data = client.uid("SEARCH", None, "ALL")
uids = data[0].split()
fetched = 0
if args.one_command:
    _, data = client.uid("FETCH", "1:*", "(BODY.PEEK[])")
    fetched = sum(1 for item in data if isinstance(item, tuple))
else:
    for uid in uids:
        _, data = client.uid("FETCH", uid, "(BODY.PEEK[])")
        fetched += 1 if data and isinstance(data[0], tuple) else 0
client.logout()
print(time.perf_counter() - start)
sys.exit(0 if fetched == len(uids) else 1)
