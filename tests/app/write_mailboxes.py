#!/usr/bin/python3
"""Stores messages the way Python's mailbox module does, for the tests of
"dkimcheck verify" on mail kept on disk.

write_mailboxes.py OUTDIR MESSAGE...

OUTDIR/mboxo.mbox   mbox as the module writes it: "From " lines quoted as
                    ">From ", other ">From " lines left alone (mboxo)
OUTDIR/mboxrd.mbox  the same messages quoted as mboxrd: every ">*From " line
                    gains one ">"
OUTDIR/lf.mbox      mboxrd with LF line ends
OUTDIR/Maildir      the first message in new/, the others in cur/ with flags,
                    and a half-delivered file in tmp/
"""

import mailbox
import os
import re
import sys

out, files = sys.argv[1], sys.argv[2:]
messages = [open(name, "rb").read() for name in files]

# The module writes bytes as given, quoting "From " at a line's start.
mboxo = mailbox.mbox(f"{out}/mboxo.mbox")
for message in messages:
    mboxo.add(message)
mboxo.close()

# Quoting the ">From " lines first makes the module's own quoting mboxrd.
mboxrd_quote = re.compile(rb"^(>+From )", re.MULTILINE)
for name, convert in (("mboxrd", lambda m: m), ("lf", lambda m: m.replace(b"\r\n", b"\n"))):
    box = mailbox.mbox(f"{out}/{name}.mbox")
    for message in messages:
        box.add(mboxrd_quote.sub(rb">\1", convert(message)))
    box.close()

maildir = mailbox.Maildir(f"{out}/Maildir")
for i, message in enumerate(messages):
    stored = mailbox.MaildirMessage(message)
    if i > 0:
        stored.set_subdir("cur")
        stored.set_flags("S" if i % 2 else "RS")
    # Keys sort in the order added: the module names files by time and a
    # counter, which may not sort so.
    key = maildir.add(stored)
    subdir = "cur" if i > 0 else "new"
    suffix = ":2," + stored.get_flags() if i > 0 else ""
    os.rename(f"{out}/Maildir/{subdir}/{key}{suffix}",
              f"{out}/Maildir/{subdir}/{i:04d}.{key}{suffix}")
with open(f"{out}/Maildir/tmp/0000.partial", "wb") as partial:
    partial.write(b"Subject: still being delivered\r\n\r\n")
