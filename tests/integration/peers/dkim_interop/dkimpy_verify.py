"""Verifies messages with dkimpy, the key record given by a DNS stand-in.

Usage: dkimpy_verify.py PUBLIC_KEY_BASE64_FILE MESSAGE...
Prints each message that fails and exits 1 if any did.
"""
import logging
import sys

import dkim

logging.basicConfig(stream=sys.stdout, level=logging.DEBUG, format="dkimpy: %(message)s")

record = b"v=DKIM1; k=rsa; p=" + b"".join(open(sys.argv[1], "rb").read().split())


def dnsfunc(name, timeout=5):
    return record


failed = [m for m in sys.argv[2:]
          if not dkim.verify(open(m, "rb").read(), logger=logging.getLogger(), dnsfunc=dnsfunc)]
for message in failed:
    print("dkimpy rejects", message)
sys.exit(1 if failed else 0)
