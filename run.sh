#!/usr/bin/env bash
# Installs what is missing, builds, and runs the program's main job.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
if [[ -x build/tools/corvel-get/corvel-get ]]; then
  exec build/tools/corvel-get/corvel-get "$@"
fi
echo "built: the base libraries and their tests; the download front end is not built yet" >&2
