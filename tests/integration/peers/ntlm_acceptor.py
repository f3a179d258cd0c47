#!/usr/bin/python3
# An NTLM acceptor independent of our client: impacket's NTLM module reads the
# messages and computes the NTLMv2 proof from the password. It speaks the
# ntlm_auth helper protocol ("squid-2.5-ntlmssp") that Dovecot uses with
# auth_use_winbind: "YR <NEGOTIATE>" -> "TT <CHALLENGE>", "KK <AUTHENTICATE>"
# -> "AF <user>" or "NA <reason>", all base64.
#
# Its settings come from ntlm_acceptor.json beside it:
#   {"users": {"alice": "secret", "EXAMPLE\\bob": "pw"}, "timestamp": true,
#    "log": "/path/to/log"}
# A user listed without a domain is accepted with any domain. With
# "timestamp" the challenge carries MsvAvTimestamp, and a client that then
# claims a MIC must send the right one.

import base64
import hashlib
import hmac
import json
import os
import struct
import sys
import time

from impacket import ntlm

HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(HERE, "ntlm_acceptor.json")) as f:
    CONFIG = json.load(f)

LOG = None
if CONFIG.get("log"):
    LOG = open(CONFIG["log"], "a")


def log(text):
    if LOG:
        LOG.write(text + "\n")
        LOG.flush()


def hmac_md5(key, data):
    return hmac.new(key, data, hashlib.md5).digest()


def password_for(user, domain):
    users = CONFIG["users"]
    for name, password in users.items():
        if "\\" in name:
            d, u = name.split("\\", 1)
            if d.lower() == domain.lower() and u.lower() == user.lower():
                return password
        elif name.lower() == user.lower():
            return password
    return None


def build_challenge(server_challenge):
    pairs = ntlm.AV_PAIRS()
    pairs[ntlm.NTLMSSP_AV_HOSTNAME] = "POPHOST".encode("utf-16le")
    pairs[ntlm.NTLMSSP_AV_DOMAINNAME] = "EXAMPLE".encode("utf-16le")
    pairs[ntlm.NTLMSSP_AV_DNS_HOSTNAME] = "pophost.example.test".encode("utf-16le")
    pairs[ntlm.NTLMSSP_AV_DNS_DOMAINNAME] = "example.test".encode("utf-16le")
    if CONFIG.get("timestamp", True):
        filetime = int((time.time() + 11644473600) * 10000000)
        pairs[ntlm.NTLMSSP_AV_TIME] = struct.pack("<q", filetime)
    challenge = ntlm.NTLMAuthChallenge()
    flags = (ntlm.NTLMSSP_NEGOTIATE_UNICODE | ntlm.NTLMSSP_REQUEST_TARGET |
             ntlm.NTLMSSP_NEGOTIATE_NTLM | ntlm.NTLMSSP_NEGOTIATE_ALWAYS_SIGN |
             ntlm.NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY |
             ntlm.NTLMSSP_NEGOTIATE_TARGET_INFO | ntlm.NTLMSSP_NEGOTIATE_VERSION |
             ntlm.NTLMSSP_NEGOTIATE_128 | ntlm.NTLMSSP_NEGOTIATE_56 |
             ntlm.NTLMSSP_TARGET_TYPE_DOMAIN)
    challenge["flags"] = flags
    challenge["challenge"] = server_challenge
    domain = "EXAMPLE".encode("utf-16le")
    challenge["domain_name"] = domain
    challenge["domain_len"] = challenge["domain_max_len"] = len(domain)
    challenge["domain_offset"] = 56
    info = pairs.getData()
    challenge["TargetInfoFields"] = info
    challenge["TargetInfoFields_len"] = challenge["TargetInfoFields_max_len"] = len(info)
    challenge["TargetInfoFields_offset"] = 56 + len(domain)
    challenge["Version"] = b"\x0a\x00\x63\x45\x00\x00\x00\x0f"
    challenge["VersionLen"] = 8
    return challenge.getData()


def blob_av_pairs(blob):
    # NTLMv2_CLIENT_CHALLENGE: 28 octets of fixed fields, then AV pairs.
    pairs, offset = {}, 28
    while offset + 4 <= len(blob):
        av_id, length = struct.unpack_from("<HH", blob, offset)
        offset += 4
        if av_id == ntlm.NTLMSSP_AV_EOL:
            break
        pairs[av_id] = blob[offset:offset + length]
        offset += length
    return pairs


def verify(negotiate, challenge, server_challenge, message):
    auth = ntlm.NTLMAuthChallengeResponse()
    auth.fromString(message)
    user = auth["user_name"].decode("utf-16le")
    domain = auth["domain_name"].decode("utf-16le")
    proof_and_blob = auth["ntlm"]
    log("user=%r domain=%r nt_len=%d" % (user, domain, len(proof_and_blob)))
    if len(proof_and_blob) <= 24:
        return None, "not an NTLMv2 response"
    password = password_for(user, domain)
    if password is None:
        return None, "unknown user"
    key = ntlm.NTOWFv2(user, password, domain)
    proof, blob = proof_and_blob[:16], proof_and_blob[16:]
    if not hmac.compare_digest(hmac_md5(key, server_challenge + blob), proof):
        return None, "wrong password"
    pairs = blob_av_pairs(blob)
    av_flags = struct.unpack("<L", pairs.get(ntlm.NTLMSSP_AV_FLAGS, b"\0\0\0\0"))[0]
    if av_flags & 0x2:
        # The MIC sits after the fixed fields and the version (offset 72).
        session_base_key = hmac_md5(key, proof)
        zeroed = message[:72] + b"\0" * 16 + message[88:]
        mic = hmac_md5(session_base_key, negotiate + challenge + zeroed)
        if not hmac.compare_digest(mic, message[72:88]):
            return None, "wrong MIC"
        log("MIC verified")
    elif CONFIG.get("timestamp", True):
        return None, "no MIC although the challenge had a time stamp"
    return user, None


def main():
    negotiate = challenge = server_challenge = None
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        command, _, payload = line.partition(" ")
        try:
            data = base64.b64decode(payload)
        except Exception:
            data = b""
        if command == "YR":
            negotiate = data
            server_challenge = os.urandom(8)
            challenge = build_challenge(server_challenge)
            reply = "TT " + base64.b64encode(challenge).decode()
        elif command == "KK" and challenge is not None:
            try:
                user, reason = verify(negotiate, challenge, server_challenge, data)
            except Exception as error:
                user, reason = None, "unreadable AUTHENTICATE: %s" % error
            reply = ("AF " + user) if user else ("NA " + reason)
            challenge = None
        else:
            reply = "BH unexpected " + command
        log(reply[:2] + (" " + reply[3:] if reply.startswith("NA") else ""))
        sys.stdout.write(reply + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
