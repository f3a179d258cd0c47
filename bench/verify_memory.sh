#!/bin/bash
# Peak memory of `dkimcheck verify` on a 5 MB message above its peak on a
# 4 KB one, as a multiple of the 5 MB message's size: for a plain text body
# (kept by the message, as lines) and for a base64 attachment (decoded, not
# kept). The messages carry a DKIM-Signature whose body hash does not match:
# the whole body is read, loaded and hashed, and no key lookup follows.
# Usage: bench/verify_memory.sh [path/to/dkimcheck]  (default build/app/dkimcheck)
set -eu
dkimcheck=${1:-build/app/dkimcheck}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

/usr/bin/python3 - "$dir" <<'PY'
import base64, random, sys
words = ["the", "quarterly", "report", "shows", "a", "steady", "increase", "in",
         "mail", "volume,", "and", "DKIM"]
header = ("DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n"
          " s=sel; h=from:to:subject; bh=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=;\r\n"
          " b=AAAA\r\n"
          "From: Ann <ann@example.org>\r\nTo: Bob <bob@example.net>\r\n"
          "Subject: Quarterly report\r\nMIME-Version: 1.0\r\n"
          "Content-Type: text/plain; charset=us-ascii\r\n\r\n")
rnd = random.Random(7)
for name, size in (("small.eml", 4096), ("large.eml", 5 * 1024 * 1024)):
    out, total = [header], len(header)
    while total < size:
        line = ""
        while len(line) < 70:
            line += rnd.choice(words) + rnd.choice(["  ", "\t"] + [" "] * 14)
        out.append(line + "\r\n")
        total += len(line) + 2
    with open(f"{sys.argv[1]}/{name}", "w", newline="") as f:
        f.write("".join(out))
attachment = header.replace("text/plain; charset=us-ascii",
                            'multipart/mixed; boundary="b1"')
attachment += ("--b1\r\nContent-Type: application/octet-stream\r\n"
               "Content-Transfer-Encoding: base64\r\n\r\n")
data = base64.encodebytes(rnd.randbytes(5 * 1024 * 1024 * 3 // 4)).decode()
attachment += data.replace("\n", "\r\n") + "--b1--\r\n"
with open(f"{sys.argv[1]}/attachment.eml", "w", newline="") as f:
    f.write(attachment)
PY

peak_kb() {
  /usr/bin/time -v "$dkimcheck" verify "$1" 2>&1 >/dev/null |
    awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }'
}
small=$(peak_kb "$dir/small.eml")
echo "peak RSS of the 4 KB message: ${small} kB"
for kind in large:text attachment:attachment; do
  file="$dir/${kind%%:*}.eml"
  large=$(peak_kb "$file")
  bytes=$(stat -c %s "$file")
  awk -v s="$small" -v l="$large" -v b="$bytes" -v k="${kind#*:}" 'BEGIN {
    printf "5 MB %s message: %d kB, above the 4 KB run: %.2fx the message\n", k, l, (l - s) * 1024 / b }'
done
