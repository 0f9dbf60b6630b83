#!/usr/bin/env bash
# Builds and runs the grabber's parse benchmark: bench/grab/run.sh [page MiB] [rounds]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$here/../../build-bench-grab"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target grab_bench -j2 >/dev/null
"$build/grab_bench" "$@"
