"""dkimpy's verdict on the first signature of each message, as an RFC 8601
word, with the key records read from a DNS server.

Usage: results_dkimpy.py DNS_PORT MESSAGE...
Prints "MESSAGE<TAB>WORD<TAB>DETAIL" per message. dkimpy answers a bool
and logs why; the word follows what it logged, as its milter does: a body
hash mismatch or a signature that does not match is fail, a key record that
is missing or unusable (and a refused lookup, which dkimpy counts as
missing) permerror, a DNS time-out temperror, other refusals permerror.
"""
import logging
import sys

import dkim
import dns.exception
import dns.resolver

port = int(sys.argv[1])
resolver = dns.resolver.Resolver(configure=False)
resolver.nameservers = ["127.0.0.1"]
resolver.port = port


def dnsfunc(name, timeout=5):
    if isinstance(name, bytes):
        name = name.decode()
    try:
        answer = resolver.resolve(name, "TXT", raise_on_no_answer=False, lifetime=timeout)
        for rrset in answer.response.answer:
            if rrset.rdtype == dns.rdatatype.TXT:
                return b"".join(list(rrset.items)[0].strings)
    except (dns.resolver.NXDOMAIN, dns.resolver.NoNameservers):
        pass
    except dns.exception.Timeout as e:
        raise dkim.DnsTimeoutError(str(e))
    return None


class Errors(logging.Handler):
    def __init__(self):
        super().__init__(logging.ERROR)
        self.texts = []

    def emit(self, record):
        self.texts.append(record.getMessage())


for path in sys.argv[2:]:
    logger = logging.getLogger(path)
    logger.propagate = False
    errors = Errors()
    logger.addHandler(errors)
    word, detail = "fail", "signature mismatch"
    try:
        d = dkim.DKIM(open(path, "rb").read(), logger=logger)
        if d.verify(dnsfunc=dnsfunc):
            word, detail = "pass", ""
        elif errors.texts:
            detail = errors.texts[-1]
            word = "temperror" if "DnsTimeoutError" in detail else "permerror"
    except dkim.ValidationError as e:
        detail = str(e)
        word = "fail" if "body hash mismatch" in detail else "permerror"
    except dkim.DKIMException as e:
        word, detail = "permerror", str(e)
    print("%s\t%s\t%s" % (path, word, detail))
