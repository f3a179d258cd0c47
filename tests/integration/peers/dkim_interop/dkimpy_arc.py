"""ARC with dkimpy, the key record given by a DNS stand-in (no lookups).

Usage: dkimpy_arc.py sign SELECTOR DOMAIN KEY_PEM SRV_ID < MESSAGE > SEALED
       dkimpy_arc.py verify PUBLIC_KEY_BASE64_FILE MESSAGE...
sign adds one ARC set (the hop's Authentication-Results must name SRV_ID);
verify prints the chain validation status of each message, one a line.
"""
import sys

import dkim

if sys.argv[1] == "sign":
    selector, domain, key, srv_id = (a.encode() for a in sys.argv[2:6])
    message = sys.stdin.buffer.read()
    fields = dkim.arc_sign(message, selector, domain, open(key, "rb").read(), srv_id)
    sys.stdout.buffer.write(b"".join(fields) + message)
else:
    record = b"v=DKIM1; k=rsa; p=" + b"".join(open(sys.argv[2], "rb").read().split())

    def dnsfunc(name, timeout=5):
        return record

    for path in sys.argv[3:]:
        cv, _, reason = dkim.arc_verify(open(path, "rb").read(), dnsfunc=dnsfunc)
        # None: a hop recorded cv=fail and dkimpy calls the chain terminated.
        print(cv.decode() if cv else "terminated", reason)
