#!/usr/bin/env bash
# Installs what running needs, builds what it runs into build/, and runs it (./run.sh --help).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

if [[ "${1:-}" == --help || "${1:-}" == -h ]]; then
  cat <<'EOF'
Usage: ./run.sh                        the desktop program (Corvel Download Manager)
       ./run.sh URL... [OPTION]...     download with the command-line front end, corvel-get
       ./run.sh --headless [OPTION]... the headless service (also: ./run.sh --set-password)

Each form first installs the Debian packages that building and running need (none of the test
tools), then builds into build/ what it runs.

  ./run.sh            opens the window. On a machine without a display the same page opens in
                      your browser instead: the program prints the one address to open (it
                      works once, on this machine). The browser extension is built beside the
                      program, in build/src/extension/.
  ./run.sh URL...     downloads each URL into the current folder; any corvel-get option may
                      come with it (./run.sh -d ~/Downloads -j 8 -i links.txt).
  ./run.sh --headless runs the queue and the web front end as a service, without a display.

The options of each program:
  build/src/corvel --help                  (the desktop program and the headless service)
  build/tools/corvel-get/corvel-get --help (downloads from the command line)
EOF
  exit 0
fi

bash "$here/scripts/deps.sh" --run
cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if (($# > 0)) && [[ "$1" != --headless && "$1" != --set-password && "$1" != --minimized ]]; then
  cmake --build "$here/build" --target corvel-get
  exec "$here/build/tools/corvel-get/corvel-get" "$@"
fi
# The Browsers pane points to the extension built beside the program (node builds it).
targets=(corvel)
if command -v node >/dev/null; then
  targets+=(corvel_extension)
else
  echo "run.sh: node is not installed, so the browser extension is not built (apt-get install nodejs)" >&2
fi
cmake --build "$here/build" --target "${targets[@]}"
exec "$here/build/src/corvel" "$@"
