"""Signs messages with dkimpy.

Usage: dkimpy_sign.py KEY SELECTOR DOMAIN JOB...
JOB is "hcanon,bcanon,algorithm,length,headers,infile,outfile"; length 1
adds l=, headers is a colon list (a name twice signs two fields) or "-"
for dkimpy's default set. The signed message goes to outfile.
"""
import sys

import dkim

key_file, selector, domain = sys.argv[1:4]
key = open(key_file, "rb").read()
for job in sys.argv[4:]:
    hcanon, bcanon, algorithm, length, headers, infile, outfile = job.split(",")
    message = open(infile, "rb").read()
    include = None if headers == "-" else [h.encode() for h in headers.split(":")]
    signature = dkim.sign(message, selector.encode(), domain.encode(), key,
                          canonicalize=(hcanon.encode(), bcanon.encode()),
                          signature_algorithm=algorithm.encode(),
                          include_headers=include, length=length == "1")
    open(outfile, "wb").write(signature + message)
