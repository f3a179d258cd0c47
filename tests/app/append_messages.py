#!/usr/bin/python3
"""Stores messages in a Dovecot mailbox over IMAP, so Dovecot writes them in
its own storage (Maildir or mbox).

append_messages.py PORT USER PASSWORD MESSAGE...
"""

import imaplib
import sys

port, user, password, files = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4:]
imap = imaplib.IMAP4("127.0.0.1", port)
imap.login(user, password)
for name in files:
    status, _ = imap.append("INBOX", None, None, open(name, "rb").read())
    if status != "OK":
        sys.exit(f"APPEND of {name}: {status}")
imap.logout()
