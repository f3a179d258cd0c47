"""Verifies messages with dkimpy, the key record given by a DNS stand-in.

Usage: dkimpy_verify.py [--ed25519] PUBLIC_KEY_BASE64_FILE MESSAGE...
The key is an RSA SubjectPublicKeyInfo, or with --ed25519 a raw Ed25519 key.
Prints each message that fails and exits 1 if any did.
"""
import logging
import sys

import dkim

logging.basicConfig(stream=sys.stdout, level=logging.DEBUG, format="dkimpy: %(message)s")

args = sys.argv[1:]
key_type = b"rsa"
if args[0] == "--ed25519":
    key_type = b"ed25519"
    args = args[1:]
record = b"v=DKIM1; k=" + key_type + b"; p=" + b"".join(open(args[0], "rb").read().split())


def dnsfunc(name, timeout=5):
    return record


failed = [m for m in args[1:]
          if not dkim.verify(open(m, "rb").read(), logger=logging.getLogger(), dnsfunc=dnsfunc)]
for message in failed:
    print("dkimpy rejects", message)
sys.exit(1 if failed else 0)
