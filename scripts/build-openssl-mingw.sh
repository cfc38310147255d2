#!/usr/bin/env bash
# Static OpenSSL 3 libraries for the Windows build, made with mingw-w64 from Debian's own
# source package, because Debian ships no OpenSSL for mingw.
#   scripts/build-openssl-mingw.sh PREFIX
# Installs headers and static libraries under PREFIX (include/, lib/) and writes
# PREFIX/.built naming the source version and the settings. A later run with the same
# settings does nothing, so the result serves as a cache.
set -euo pipefail

prefix="$(realpath -m "${1:?usage: build-openssl-mingw.sh PREFIX}")"
work="$prefix.work"
stamp="$prefix/.built"

cross=x86_64-w64-mingw32
# The settings, part of the cache key. The folder for openssl.cnf and cert.pem is one that
# only administrators may write on Windows, so no user can plant trust there; the program
# itself trusts the Windows "ROOT" store instead. No shared libraries, engines or loadable
# modules: nothing is ever loaded from disk at run time.
winssl="C:/Program Files/Common Files/SSL"
settings=(mingw64 no-shared no-tests no-engine no-module "--openssldir=$winssl" --libdir=lib "--prefix=$prefix")
# Configure, run on Linux, takes "C:/..." for a relative path and puts the prefix before
# it: the folders compiled into the library are given to make instead.
folders=("OPENSSLDIR=$winssl" "ENGINESDIR=$winssl/engines-3" "MODULESDIR=$winssl/ossl-modules")
key="settings: ${settings[*]} ${folders[*]}"

if [ -f "$stamp" ] && grep -qxF "$key" "$stamp"; then
  echo "openssl-mingw: cached in $prefix ($(head -n1 "$stamp"))"
  exit 0
fi

start=$(date +%s)
rm -rf "$prefix" "$work"
mkdir -p "$work/apt/state/lists/partial" "$work/apt/cache/archives/partial" "$work/apt/sources.list.d" "$work/src"

# A private apt state holding only the source lists of the Debian mirrors apt is set up
# with, so the machine's own apt configuration is left as it is.
apt-get indextargets --format '$(ORIGIN)|$(TARGET_OF)|$(REPO_URI)|$(RELEASE)|$(COMPONENT)' |
  awk -F'|' '$1 == "Debian" && $2 == "deb" {
    print "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] " $3 " " $4 " " $5 }' |
  sort -u >"$work/apt/sources.list"
if [ ! -s "$work/apt/sources.list" ]; then
  echo "openssl-mingw: apt knows no Debian mirror to take the openssl source package from" >&2
  exit 1
fi
apt_opts=(-o "Dir::State=$work/apt/state" -o "Dir::State::status=/var/lib/dpkg/status"
          -o "Dir::Cache=$work/apt/cache" -o "Dir::Etc::SourceList=$work/apt/sources.list"
          -o "Dir::Etc::SourceParts=$work/apt/sources.list.d" -o "APT::Sandbox::User=root"
          -o "Acquire::Retries=3" -o "Acquire::http::Timeout=60")
apt-get "${apt_opts[@]}" -qq update

# Newest first; an older one is tried only when a download fails (a mirror mid-update).
mapfile -t versions < <(apt-cache "${apt_opts[@]}" showsrc openssl | awk '/^Version:/ {print $2}' |
                        sort -u | sort -r -V)
version=""
for v in "${versions[@]}"; do
  case "$v" in 3.*) ;; *) continue ;; esac
  rm -rf "$work/src" && mkdir -p "$work/src"
  if (cd "$work/src" && apt-get "${apt_opts[@]}" -qq source "openssl=$v" >/dev/null 2>"$work/source.log"); then
    version="$v"
    break
  fi
  echo "openssl-mingw: source of openssl $v not fetched ($(grep -m1 '^E:' "$work/source.log" || true));" \
       "trying an older one" >&2
done
if [ -z "$version" ]; then
  echo "openssl-mingw: no openssl 3 source package could be fetched" >&2
  cat "$work/source.log" >&2 || true
  exit 1
fi
srcdir="$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name 'openssl-*' | head -n1)"

# ccache, when present, makes a fresh clone's build of the same source nearly free.
cc="$cross-gcc-posix"
command -v ccache >/dev/null 2>&1 && cc="ccache $cc"
jobs="$(nproc 2>/dev/null || echo 2)"
(
  cd "$srcdir"
  CC="$cc" AR="$cross-ar" RANLIB="$cross-ranlib" RC="$cross-windres" \
    ./Configure "${settings[@]}" >"$work/configure.log"
  make -j"$jobs" build_libs "${folders[@]}" >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log" >&2; exit 1; }
  make install_dev "${folders[@]}" >"$work/install.log" 2>&1 || { tail -n 40 "$work/install.log" >&2; exit 1; }
)
rm -rf "$work"
printf 'openssl %s\n%s\n' "$version" "$key" >"$stamp"
echo "openssl-mingw: openssl $version built in $(( $(date +%s) - start ))s into $prefix"
