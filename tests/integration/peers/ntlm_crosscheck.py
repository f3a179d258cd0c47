#!/usr/bin/python3
# Recomputes an AUTHENTICATE message's NTLMv2 response and MIC with
# python3-ntlm-auth, a client independent of ours, from the same inputs:
#   ntlm_crosscheck.py USER DOMAIN PASSWORD NEGOTIATE_HEX CHALLENGE_HEX AUTHENTICATE_HEX
# The client challenge comes from the message under test (it is random).
# Prints "OK", or what differs. ntlm-auth hashes MD4 through hashlib, which
# needs OpenSSL's legacy provider (OPENSSL_CONF of the caller).

import hashlib
import hmac
import struct
import sys

from ntlm_auth.compute_response import ComputeResponse
from ntlm_auth.messages import ChallengeMessage

user, domain, password = sys.argv[1], sys.argv[2], sys.argv[3]
negotiate, challenge, message = (bytes.fromhex(a) for a in sys.argv[4:7])


def field(offset):
    length, _, start = struct.unpack_from("<HHL", message, offset)
    return message[start:start + length]


nt = field(20)
if field(36).decode("utf-16le") != user or field(28).decode("utf-16le") != domain:
    print("names differ")
    sys.exit(0)
parsed = ChallengeMessage(challenge)
computer = ComputeResponse(user, password, domain, parsed, 3)
computer._client_challenge = nt[32:40]
has_timestamp = parsed.target_info is not None and parsed.target_info[7] is not None
if not has_timestamp:
    # ntlm-auth takes the time now; use the message's own time instead.
    import ntlm_auth.compute_response as module
    module.get_windows_timestamp = lambda: nt[24:32]
expected, session_key, _ = computer.get_nt_challenge_response(b"", None)
problems = []
if expected != nt:
    problems.append("NT response differs")
if has_timestamp:
    zeroed = message[:72] + b"\0" * 16 + message[88:]
    mic = hmac.new(session_key, negotiate + challenge + zeroed, hashlib.md5).digest()
    if mic != message[72:88]:
        problems.append("MIC differs")
    if field(12) != b"\0" * 24:
        problems.append("LM response is not empty")
else:
    expected_lm = computer.get_lm_challenge_response()
    if expected_lm != field(12):
        problems.append("LM response differs")
print("; ".join(problems) if problems else "OK")
