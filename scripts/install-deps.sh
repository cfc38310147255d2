#!/usr/bin/env bash
# The one list of what the project needs from outside: Debian packages and npm packages.
# Idempotent. As root it installs what is missing; otherwise it prints the command to run.
set -euo pipefail

debs=(
  g++ cmake ninja-build ccache make pkg-config
  libboost1.81-dev libssl-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  curl hyperfine
)

missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]}" >&2
  echo "run: sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
