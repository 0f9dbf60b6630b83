#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need.
# Idempotent: does nothing when all are present; runs apt-get update only when one is missing.
set -euo pipefail

packages=(
  # build
  cmake ninja-build pkg-config g++ libgtest-dev libgmock-dev
  libcurl4-openssl-dev libssl-dev libre2-dev nlohmann-json3-dev libgumbo-dev
  # the desktop's proxy settings: the gsettings program and the org.gnome.system.proxy schema
  libglib2.0-bin gsettings-desktop-schemas
  # real peers started by the tests on loopback
  nginx-light ffmpeg tinyproxy microsocks python3 python3-pyftpdlib vsftpd openssl procps
)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(aria2 axel curl wget2 hyperfine time yt-dlp)
fi
if [[ "${1:-}" == "--fuzz" ]]; then
  # clang with libFuzzer and the sanitizer runtimes (scripts/fuzz.sh)
  packages+=(clang-14 libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
((${#missing[@]} == 0)) && exit 0

sudo=()
((EUID == 0)) || sudo=(sudo)
echo "deps: installing ${missing[*]}" >&2
# Keep package scripts from starting the daemons (nginx, tinyproxy, vsftpd): tests start their own.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [[ ! -e "$policy" ]]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
  "${sudo[@]}" chmod 755 "$policy"
  own_policy=1
fi
cleanup() { ((own_policy)) && "${sudo[@]}" rm -f "$policy"; true; }
trap cleanup EXIT
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
