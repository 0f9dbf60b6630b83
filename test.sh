#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Under CI=true the build uses the
# address and undefined-behaviour sanitizers.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/deps.sh
# Compiler cache hits across clones in other folders (ccache is one of the build's packages).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
build=build
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [[ "${CI:-}" == "true" ]]; then
  build=build-ci
  flags+=(-DCORVEL_SANITIZE=ON)
fi
cmake -S . -B "$build" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$build"
cd "$build"
ctest --output-on-failure -j "$(nproc)" "$@"
