#!/usr/bin/env bash
# Runs every test: the whole suite in a normal build, in an AddressSanitizer +
# UndefinedBehaviorSanitizer build and in a ThreadSanitizer build, then the fuzzers
# (corpus replay and a bounded fuzzing run).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-30}
failed=()

build() {  # name, cmake options...
  local name=$1; shift
  cmake -S . -B "build/$name" -DROBOT_WERROR=ON "$@" >/dev/null
  cmake --build "build/$name" -j "$jobs"
}

suite() {  # name, ctest options...
  local name=$1; shift
  echo "=== tests: $name build"
  if ! (cd "build/$name" && ctest --output-on-failure --timeout 300 -j "$jobs" "$@"); then
    failed+=("$name")
  fi
}

build release -DCMAKE_BUILD_TYPE=RelWithDebInfo
suite release
echo "=== consumers: the installed package, pkg-config and add_subdirectory; examples/square on robot-sim"
scripts/consumers.sh build/release || failed+=(consumers)
build asan -DCMAKE_BUILD_TYPE=Debug -DROBOT_SANITIZE=address -DROBOT_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  suite asan
build tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROBOT_SANITIZE=thread -DROBOT_BENCH=OFF
# atexit_sleep_ms: without it every process end waits a second.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:atexit_sleep_ms=0 suite tsan

echo "=== fuzzers: corpus replay, then ${fuzz_seconds}s of fuzzing each"
CXX=clang++ build fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DROBOT_FUZZ=ON
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pids=()
for corpus in fuzz/corpus/*/; do
  name=$(basename "$corpus")
  harness=$(find build/fuzz -type f -name "fuzz_$name" -perm -u+x | head -n 1)
  if [ -z "$harness" ]; then
    echo "no harness fuzz_$name for $corpus"; failed+=("fuzz_$name"); continue
  fi
  mkdir -p "$work/$name"
  (
    "$harness" -runs=0 "$corpus" >"$work/$name.replay.log" 2>&1 &&
    "$harness" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$work/$name-" "$work/$name" "$corpus" >"$work/$name.log" 2>&1
  ) &
  pids+=("$!:$name")
done
for entry in "${pids[@]}"; do
  pid=${entry%%:*}; name=${entry#*:}
  if wait "$pid"; then
    echo "fuzz_$name: clean ($(grep -c . "$work/$name.log") log lines)"
  else
    echo "fuzz_$name: FAILED"; tail -n 40 "$work/$name.replay.log" "$work/$name.log" || true
    failed+=("fuzz_$name")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all test suites passed"
