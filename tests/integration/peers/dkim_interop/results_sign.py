"""Signs messages with dkimpy, RSA or Ed25519.

Usage: results_sign.py JOB...
JOB is "algorithm,selector,domain,keyfile,infile,outfile[,headers]":
keyfile is a PEM RSA key, or for ed25519-sha256 the base64 of the 32-octet
seed; headers is a colon list (dkimpy's default set when left out).
"""
import sys

import dkim

for job in sys.argv[1:]:
    algorithm, selector, domain, keyfile, infile, outfile, *rest = job.split(",")
    message = open(infile, "rb").read()
    include = [h.encode() for h in rest[0].split(":")] if rest else None
    signature = dkim.sign(message, selector.encode(), domain.encode(),
                          open(keyfile, "rb").read().strip(),
                          canonicalize=(b"relaxed", b"simple"),
                          signature_algorithm=algorithm.encode(),
                          include_headers=include)
    open(outfile, "wb").write(signature + message)
