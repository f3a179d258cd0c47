#!/usr/bin/env bash
# `dkimcheck verify -j 2` against `-j 1` on the 2000 x 4 KB workload (keys
# from dnsmasq), as message files and as one mbox, on the cores given
# (CORES=0,1 by default); best of three rounds. Beside them the ceiling:
# the two halves at once in two one-job processes, one per core. Then the
# peak memory of one
# large mbox of those messages (MBOX_MB, default 256), which must follow
# the largest message, not the mbox.
#   bench/peers/verify_parallel.sh     (SCALE=0.25 for a smaller workload)
set -euo pipefail
source "$(dirname "$0")/common.sh"
install_bench_packages
[[ -x $DKIMCHECK ]] || { echo "build dkimcheck first ($DKIMCHECK)" >&2; exit 2; }
CORES=${CORES:-0,1}

WORK=$(mktemp -d)
cleanup() {
  [[ -n ${DNSMASQ_PID:-} ]] && kill "$DNSMASQ_PID" 2>/dev/null && wait "$DNSMASQ_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

$PY "$(dirname "$0")/make_workloads.py" "$KEY" "$WORK" "${SCALE:-1}" 4k
$PY - "$WORK" <<'PY'
import glob, mailbox, sys
box = mailbox.mbox(sys.argv[1] + "/4k.mbox")
for name in sorted(glob.glob(sys.argv[1] + "/4k/*.eml")):
    box.add(open(name, "rb").read())
box.close()
PY
start_dnsmasq "$WORK"

timed() {
  local start end
  start=$(date +%s.%N)
  taskset -c "$CORES" "$DKIMCHECK" verify --dns "127.0.0.1:$DNS_PORT" "$@" >"$WORK/out"
  end=$(date +%s.%N)
  if awk -F'\t' '$2 != "pass" {bad=1} END {exit !bad}' "$WORK/out"; then echo "a message failed" >&2; fi
  echo "$end - $start" | bc -l
}

n=$(ls "$WORK/4k" | wc -l)
printf '%-8s %-6s %10s %8s\n' input jobs msg/s vs-j1
for input in files mbox; do
  if [[ $input == files ]]; then args=("$WORK/4k"); else args=("$WORK/4k.mbox"); fi
  one=$(echo "$n / $(best_of_three timed -j 1 "${args[@]}")" | bc -l)
  two=$(echo "$n / $(best_of_three timed -j 2 "${args[@]}")" | bc -l)
  printf '%-8s %-6s %10.1f %8s\n' "$input" 1 "$one" -
  printf '%-8s %-6s %10.1f %7.2fx\n' "$input" 2 "$two" "$(echo "$two / $one" | bc -l)"
done

# What the machine allows any split: the two halves of the files checked at
# once by two separate one-job processes, one pinned to each core, sharing
# and handing over nothing. Two virtual cores need not be two whole ones:
# when the cores differ or slow each other down, this stays under 2x too.
IFS=, read -r core_a core_b <<<"$CORES"
mkdir -p "$WORK/half0" "$WORK/half1"
i=0
for f in "$WORK"/4k/*.eml; do
  ln "$f" "$WORK/half$((i % 2))/"
  i=$((i + 1))
done
halves() {
  local start end
  start=$(date +%s.%N)
  taskset -c "$core_a" "$DKIMCHECK" verify -j 1 --dns "127.0.0.1:$DNS_PORT" "$WORK/half0" >"$WORK/out0" &
  taskset -c "$core_b" "$DKIMCHECK" verify -j 1 --dns "127.0.0.1:$DNS_PORT" "$WORK/half1" >"$WORK/out1"
  wait
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
one=$(echo "$n / $(best_of_three timed -j 1 "$WORK/4k")" | bc -l)
both=$(echo "$n / $(best_of_three halves)" | bc -l)
printf '%-8s %-6s %10.1f %7.2fx   (two processes, one per core: the ceiling)\n' halves 1+1 \
  "$both" "$(echo "$both / $one" | bc -l)"

# One large mbox: the 4 KB messages repeated, and one 5 MB message inside.
mb=${MBOX_MB:-256}
$PY - "$WORK" "$mb" <<'PY'
import sys
work, mb = sys.argv[1], int(sys.argv[2])
block = open(work + "/4k.mbox", "rb").read()
big = b"From x\nFrom: a@bench.test\nSubject: big\n\n" + (b"y" * 75 + b"\n") * 70000 + b"\n"
with open(work + "/large.mbox", "wb") as out:
    written = 0
    while written < mb << 20:
        out.write(block)
        written += len(block)
        if written >= (mb << 20) // 2 and big:
            out.write(big)
            big = b""
PY
rss=$( { /usr/bin/time -f '%M' taskset -c "$CORES" "$DKIMCHECK" verify -q --dns "127.0.0.1:$DNS_PORT" \
  "$WORK/large.mbox" >/dev/null; } 2>&1 | tail -1)
echo "mbox of $mb MB with one 5 MB message: peak RSS ${rss} KB"
