#!/usr/bin/env bash
# Fuzzes the parsers of outside input with libFuzzer (clang, address + undefined sanitizers).
#   scripts/fuzz.sh                   every target for 60 s each
#   scripts/fuzz.sh TARGET SECONDS    one target (a name from fuzz/CMakeLists.txt)
# New inputs go to build-fuzz/corpus/<target>/, a crashing input to build-fuzz/findings/.
# Exits non-zero when any target found a crash, a leak or a broken property.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --fuzz
build=build-fuzz
targets=($(sed -n 's/^set(fuzz_targets \(.*\))$/\1/p' fuzz/CMakeLists.txt))
seconds=60
if (($# > 0)); then
  [[ " ${targets[*]} " == *" $1 "* ]] || { echo "fuzz: unknown target $1 (one of: ${targets[*]})" >&2; exit 2; }
  targets=("$1")
  seconds=${2:-60}
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEL_FUZZ=ON -DCORVEL_TESTS=OFF \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=()
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t" "$build/findings"
  echo "fuzz: $t for ${seconds}s" >&2
  # The first folder receives new inputs; the seeds in the repository stay as they are.
  if ! "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$build/findings/$t-" "$build/corpus/$t" "fuzz/corpus/$t"; then
    failed+=("$t")
  fi
done
if ((${#failed[@]})); then
  echo "fuzz: findings in ${failed[*]} (inputs in $build/findings/)" >&2
  exit 1
fi
echo "fuzz: no findings" >&2
