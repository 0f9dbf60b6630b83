#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need (--run: only what
# building and running the program needs; --bench and --fuzz add their tools).
# Idempotent: does nothing when all are present; runs apt-get update only when one is missing.
set -euo pipefail

# What building and running the program needs.
packages=(
  # build
  cmake ninja-build pkg-config g++ ccache
  libcurl4-openssl-dev libssl-dev libre2-dev nlohmann-json3-dev libgumbo-dev
  # the desktop's proxy settings: the gsettings program and the org.gnome.system.proxy schema
  libglib2.0-bin gsettings-desktop-schemas
  # desktop integration: the tray (appindicator + GTK menu), the clipboard, the tray icon artwork
  libayatana-appindicator3-dev libgtk-3-dev librsvg2-bin
  # the loopback web front end (libsoup 3 server on GLib; glib-compile-resources for page assets),
  # and GIO for the file manager over D-Bus and the default handler
  libsoup-3.0-dev libglib2.0-dev libglib2.0-dev-bin
  # its HTTPS (corvel --headless --tls-cert): GLib's TLS backend
  glib-networking
  # the desktop window: GTK 3, WebKitGTK 4.1, notifications, the page assets as a GResource
  libwebkit2gtk-4.1-dev libnotify-dev
  # remuxing joined video streams
  ffmpeg
  # BitTorrent and magnet links
  libtorrent-rasterbar-dev
)
# What the tests need beside that (./run.sh --run installs none of it).
test_packages=(
  libgtest-dev libgmock-dev
  # desktop tests: a private X server and session bus, and a second clipboard client
  xvfb xauth dbus xclip
  # real peers started by the tests on loopback
  nginx-light tinyproxy microsocks python3 python3-pyftpdlib vsftpd openssl procps
  # the browser tests: Debian's Chromium (driven by playwright-core from tests/web) and a font
  chromium fonts-dejavu-core
  # the extension's tests in Firefox (driven by puppeteer-core from tests/web)
  firefox-esr
  # the remote-control conformance test runs the same calls against aria2c
  aria2
  # window tests: a window manager and pointer for resizing, window properties, headless Wayland
  openbox xdotool x11-utils weston
  # install tests: the desktop entry's and metainfo's validators; the Debian package and its check
  desktop-file-utils appstream dpkg-dev file lintian
)
run_only=0
if [[ "${1:-}" == "--run" ]]; then
  run_only=1
else
  packages+=("${test_packages[@]}")
fi
if [[ "${1:-}" == "--bench" ]]; then
  # peers (transmission-cli: the torrent bench's), and the modelled path: delay (vde2), loss
  # (nftables), offloads (ethtool), round trips
  packages+=(aria2 axel curl wget2 hyperfine time yt-dlp transmission-cli vde2 nftables ethtool iputils-ping)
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
# The browser tests' node modules, at the exact versions of tests/web/package-lock.json.
web_tests="$(cd "$(dirname "$0")/.." && pwd)/tests/web"
install_node_modules() {
  ((run_only)) && return 0
  local installed="$web_tests/node_modules/.package-lock.json"
  if [[ ! -f "$installed" || "$web_tests/package-lock.json" -nt "$installed" ]]; then
    echo "deps: npm ci in tests/web" >&2
    (cd "$web_tests" && npm ci --no-audit --no-fund --loglevel=error >&2)
  fi
}
if ((${#missing[@]} == 0)); then
  install_node_modules
  exit 0
fi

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
install_node_modules
