#!/usr/bin/env bash
# The mailbox check against poplib and mpop, one core, best of three:
# Dovecot on loopback with 2000 signed 4 KB messages; `dkimcheck check` over
# plain POP3 and pop3s (every message verified, keys from dnsmasq) against
# poplib's bare RETR loop (plain and TLS), poplib plus dkimpy, and mpop (a C
# client that pipelines its commands and verifies nothing), which keeps the
# messages on the server and delivers every one, old or new, to an mbox file.
#   bench/peers/mailbox_peers.sh       (SCALE=0.25 for a smaller mailbox)
set -euo pipefail
source "$(dirname "$0")/common.sh"
install_bench_packages
[[ -x $DKIMCHECK ]] || { echo "build dkimcheck first ($DKIMCHECK)" >&2; exit 2; }

WORK=$(mktemp -d)
chmod 755 "$WORK"
DOVECOT_PID=""
cleanup() {
  [[ -n $DOVECOT_PID ]] && kill "$DOVECOT_PID" 2>/dev/null && wait "$DOVECOT_PID" 2>/dev/null
  [[ -n ${DNSMASQ_PID:-} ]] && kill "$DNSMASQ_PID" 2>/dev/null && wait "$DNSMASQ_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

$PY "$(dirname "$0")/make_workloads.py" "$KEY" "$WORK/load" "${SCALE:-1}"
start_dnsmasq "$WORK"

make_ca "$WORK"
PASSWORD=bench-secret
start_dovecot "$WORK"
PORT=$POP3_PORT
PORTS=$POP3S_PORT
N=$(ls "$WORK/mail/bench/cur" | wc -l)

timed_check() {
  local start end
  start=$(date +%s.%N)
  pinned "$DKIMCHECK" check --server localhost --user bench --password-file "$WORK/password" \
    --dns "127.0.0.1:$DNS_PORT" "$@" >"$WORK/check.out"
  end=$(date +%s.%N)
  [[ $(grep -c 'DKIM OK' "$WORK/check.out") == "$N" ]] || echo "dkimcheck: not every message verified" >&2
  echo "$end - $start" | bc -l
}
poplib() { pinned $PY "$(dirname "$0")/mailbox_poplib.py" "$@"; }
timed_mpop() {
  local start end
  rm -f "$WORK/mpop.mbox" "$WORK/mpop.uidls"
  start=$(date +%s.%N)
  pinned mpop -C /dev/null --host=localhost --user=bench --auth=user \
    --passwordeval="cat $WORK/password" --keep=on --only-new=off --pipelining=on \
    --uidls-file="$WORK/mpop.uidls" --delivery=mbox,"$WORK/mpop.mbox" --quiet "$@" >/dev/null
  end=$(date +%s.%N)
  [[ $(grep -c '^From ' "$WORK/mpop.mbox") == "$N" ]] || echo "mpop: not every message delivered" >&2
  echo "$end - $start" | bc -l
}

declare -A secs
secs[poplib-bare-plain]=$(best_of_three poplib "$PORT" bench "$PASSWORD")
secs[poplib-bare-tls]=$(best_of_three poplib "$PORTS" bench "$PASSWORD" --tls "$WORK/ca.pem")
secs[poplib+dkimpy-plain]=$(best_of_three poplib "$PORT" bench "$PASSWORD" --dkim "$DNS_PORT")
secs[mpop-plain]=$(best_of_three timed_mpop --port="$PORT" --tls=off)
secs[mpop-tls]=$(best_of_three timed_mpop --port="$PORTS" --tls=on --tls-starttls=off \
  --tls-trust-file="$WORK/ca.pem")
secs[dkimcheck-plain]=$(best_of_three timed_check --port "$PORT" --tls none)
secs[dkimcheck-pop3s]=$(best_of_three timed_check --port "$PORTS" --tls implicit --ca-file "$WORK/ca.pem")

printf '%-22s %10s %14s %10s\n' "mailbox of $N x 4 KB" msg/s "vs bare poplib" "vs mpop"
for k in poplib-bare-plain poplib-bare-tls poplib+dkimpy-plain mpop-plain mpop-tls \
  dkimcheck-plain dkimcheck-pop3s; do
  base=${secs[poplib-bare-plain]}
  mpop=${secs[mpop-plain]}
  if [[ $k == *tls* || $k == *pop3s* ]]; then
    base=${secs[poplib-bare-tls]}
    mpop=${secs[mpop-tls]}
  fi
  printf '%-22s %10.1f %13.2fx %9.2fx\n' "$k" "$(echo "$N / ${secs[$k]}" | bc -l)" \
    "$(echo "$base / ${secs[$k]}" | bc -l)" "$(echo "$mpop / ${secs[$k]}" | bc -l)"
done
