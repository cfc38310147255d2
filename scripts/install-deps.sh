#!/usr/bin/env bash
# The one list of what the project needs from outside: Debian packages and npm packages.
# Idempotent. As root it installs what is missing; otherwise it prints the command to run.
set -euo pipefail

debs=(
  g++ cmake ninja-build ccache make pkg-config
  libboost1.81-dev libssl-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  curl
  chromium nodejs
)
# Debian's npm conflicts with a nodejs that bundles its own.
command -v npm >/dev/null 2>&1 || debs+=(npm)

# `install-deps.sh windows`: only what `make windows` and `make windows-test` need: the
# mingw-w64 cross compiler (posix threads), Wine, and dpkg-dev for `apt-get source` of
# Debian's openssl. The Linux build and tests never need these.
# `install-deps.sh bench`: the build and test list plus the benchmarks' tools.
mode="${1:-}"
case "$mode" in
  "") ;;
  bench)
    debs+=(hyperfine wrk nginx-light)
    ;;
  windows)
    debs=(
      g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev xz-utils
      cmake ninja-build ccache make libboost1.81-dev openssl python3
    )
    ;;
  *) echo "usage: install-deps.sh [bench|windows]" >&2; exit 2 ;;
esac

# The page tests' npm packages, pinned by tests/browser/package-lock.json and kept in that
# folder. Runs only when the installed version differs from the pinned one.
browser_test_packages() {
  local dir want have
  dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/browser"
  want="$(node -p "require('$dir/package-lock.json').packages['node_modules/playwright-core'].version")"
  have="$(node -p "require('$dir/node_modules/playwright-core/package.json').version" 2>/dev/null || true)"
  [ "$want" = "$have" ] && return 0
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
}

missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  [ "$mode" = windows ] || browser_test_packages
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]}" >&2
  echo "run: sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# Packages with services (nginx) must not start them: the benchmarks start their own,
# on 127.0.0.1 only.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' > "$policy" && chmod +x "$policy"
  trap 'rm -f "$policy"' EXIT
fi
apt-get install -y -qq --no-install-recommends "${missing[@]}"
[ "$mode" = windows ] || browser_test_packages
