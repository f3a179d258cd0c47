#!/usr/bin/env bash
# Installs the Debian packages listed in deps/apt/*.list that are missing.
# Safe to run again: nothing is fetched when everything is present.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t wanted < <(sed -e 's/#.*//' deps/apt/*.list | tr -s ' \t' '\n' | grep -v '^$' | sort -u)
missing=()
for pkg in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The Node peers of the tests (deps/npm), installed from their lock file.
# Debian's nodejs and npm only where the machine has no Node of its own, since
# another Node's npm and Debian's npm package exclude each other.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "Installing: nodejs npm"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends nodejs npm
fi
# npm ci leaves its own copy of the lock file in node_modules: a lock file
# newer than that copy (or none) means the tree is not what the lock says.
if [[ ! -e deps/npm/node_modules/.package-lock.json ||
  deps/npm/package-lock.json -nt deps/npm/node_modules/.package-lock.json ]]; then
  echo "Installing the Node packages of deps/npm"
  npm ci --prefix deps/npm --no-audit --no-fund
fi
