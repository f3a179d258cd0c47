#!/usr/bin/env bash
# The IMAP mailbox check against imaplib and mbsync, one core, the best of
# five rounds (ROUNDS=n): Dovecot on loopback with 2000 signed 4 KB messages
# in INBOX; `dkimcheck check --protocol imap` over plain IMAP and imaps (every
# message verified, keys from dnsmasq) against Python's imaplib fetching every message
# with BODY.PEEK[] and verifying none (one UID FETCH a message, and all in one
# command; plain and TLS), and mbsync copying the folder to an empty Maildir.
#   bench/peers/mailbox_imap.sh       (SCALE=0.25 for a smaller mailbox)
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
N=$(ls "$WORK/mail/bench/cur" | wc -l)

timed_check() {
  local start end
  start=$(date +%s.%N)
  pinned "$DKIMCHECK" check --protocol imap --server localhost --user bench \
    --password-file "$WORK/password" --dns "127.0.0.1:$DNS_PORT" "$@" >"$WORK/check.out"
  end=$(date +%s.%N)
  [[ $(grep -c 'DKIM OK' "$WORK/check.out") == "$N" ]] || echo "dkimcheck: not every message verified" >&2
  echo "$end - $start" | bc -l
}
imaplib() { pinned $PY "$(dirname "$0")/mailbox_imaplib.py" "$@"; }

# mbsync pulls INBOX into an empty Maildir each round (SSLType IMAPS or None),
# without fsync: nothing else in this comparison waits for the disk.
mbsync_copy() {
  local port=$1 ssl=$2 start end
  rm -rf "$WORK/copy" "$WORK/mbsync-state"
  mkdir -p "$WORK/copy" "$WORK/mbsync-state"
  cat >"$WORK/mbsyncrc" <<RC
FSync no

IMAPAccount bench
Host localhost
Port $port
User bench
PassCmd "cat $WORK/password"
AuthMechs LOGIN
SSLType $ssl
CertificateFile $WORK/ca.pem

IMAPStore far
Account bench

MaildirStore near
Path $WORK/copy/
Inbox $WORK/copy/INBOX

Channel bench
Far :far:
Near :near:
Patterns INBOX
Sync Pull
Create Near
SyncState $WORK/mbsync-state/
RC
  start=$(date +%s.%N)
  # Its only words on standard error: the clear-text password warning.
  pinned mbsync -q -c "$WORK/mbsyncrc" bench 2>/dev/null
  end=$(date +%s.%N)
  [[ $(find "$WORK/copy/INBOX/cur" "$WORK/copy/INBOX/new" -type f | wc -l) == "$N" ]] ||
    echo "mbsync: not every message copied" >&2
  echo "$end - $start" | bc -l
}

# One timing of a contender by name.
measure() {
  case $1 in
    imaplib-bare-plain) imaplib "$IMAP_PORT" bench "$PASSWORD" ;;
    imaplib-bare-tls) imaplib "$IMAPS_PORT" bench "$PASSWORD" --tls "$WORK/ca.pem" ;;
    imaplib-1cmd-plain) imaplib "$IMAP_PORT" bench "$PASSWORD" --one-command ;;
    imaplib-1cmd-tls) imaplib "$IMAPS_PORT" bench "$PASSWORD" --tls "$WORK/ca.pem" --one-command ;;
    mbsync-plain) mbsync_copy "$IMAP_PORT" None ;;
    mbsync-tls) mbsync_copy "$IMAPS_PORT" IMAPS ;;
    dkimcheck-plain) timed_check --port "$IMAP_PORT" --tls none ;;
    dkimcheck-imaps) timed_check --port "$IMAPS_PORT" --tls implicit --ca-file "$WORK/ca.pem" ;;
  esac
}

# Rounds of every contender one after the other, the best of each kept: the
# load of a shared machine drifts, and then falls alike on all of them.
CONTENDERS=(imaplib-bare-plain imaplib-bare-tls imaplib-1cmd-plain imaplib-1cmd-tls mbsync-plain
  mbsync-tls dkimcheck-plain dkimcheck-imaps)
declare -A secs
for _ in $(seq "${ROUNDS:-5}"); do
  for k in "${CONTENDERS[@]}"; do
    t=$(measure "$k")
    if [[ -z ${secs[$k]:-} ]] || awk "BEGIN{exit !($t < ${secs[$k]})}"; then secs[$k]=$t; fi
  done
done

printf '%-20s %10s %16s %12s\n' "folder of $N x 4 KB" msg/s "vs bare imaplib" "vs mbsync"
for k in "${CONTENDERS[@]}"; do
  tls=plain
  [[ $k == *tls* || $k == *imaps* ]] && tls=tls
  printf '%-20s %10.1f %15.2fx %11.2fx\n' "$k" "$(echo "$N / ${secs[$k]}" | bc -l)" \
    "$(echo "${secs[imaplib-bare-$tls]} / ${secs[$k]}" | bc -l)" \
    "$(echo "${secs[mbsync-$tls]} / ${secs[$k]}" | bc -l)"
done
