"""Builds the sample mailbox of the demo and the application tests.

Usage: make_sample_mailbox.py OUTDIR

Makes a throwaway RSA key, signs thirteen messages with it (dkimpy) and
writes:
  OUTDIR/key.pem            the private key (never used outside the sample)
  OUTDIR/messages/NN-name.eml  the messages in mailbox order, CR LF line ends
  OUTDIR/example.test.zone  the zone with the key records, for NSD
  OUTDIR/expected.txt       one line per message: file, status, subject

Each message stands for a case a user meets: relaxed and simple signatures,
two signatures, none, a mailing-list footer added after signing, a tagged
subject, a revoked key, a missing key, rsa-sha1, a multipart message with an
attachment, a look-alike signer (a valid signature of a domain that is not
the sender's), and subjects in UTF-8, ISO-8859-1, KOI8-R and ISO-2022-JP.
"""
import base64
import os
import subprocess
import sys
from email.header import Header

import dkim

DOMAIN = "example.test"
LIST_DOMAIN = "lists.example.test"
SIGNED = [b"from", b"to", b"subject", b"date", b"message-id", b"mime-version",
          b"content-type"]

OK, NONE, FAIL = "( DKIM OK ) ", "( NO DKIM ) ", "( DKIM FAIL ) "


def encoded_subject(text, charset):
    if charset == "us-ascii":
        return text
    return Header(text, charset).encode()


def message(number, subject, charset, body, sender="Alice Example <alice@example.test>",
            content_type=None):
    """A message as bytes with CR LF line ends; body is text in charset."""
    subject_field = encoded_subject(subject, charset) if subject is not None else ""
    if content_type is None:
        content_type = 'text/plain; charset="%s"' % charset
        body_bytes = body.encode(charset)
        transfer = "7bit" if charset in ("us-ascii", "iso-2022-jp") else "8bit"
    else:
        body_bytes = body.encode("ascii")
        transfer = None
    head = [
        "From: %s" % sender,
        "To: Bob Example <bob@example.test>",
        "Subject: %s" % subject_field,
        "Date: Mon, %d Jan 2024 09:%02d:00 +0000" % (1 + number % 28, number),
        "Message-ID: <sample-%02d@example.test>" % number,
        "MIME-Version: 1.0",
        "Content-Type: %s" % content_type,
    ]
    if transfer:
        head.append("Content-Transfer-Encoding: %s" % transfer)
    text = "\r\n".join(head).encode("ascii") + b"\r\n\r\n"
    return text + body_bytes.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def sign(data, key, selector, domain=DOMAIN, canon=(b"relaxed", b"relaxed"),
         algorithm=b"rsa-sha256"):
    signature = dkim.sign(data, selector.encode(), domain.encode(), key,
                          canonicalize=canon, signature_algorithm=algorithm,
                          include_headers=SIGNED)
    return signature + data


def attachment_body():
    table = "item;count\r\nwidgets;12\r\ngadgets;7\r\n".encode("ascii")
    encoded = base64.encodebytes(table).decode("ascii").replace("\n", "\r\n")
    return ("--sample-boundary\r\n"
            "Content-Type: text/plain; charset=us-ascii\r\n"
            "\r\n"
            "The stock list is attached.\r\n"
            "\r\n"
            "--sample-boundary\r\n"
            "Content-Type: text/csv; name=\"stock.csv\"\r\n"
            "Content-Disposition: attachment; filename=\"stock.csv\"\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "\r\n" + encoded +
            "--sample-boundary--\r\n")


