#!/usr/bin/env bash
# Verify throughput against the DKIM peers, in one session on one core:
# `dkimcheck verify` (keys from dnsmasq), libopendkim (keys in memory),
# dkimpy and Mail::DKIM (keys from dnsmasq), over three workloads
# (2000 x 4 KB, 200 x 200 KB with a base64 attachment, 20 x 5 MB), best of
# three rounds each, beside the limit from `openssl speed` (one RSA-2048
# verification plus one SHA-256 pass per message) and the floor of reading
# files (verify_floor.c: each file opened, read, hashed and verified, nothing
# parsed).
#   bench/peers/verify_peers.sh        (SCALE=0.25 for smaller workloads,
#                                       CORE=N for another core, BUILD=dir)
set -euo pipefail
source "$(dirname "$0")/common.sh"
install_bench_packages
[[ -x $DKIMCHECK ]] || { echo "build dkimcheck first ($DKIMCHECK)" >&2; exit 2; }

WORK=$(mktemp -d)
cleanup() {
  [[ -n ${DNSMASQ_PID:-} ]] && kill "$DNSMASQ_PID" 2>/dev/null && wait "$DNSMASQ_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

$PY "$(dirname "$0")/make_workloads.py" "$KEY" "$WORK" "${SCALE:-1}"
gcc -O2 -o "$WORK/opendkim_verify" "$(dirname "$0")/opendkim_verify.c" -lopendkim
gcc -O2 -o "$WORK/verify_floor" "$(dirname "$0")/verify_floor.c" -lcrypto
start_dnsmasq "$WORK"
RECORD="v=DKIM1; k=rsa; p=$(openssl pkey -in "$KEY" -pubout -outform DER 2>/dev/null | openssl base64 -A)"

# The limit: RSA-2048 verifications per second and SHA-256 octets per second.
RSA=$(pinned openssl speed -seconds 2 rsa2048 2>/dev/null | awk '/^rsa 2048/ {print $7}')
SHA=$(pinned openssl speed -seconds 2 -evp sha256 -bytes 16384 2>/dev/null |
  awk '/^sha256/ {v=$NF; sub("k","",v); print v*1000}')

# The floor: each file opened, read, hashed and RSA-verified, nothing parsed.
timed_floor() {
  local start end
  start=$(date +%s.%N)
  pinned "$WORK/verify_floor" "$KEY" "$@" >/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

timed_dkimcheck() {
  local start end
  start=$(date +%s.%N)
  pinned "$DKIMCHECK" verify --dns "127.0.0.1:$DNS_PORT" "$@" >"$WORK/dkimcheck.out"
  end=$(date +%s.%N)
  if awk -F'\t' '$2 != "pass" {bad=1} END {exit !bad}' "$WORK/dkimcheck.out"; then echo "dkimcheck: a message failed" >&2; fi
  echo "$end - $start" | bc -l
}

printf '%-6s %-20s %10s %8s %12s %10s\n' load verifier msg/s MB/s vs-opendkim of-limit
for load in 4k 200k 5m; do
  files=("$WORK/$load"/*.eml)
  n=${#files[@]}
  bytes=$(cat "${files[@]}" | wc -c)
  avg=$(echo "$bytes / $n" | bc -l)
  limit=$(echo "1 / (1 / $RSA + $avg / $SHA)" | bc -l)
  declare -A rate=()
  rate[opendkim]=$(echo "$n / $(best_of_three pinned "$WORK/opendkim_verify" "$RECORD" "${files[@]}")" | bc -l)
  rate[floor]=$(echo "$n / $(best_of_three timed_floor "${files[@]}")" | bc -l)
  rate[dkimcheck]=$(echo "$n / $(best_of_three timed_dkimcheck "${files[@]}")" | bc -l)
  rate[dkimpy]=$(echo "$n / $(best_of_three pinned $PY "$(dirname "$0")/verify_dkimpy.py" "$DNS_PORT" "${files[@]}")" | bc -l)
  rate[maildkim]=$(echo "$n / $(best_of_three pinned perl "$(dirname "$0")/verify_maildkim.pl" "$DNS_PORT" "${files[@]}")" | bc -l)
  printf '%-6s %-20s %10.1f %8.1f %12s %9.1f%%\n' "$load" "limit (openssl)" "$limit" \
    "$(echo "$limit * $avg / 1048576" | bc -l)" - 100
  for v in floor dkimcheck opendkim maildkim dkimpy; do
    r=${rate[$v]}
    printf '%-6s %-20s %10.1f %8.1f %11.2fx %9.1f%%\n' "$load" "$v" "$r" \
      "$(echo "$r * $avg / 1048576" | bc -l)" "$(echo "$r / ${rate[opendkim]}" | bc -l)" \
      "$(echo "100 * $r / $limit" | bc -l)"
  done
  unset rate
done
