#!/bin/bash
# Peak memory and CPU time of `dkimcheck verify` on one large message of each
# shape below: peak RSS above the run on a 4 KB message, as a multiple of the
# large message's size, and user + system seconds. Ordinary mail is meant to
# stay within 2x, any other shape within 4x.
#   text          plain text lines of about 70 characters (ordinary)
#   attachment    a base64 attachment (ordinary; decoded, not kept)
#   empty-lines   a body of empty lines
#   char-lines    a body of one-character lines
#   lf-lines      one-character lines ended by LF alone (the file grows by a
#                 CR per line when read)
#   nested        multipart parts nested 20 deep around a text part
#   fields        a header of fields "X:y" (15 million at MB=75)
#   long-line     one line as long as the message
#   pieces        a part whose file name comes in numbered RFC 2231 pieces
# The messages carry a DKIM-Signature whose body hash does not match: the
# whole body is read, loaded and hashed, and no key lookup follows.
# Usage: [MB=size] [SHAPES="text nested ..."] [ARGS=--json] bench/verify_memory.sh [path/to/dkimcheck]
# MB is each large message's size in megabytes (default 10; the hostile
# shapes are meant to hold up to MB=250, within the 256 MB limit).
set -eu
dkimcheck=${1:-build/app/dkimcheck}
mb=${MB:-10}
shapes=${SHAPES:-text attachment empty-lines char-lines lf-lines nested fields long-line pieces}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

/usr/bin/python3 - "$dir" "$mb" "$shapes" <<'PY'
import base64, random, sys
out_dir, size = sys.argv[1], int(float(sys.argv[2]) * 1024 * 1024)
wanted = set(sys.argv[3].split()) | {"small"}
words = ["the", "quarterly", "report", "shows", "a", "steady", "increase", "in",
         "mail", "volume,", "and", "DKIM"]
signature = ("DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;\r\n"
             " s=sel; h=from:to:subject; bh=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=;\r\n"
             " b=AAAA\r\n"
             "From: Ann <ann@example.org>\r\nTo: Bob <bob@example.net>\r\n"
             "Subject: Quarterly report\r\nMIME-Version: 1.0\r\n")
plain = "Content-Type: text/plain; charset=us-ascii\r\n\r\n"
rnd = random.Random(7)

def text_lines(size):
    # A block of random lines repeated: large messages are written quickly.
    out, total = [], 0
    while total < min(size, 1 << 20):
        line = ""
        while len(line) < 70:
            line += rnd.choice(words) + rnd.choice(["  ", "\t"] + [" "] * 14)
        out.append(line + "\r\n")
        total += len(line) + 2
    block = "".join(out)
    return block * max(1, size // len(block))

def write(name, make):
    if name not in wanted:
        return
    with open(f"{out_dir}/{name}.eml", "w", newline="", encoding="latin-1") as f:
        f.write(make())

def multipart(boundary, inner):
    return (f'Content-Type: multipart/mixed; boundary="{boundary}"\r\n\r\n'
            f"--{boundary}\r\n{inner}\r\n--{boundary}--\r\n")

write("small", lambda: signature + plain + text_lines(4096))
write("text", lambda: signature + plain + text_lines(size))
write("attachment", lambda: signature + multipart(
    "b1", "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n"
    + base64.encodebytes(rnd.randbytes(size * 3 // 4)).decode().replace("\n", "\r\n")))
write("empty-lines", lambda: signature + plain + "\r\n" * (size // 2))
write("char-lines", lambda: signature + plain + "x\r\n" * (size // 3))
write("lf-lines", lambda: (signature + plain).replace("\r\n", "\n") + "x\n" * (size // 2))

def nested():
    text = plain + text_lines(size)
    for level in range(20):
        text = multipart(f"level{level}", text)
    return signature + text

write("nested", nested)
write("fields", lambda: signature + "X:y\r\n" * (size // 5) + plain + "body\r\n")
write("long-line", lambda: signature + plain + "x" * size + "\r\n")
write("pieces", lambda: signature + multipart(
    "b1", "Content-Type: application/octet-stream\r\nContent-Disposition: attachment"
    + "".join(f";\r\n filename*{k}*=%41%42" for k in range(size // 24)) + "\r\n\r\nAAAA"))
PY

run() {
  # shellcheck disable=SC2086 # ARGS holds options, one word each
  /usr/bin/time -f "%M %U %S" "$dkimcheck" verify ${ARGS:-} "$1" 2>&1 >/dev/null | tail -n 1
}
read -r small _ <<<"$(run "$dir/small.eml")"
echo "peak RSS of the 4 KB message: ${small} kB"
printf '%-12s %10s %12s %10s %8s\n' shape "size kB" "peak kB" "x message" "CPU s"
for shape in $shapes; do
  file="$dir/$shape.eml"
  read -r peak user system <<<"$(run "$file")"
  awk -v n="$shape" -v s="$small" -v p="$peak" -v b="$(stat -c %s "$file")" -v u="$user" \
    -v y="$system" 'BEGIN {
    printf "%-12s %10d %12d %10.2f %8.2f\n", n, b / 1024, p, (p - s) * 1024 / b, u + y }'
done
