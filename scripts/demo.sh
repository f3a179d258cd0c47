#!/usr/bin/env bash
# The demo: builds dkimcheck, serves a sample mailbox with Dovecot (POP3 and
# IMAP from the same Maildir) and its DKIM keys with NSD (DNS), all on
# loopback only, checks the mailbox with "dkimcheck check" over POP3, then
# over IMAP, then opens the window for the same mailbox when a display is
# available. The servers are stopped and their files removed at the end.
# Run as root on Debian 12, from anywhere: bash scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

if [[ $(id -u) -ne 0 ]]; then
  echo "demo.sh: run as root (it installs packages and starts Dovecot)" >&2
  exit 2
fi

echo "== Installing what is missing and building"
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target dkimcheck dkimcheck-gui

run=$(mktemp -d /tmp/dkimcheck-demo.XXXXXX)
chmod 755 "$run"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$run"
}
trap cleanup EXIT

free_port() {  # $1: tcp or udp
  /usr/bin/python3 -c 'import socket, sys
kind = socket.SOCK_STREAM if sys.argv[1] == "tcp" else socket.SOCK_DGRAM
s = socket.socket(socket.AF_INET, kind); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' "$1"
}

echo "== Making the sample mailbox (a throwaway key signs the messages)"
/usr/bin/python3 app/demo/make_sample_mailbox.py "$run/sample"

# The mailbox of the window's design-time values, read from its settings file.
design_value() { sed -n "s/^$1=//p" app/gui/dkimcheck-gui.ini; }
user=$(design_value UserName)
password=$(design_value Password)
maildir="$run/mail/$user"
mkdir -p "$maildir/cur" "$maildir/new" "$maildir/tmp" "$run/home"
i=0
for message in "$run"/sample/messages/*.eml; do
  i=$((i + 1))
  # Dovecot numbers new maildir files by the time stamp in their names.
  cp "$message" "$maildir/cur/$((1700000000 + i)).M${i}P1.demo:2,"
done
chown -R dovecot:dovecot "$run/mail" "$run/home"
printf '%s:{PLAIN}%s\n' "$user" "$password" >"$run/users"
chown dovecot:dovecot "$run/users"
chmod 600 "$run/users"
printf '%s\n' "$password" >"$run/password"
chmod 600 "$run/password"

pop3_port=$(free_port tcp)
imap_port=$(free_port tcp)
dns_port=$(free_port udp)

mkdir -p "$run/dovecot"
cat >"$run/dovecot.conf" <<CONF
base_dir = $run/dovecot/base
state_dir = $run/dovecot/state
log_path = $run/dovecot.log
protocols = pop3 imap
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
auth_failure_delay = 0
# Keep the user name as typed (Dovecot lowercases it by default).
auth_username_format = %u
mail_uid = dovecot
mail_gid = dovecot
first_valid_uid = 1
default_login_user = dovenull
default_internal_user = dovecot
mail_location = maildir:$run/mail/%n
pop3_uidl_format = %08Xu%08Xv
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%n $run/users
}
userdb {
  driver = static
  args = uid=dovecot gid=dovecot home=$run/home/%n
}
service pop3-login {
  inet_listener pop3 {
    address = 127.0.0.1
    port = $pop3_port
  }
  inet_listener pop3s {
    port = 0
  }
}
service imap-login {
  inet_listener imap {
    address = 127.0.0.1
    port = $imap_port
  }
  inet_listener imaps {
    port = 0
  }
}
CONF

cat >"$run/nsd.conf" <<CONF
server:
  ip-address: 127.0.0.1
  port: $dns_port
  username: ""
  chroot: ""
  database: ""
  zonesdir: "$run/sample"
  pidfile: "$run/nsd.pid"
  xfrdfile: "$run/xfrd.state"
  xfrdir: "$run"
  zonelistfile: "$run/zone.list"
  logfile: "$run/nsd.log"
  server-count: 1
remote-control:
  control-enable: no
zone:
  name: example.test
  zonefile: "example.test.zone"
CONF

echo "== Starting Dovecot on 127.0.0.1:$pop3_port (POP3) and 127.0.0.1:$imap_port (IMAP)," \
  "NSD on 127.0.0.1:$dns_port"
dovecot -F -c "$run/dovecot.conf" &
pids+=($!)
nsd -d -c "$run/nsd.conf" &
pids+=($!)

wait_for() {  # $1: what, $2: test command
  for _ in $(seq 100); do
    if eval "$2" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "demo.sh: $1 did not start; its log:" >&2
  cat "$run/$1.log" >&2 2>/dev/null || true
  exit 1
}
wait_for dovecot "(exec 3<>/dev/tcp/127.0.0.1/$pop3_port) 2>/dev/null"
wait_for dovecot "(exec 3<>/dev/tcp/127.0.0.1/$imap_port) 2>/dev/null"
wait_for nsd "grep -q 'zone example.test.*serial' '$run/nsd.log' || (exec 3<>/dev/tcp/127.0.0.1/$dns_port)"

echo "== dkimcheck check --server 127.0.0.1 --port $pop3_port --user $user --dns 127.0.0.1:$dns_port"
echo
"$top/build/app/dkimcheck" check --server 127.0.0.1 --port "$pop3_port" --user "$user" \
  --password-file "$run/password" --dns "127.0.0.1:$dns_port"
echo

echo "== The same mailbox over IMAP: dkimcheck check --protocol imap --port $imap_port ..."
echo
"$top/build/app/dkimcheck" check --protocol imap --server 127.0.0.1 --port "$imap_port" \
  --user "$user" --password-file "$run/password" --dns "127.0.0.1:$dns_port"
echo

if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
  echo "== Opening the window (press Check Mail; close it to end the demo)"
  "$top/build/app/dkimcheck-gui" --server 127.0.0.1 --port "$pop3_port" --user "$user" \
    --dns "127.0.0.1:$dns_port" || true
else
  echo "== No display: the window is left out (run under X or with xvfb-run to see it)"
fi
