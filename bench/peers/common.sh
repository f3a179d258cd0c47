# Shared by the peer benchmarks: packages, paths, pinning, dnsmasq.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build}
DKIMCHECK=${DKIMCHECK:-$BUILD/app/dkimcheck}
KEY=$ROOT/tests/integration/peers/dkim/rsa2048.pem
CORE=${CORE:-1}
PY=/usr/bin/python3

install_bench_packages() {
  local missing=()
  for pkg in $(sed -e 's/#.*//' "$ROOT/deps/apt/bench/peers.list"); do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
  fi
}

free_port() { $PY -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

pinned() { taskset -c "$CORE" "$@"; }

# dnsmasq on loopback serving the key record of sel._domainkey.bench.test.
start_dnsmasq() {
  local dir=$1 port
  port=$(free_port)
  local p
  p=$(openssl pkey -in "$KEY" -pubout -outform DER 2>/dev/null | openssl base64 -A)
  {
    echo "listen-address=127.0.0.1"
    echo "bind-interfaces"
    echo "no-resolv"
    echo "no-hosts"
    echo "port=$port"
    echo "local=/bench.test/"
    # dnsmasq serves its own records with TTL 0 unless told; published keys
    # carry an hour or more.
    echo "local-ttl=3600"
    echo "txt-record=sel._domainkey.bench.test,\"v=DKIM1; k=rsa; p=${p:0:200}\",\"${p:200}\""
  } >"$dir/dnsmasq.conf"
  dnsmasq -k --conf-file="$dir/dnsmasq.conf" --pid-file= 2>"$dir/dnsmasq.log" &
  DNSMASQ_PID=$!
  DNS_PORT=$port
  for _ in $(seq 50); do
    $PY -c "import socket,sys; s=socket.socket(); s.settimeout(0.1); sys.exit(s.connect_ex(('127.0.0.1',$port)))" && return 0
    sleep 0.1
  done
  echo "dnsmasq did not start" >&2
  return 1
}

# Best of three: the smallest of three timings of a command that prints seconds.
best_of_three() {
  local best="" t
  for _ in 1 2 3; do
    t=$("$@")
    if [[ -z $best ]] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
  done
  echo "$best"
}

# A throwaway CA ($dir/ca.pem) and a server certificate for localhost.
make_ca() {
  local dir=$1
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench-ca -keyout "$dir/ca.key" \
    -out "$dir/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout "$dir/server.key" \
    -out "$dir/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$dir/san.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 2 -extfile "$dir/san.ext" -out "$dir/server.pem" 2>/dev/null
}

# Dovecot on loopback serving the messages of $dir/load/4k to user bench
# (password $PASSWORD) from one Maildir, over POP3 ($POP3_PORT, pop3s
# $POP3S_PORT) and IMAP ($IMAP_PORT, imaps $IMAPS_PORT); needs make_ca first.
start_dovecot() {
  local dir=$1 i=0 f
  mkdir -p "$dir/mail/bench/cur" "$dir/mail/bench/new" "$dir/mail/bench/tmp" "$dir/home"
  for f in "$dir/load/4k"/*.eml; do
    i=$((i + 1))
    cp "$f" "$dir/mail/bench/cur/$((1700000000 + i)).$i.bench:2,S"
  done
  chown -R dovecot:dovecot "$dir/mail" "$dir/home"
  echo "bench:{PLAIN}$PASSWORD" >"$dir/users"
  POP3_PORT=$(free_port)
  POP3S_PORT=$(free_port)
  IMAP_PORT=$(free_port)
  IMAPS_PORT=$(free_port)
  cat >"$dir/dovecot.conf" <<CONF
base_dir = $dir/run
state_dir = $dir/state
log_path = $dir/dovecot.log
protocols = pop3 imap
listen = 127.0.0.1
disable_plaintext_auth = no
auth_mechanisms = plain login
auth_failure_delay = 0
first_valid_uid = 1
mail_uid = dovecot
mail_gid = dovecot
default_login_user = dovenull
default_internal_user = dovecot
mail_location = maildir:$dir/mail/%n
ssl = yes
ssl_cert = <$dir/server.pem
ssl_key = <$dir/server.key
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%n $dir/users
}
userdb {
  driver = static
  args = uid=dovecot gid=dovecot home=$dir/home/%n
}
service pop3-login {
  inet_listener pop3 {
    port = $POP3_PORT
  }
  inet_listener pop3s {
    port = $POP3S_PORT
    ssl = yes
  }
  service_count = 0
  process_min_avail = 0
}
service pop3 {
  service_count = 0
}
service imap-login {
  inet_listener imap {
    port = $IMAP_PORT
  }
  inet_listener imaps {
    port = $IMAPS_PORT
    ssl = yes
  }
  service_count = 0
  process_min_avail = 0
}
service imap {
  service_count = 0
}
# Room for every process the two protocols may start (Dovecot warns otherwise).
service auth {
  client_limit = 4096
}
CONF
  dovecot -F -c "$dir/dovecot.conf" &
  DOVECOT_PID=$!
  for _ in $(seq 50); do
    $PY -c "import socket,sys; s=socket.socket(); sys.exit(s.connect_ex(('127.0.0.1',$IMAP_PORT)))" && break
    sleep 0.1
  done
  echo "$PASSWORD" >"$dir/password"
}
