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
