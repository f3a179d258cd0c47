#!/bin/bash
# Peak memory of `dkimcheck check` for one message of each hostile shape,
# served by a small POP3 server on loopback, above the peak of a run on a
# 4 KB message, as a multiple of the message's size. The bound it is held
# to: 2x for ordinary mail, 4x for any shape.
# Usage: bench/check_memory.sh [path/to/dkimcheck]  (default build/app/dkimcheck)
# SCALE=0.1 shrinks every message.
set -eu
dkimcheck=${1:-build/app/dkimcheck}
scale=${SCALE:-1}
dir=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

/usr/bin/python3 - "$dir" "$scale" <<'PY'
import random, sys
out, scale = sys.argv[1], float(sys.argv[2])
MB = 1024 * 1024
head = ("From: Ann <ann@example.org>\r\nTo: Bob <bob@example.net>\r\n"
        "Subject: shape\r\nMIME-Version: 1.0\r\n")
def write(name, data):
    with open(f"{out}/{name}.eml", "wb") as f:
        f.write(data.encode("latin-1") if isinstance(data, str) else data)
rnd = random.Random(7)
words = ["the", "quarterly", "report", "shows", "a", "steady", "increase", "in", "mail"]
def text(size):
    lines, total = [], 0
    while total < size:
        line = " ".join(rnd.choice(words) for _ in range(12))
        lines.append(line + "\r\n")
        total += len(line) + 2
    return "".join(lines)
write("small", head + "Content-Type: text/plain\r\n\r\n" + text(4096))
write("ordinary", head + "Content-Type: text/plain\r\n\r\n" + text(int(5 * MB * scale)))
write("empty-lines", head + "\r\n" + "\r\n" * int(12 * MB * scale))
write("one-char-lines", head + "\r\n" + "x\r\n" * int(8 * MB * scale))
write("long-line", head + "\r\n" + "y" * int(100 * MB * scale) + "\r\n")
write("header-fields", "X-F: v\r\n" * int(2 * MB * scale) + head + "\r\nbody\r\n")
inner = "Content-Type: text/plain\r\n\r\n" + text(int(10 * MB * scale))
for depth in range(20):
    inner = (f'Content-Type: multipart/mixed; boundary="b{depth}"\r\n\r\n--b{depth}\r\n'
             + inner + f"\r\n--b{depth}--\r\n")
write("nested-20", head + inner)
PY

# One message per connection: USER, PASS, CAPA, STAT, RETR 1, QUIT.
cat >"$dir/server.py" <<'PY'
import socket, sys
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen()
print(listener.getsockname()[1], flush=True)
while True:
    conn, _ = listener.accept()
    data = open(open(sys.argv[1]).read().strip(), "rb").read()
    lines = data.split(b"\r\n")
    if lines[-1] == b"":
        lines.pop()
    wire = b"".join((b"." if l.startswith(b".") else b"") + l + b"\r\n" for l in lines)
    f = conn.makefile("rb")
    conn.sendall(b"+OK ready\r\n")
    for line in f:
        cmd = line.strip().upper()
        if cmd.startswith(b"RETR"):
            conn.sendall(b"+OK %d octets\r\n" % len(data) + wire + b".\r\n")
        elif cmd == b"STAT":
            conn.sendall(b"+OK 1 %d\r\n" % len(data))
        elif cmd == b"CAPA":
            conn.sendall(b"+OK\r\nPIPELINING\r\n.\r\n")
        elif cmd == b"QUIT":
            conn.sendall(b"+OK\r\n")
            break
        else:
            conn.sendall(b"+OK\r\n")
    conn.close()
PY
/usr/bin/python3 "$dir/server.py" "$dir/current" >"$dir/port" &
server_pid=$!
for _ in $(seq 50); do [[ -s $dir/port ]] && break; sleep 0.1; done
port=$(cat "$dir/port")

peak_kb() {
  echo "$dir/$1.eml" >"$dir/current"
  DKIMCHECK_PASSWORD=x /usr/bin/time -v "$dkimcheck" check --server 127.0.0.1 --port "$port" \
    --user u --timeout 60 2>&1 >/dev/null |
    awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }'
}
small=$(peak_kb small)
echo "peak RSS of the 4 KB message: ${small} kB"
for shape in ordinary empty-lines one-char-lines long-line header-fields nested-20; do
  kb=$(peak_kb "$shape")
  bytes=$(stat -c %s "$dir/$shape.eml")
  awk -v s="$small" -v l="$kb" -v b="$bytes" -v k="$shape" 'BEGIN {
    printf "%-15s %7.1f MB: %8d kB, above the 4 KB run: %.2fx the message\n", k, b / 1048576, l,
      (l - s) * 1024 / b }'
done
