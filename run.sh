#!/usr/bin/env bash
# Installs what is missing, builds what it runs, and runs the program.
#   ./run.sh          the desktop program (on a machine without a display: the same page in your
#                     browser, at the address it prints)
#   ./run.sh URL...   downloads into the current folder with the command-line front end
#   ./run.sh --headless [OPTION...], ./run.sh --set-password   the headless service (see the README)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bash "$here/scripts/deps.sh"
cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if (($# > 0)) && [[ "$1" != --headless && "$1" != --set-password ]]; then
  cmake --build "$here/build" --target corvel-get
  exec "$here/build/tools/corvel-get/corvel-get" "$@"
fi
cmake --build "$here/build" --target corvel
if (($# == 0)) && [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "run.sh: no display here, so Corvel serves its window to your browser instead" >&2
fi
exec "$here/build/src/corvel" "$@"