def build(key):
    """(name, bytes, expected status, subject as shown) in mailbox order."""
    out = []

    def add(name, data, status, subject):
        out.append((name, data, status, subject))

    n = len(out) + 1
    subject = "Grüße aus Köln: Ihre Bestellung ist unterwegs"
    add("relaxed-utf8", sign(message(n, subject, "utf-8", "Hallo Bob,\nIhr Paket ist unterwegs.\n"),
                             key, "mail"), OK, subject)

    n = len(out) + 1
    subject = "Réunion de l'équipe à 14h"
    add("simple-latin1", sign(message(n, subject, "iso-8859-1", "Bonjour,\nà tout à l'heure.\n"),
                              key, "mail", canon=(b"simple", b"simple")), OK, subject)

    n = len(out) + 1
    subject = "Отчёт за квартал"
    data = message(n, subject, "koi8-r", "Добрый день,\nотчёт во вложении.\n",
                   sender="Boris Example <boris@lists.example.test>")
    data = sign(sign(data, key, "mail", domain=LIST_DOMAIN), key, "news")
    add("two-signatures-koi8r", data, OK, subject)

    n = len(out) + 1
    subject = "会議の予定について"
    add("unsigned-iso2022jp", message(n, subject, "iso-2022-jp", "来週の会議の予定です。\n"),
        NONE, subject)

    n = len(out) + 1
    subject = "[team] Minutes of the weekly meeting"
    data = sign(message(n, subject, "us-ascii", "Minutes are in the wiki.\n"), key, "mail",
                canon=(b"relaxed", b"simple"))
    data += b"-- \r\nteam mailing list\r\nhttps://lists.example.test/team\r\n"
    add("list-footer", data, FAIL, subject)

    n = len(out) + 1
    subject = "Invoice 2024-0117"
    data = sign(message(n, subject, "us-ascii", "Your invoice is ready.\n"), key, "mail")
    data = data.replace(b"Subject: Invoice", b"Subject: [SPAM?] Invoice", 1)
    add("subject-tagged", data, FAIL, "[SPAM?] " + subject)

    n = len(out) + 1
    subject = "Password reset for your account"
    add("revoked-key", sign(message(n, subject, "us-ascii", "Click nowhere.\n"), key, "revoked"),
        FAIL, subject)

    n = len(out) + 1
    subject = "Newsletter from a retired selector"
    add("missing-key", sign(message(n, subject, "us-ascii", "Old news.\n"), key, "retired"),
        FAIL, subject)

    n = len(out) + 1
    subject = "Legacy system notice (rsa-sha1)"
    add("rsa-sha1", sign(message(n, subject, "us-ascii", "Sent by an old signer.\n"), key, "mail",
                         algorithm=b"rsa-sha1"), OK, subject)

    n = len(out) + 1
    subject = "Stock list 📦 attached"
    data = message(n, subject, "utf-8", attachment_body(),
                   content_type='multipart/mixed; boundary="sample-boundary"')
    add("multipart-attachment", sign(data, key, "mail"), OK, subject)

    n = len(out) + 1
    subject = "Plain note without a signature"
    add("unsigned-ascii", message(n, subject, "us-ascii", "Just a note.\n"), NONE, subject)

    n = len(out) + 1
    subject = "Café opening on Friday ☕"
    add("relaxed-simple-utf8", sign(message(n, subject, "utf-8", "See you there.\n"), key,
                                    "mail", canon=(b"relaxed", b"simple")), OK, subject)

    # Verifies, but the signer is not the bank the From field names.
    n = len(out) + 1
    subject = "Your account statement is ready"
    add("look-alike-signer", sign(message(n, subject, "us-ascii", "Please log in to read it.\n",
                                          sender="Example Bank <service@bank.test>"), key, "mail"),
        OK, subject)
    return out


def public_key_base64(key_file):
    der = subprocess.run(["openssl", "pkey", "-in", key_file, "-pubout", "-outform", "DER"],
                         check=True, capture_output=True).stdout
    return base64.b64encode(der).decode("ascii")


def zone(public_key):
    record = "v=DKIM1; k=rsa; p=" + public_key
    strings = " ".join('"%s"' % record[i:i + 200] for i in range(0, len(record), 200))
    return ("$ORIGIN example.test.\n"
            "$TTL 300\n"
            "@ IN SOA ns hostmaster 1 3600 600 86400 300\n"
            "@ IN NS ns\n"
            "ns IN A 127.0.0.1\n"
            "mail._domainkey IN TXT %s\n"
            "news._domainkey IN TXT %s\n"
            "mail._domainkey.lists IN TXT %s\n"
            "revoked._domainkey IN TXT \"v=DKIM1; p=\"\n" % (strings, strings, strings))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    outdir = sys.argv[1]
    os.makedirs(os.path.join(outdir, "messages"), exist_ok=True)
    key_file = os.path.join(outdir, "key.pem")
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                    "-out", key_file], check=True, capture_output=True)
    key = open(key_file, "rb").read()
    expected = []
    for index, (name, data, status, subject) in enumerate(build(key), 1):
        file_name = "%02d-%s.eml" % (index, name)
        with open(os.path.join(outdir, "messages", file_name), "wb") as f:
            f.write(data)
        expected.append("%s\t%s%s\n" % (file_name, status, subject))
    with open(os.path.join(outdir, "example.test.zone"), "w") as f:
        f.write(zone(public_key_base64(key_file)))
    with open(os.path.join(outdir, "expected.txt"), "w", encoding="utf-8") as f:
        f.writelines(expected)


if __name__ == "__main__":
    main()
