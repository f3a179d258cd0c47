"""Reads and writes mail with Python's standard email package.

Usage:
  pyemail.py read RESULT MESSAGE...   parse each message, describe it in RESULT
  pyemail.py write PLAN               compose the messages PLAN describes

Both files hold one record per line: a word, then fields written as "x" and
the hex digits of their UTF-8 (or raw) bytes, so that any value survives.

Records of RESULT, per message: "message PATH", "subject S", "from NAME
RFC2047NAME ADDRESS", "to NAME RFC2047NAME ADDRESS" (one per address),
"leaf TYPE FILENAME CONTENT" (one per part that is not multipart, in order;
text without a file name as text with "\\n" line ends, anything else as
bytes; a uuencoded block inside a text becomes a leaf of its own after that
text), "end". NAME is what the header registry gives; RFC2047NAME is the
phrase decoded by email.header, which follows RFC 2047 in dropping the
blanks between adjacent encoded words (the registry keeps one).

Records of PLAN: "message PATH", "subject S", "from NAME ADDRESS", "to NAME
ADDRESS", "text SUBTYPE CHARSET CTE CONTENT", "file TYPE FILENAME DATA",
"nested SUBTYPE" ... "endnested", "uu FILENAME DATA" (a uuencoded block
after the text), "end". An empty CTE lets Python choose.
"""
import codecs
import re
import sys
from email import policy
from email.policy import compat32
from email.header import decode_header, make_header
from email.headerregistry import Address
from email.message import EmailMessage
from email.parser import BytesParser
from email.utils import getaddresses

WIRE = policy.default.clone(linesep="\r\n")
UU_BLOCK = re.compile(r"^begin [0-7]+ (.+?)\n(.*?)^end\n?", re.S | re.M)


def field(value):
    if isinstance(value, str):
        value = value.encode("utf-8", "surrogateescape")
    return "x" + value.hex()


def unfield(token):
    return bytes.fromhex(token[1:])


def rfc2047_names(raw_field):
    names = []
    for name, _ in getaddresses([raw_field]):
        names.append(str(make_header(decode_header(name))) if name else "")
    return names


def describe(path, out):
    with open(path, "rb") as source:
        data = source.read()
    message = BytesParser(policy=policy.default).parsebytes(data)
    # The same source without the header registry: raw fields for email.header.
    raw = BytesParser(policy=compat32).parsebytes(data)
    out.append("message " + field(path))
    out.append("subject " + field(str(message.get("Subject", ""))))
    for name in ("From", "To"):
        header = message.get(name)
        if header is None:
            continue
        decoded = rfc2047_names(re.sub(r"\r?\n", "", str(raw.get(name))))
        decoded += [""] * len(header.addresses)
        for address, rfc2047 in zip(header.addresses, decoded):
            out.append(" ".join([name.lower(), field(address.display_name), field(rfc2047),
                                 field(address.addr_spec)]))
    for part in message.walk():
        if part.is_multipart():
            continue
        filename = part.get_filename() or ""
        if part.get_content_maintype() == "text" and not filename:
            text = part.get_content().replace("\r\n", "\n")
            blocks = [(match.group(1), codecs.decode(match.group(0).encode("latin-1"), "uu"))
                      for match in UU_BLOCK.finditer(text)]
            out.append(" ".join(["leaf", field(part.get_content_type()), field(""),
                                 field(UU_BLOCK.sub("", text))]))
            for name, content in blocks:
                out.append(" ".join(["leaf", field("application/octet-stream"), field(name),
                                     field(content)]))
        else:
            content = part.get_payload(decode=True) or b""
            out.append(" ".join(["leaf", field(part.get_content_type()), field(filename),
                                 field(content)]))
    out.append("end")


def read(result, paths):
    out = []
    for path in paths:
        describe(path, out)
    with open(result, "w") as sink:
        sink.write("\n".join(out) + "\n")


def make_part(record, fields, lines):
    if record == "text":
        subtype, charset, cte, content = (unfield(f).decode() for f in fields)
        part = EmailMessage()
        part.set_content(content, subtype=subtype, charset=charset, cte=cte or None)
        return part
    if record == "file":
        content_type, filename = (unfield(f).decode() for f in fields[:2])
        data = unfield(fields[2])
        maintype, subtype = content_type.split("/")
        part = EmailMessage()
        if maintype == "image":
            part.set_content(data, maintype, subtype, disposition="inline", filename=filename,
                             params={"name": filename})
        else:
            part.set_content(data, maintype, subtype, disposition="attachment",
                             filename=filename)
        return part
    if record == "nested":
        part = EmailMessage()
        part.make_mixed()
        part.replace_header("Content-Type", "multipart/" + unfield(fields[0]).decode())
        for child in read_parts(lines, "endnested"):
            part.attach(child)
        return part
    raise ValueError("unknown part record " + record)


def read_parts(lines, stop):
    parts = []
    while True:
        record, *fields = next(lines).split()
        if record == stop:
            return parts
        parts.append(make_part(record, fields, lines))


def write(plan):
    lines = iter(open(plan).read().splitlines())
    for line in lines:
        record, *fields = line.split()
        assert record == "message", line
        path = unfield(fields[0]).decode()
        message = EmailMessage()
        parts = []
        to = []
        text = None
        uu = ""
        for line in lines:
            record, *fields = line.split()
            if record == "end":
                break
            if record == "subject":
                message["Subject"] = unfield(fields[0]).decode()
            elif record == "from":
                message["From"] = Address(unfield(fields[0]).decode(),
                                          addr_spec=unfield(fields[1]).decode())
            elif record == "to":
                to.append(Address(unfield(fields[0]).decode(),
                                  addr_spec=unfield(fields[1]).decode()))
            elif record == "uu":
                block = codecs.encode(unfield(fields[1]), "uu").decode("latin-1")
                uu += block.replace("<data>", unfield(fields[0]).decode(), 1)
            else:
                if record == "text" and text is None:
                    text = fields
                parts.append(make_part(record, fields, lines))
        if to:
            message["To"] = to
        message["Date"] = "Mon, 6 May 2024 10:00:00 +0000"
        if len(parts) == 1 and text is not None:
            subtype, charset, cte, content = (unfield(f).decode() for f in text)
            if uu:
                content, cte = content + "\n" + uu, "7bit"
            message.set_content(content, subtype=subtype, charset=charset, cte=cte or None)
        else:
            message.make_mixed()
            for part in parts:
                message.attach(part)
            message["MIME-Version"] = "1.0"
        with open(path, "wb") as sink:
            sink.write(message.as_bytes(policy=WIRE))


if __name__ == "__main__":
    if sys.argv[1] == "read":
        read(sys.argv[2], sys.argv[3:])
    else:
        write(sys.argv[2])
