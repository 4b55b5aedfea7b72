#!/usr/bin/env bash
# Runs every test: the format check, the whole suite in a normal g++ build (and clang-tidy over
# its files), in a clang++ build, in an AddressSanitizer + UndefinedBehaviorSanitizer build and
# in a ThreadSanitizer build, then the fuzzers (corpus replay and a bounded fuzzing run); beside
# them the shared library's interface (exports, abidiff), its reference (Doxygen) and the shell
# blocks of the READMEs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test

jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-30}
failed=()
# Minutes and seconds since the start, so that a slow step shows.
at() { printf '%d:%02d' $((SECONDS / 60)) $((SECONDS % 60)); }

# Every build of the run, the nested ones too (consumers, ABI, reference, the pip install),
# compiles through ccache: a file compiled alike in an earlier run, from any clone, is not
# compiled again. Paths are hashed relative to the tree, without the build directory's own.
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
fi

# Every tracked C++ file (every one below here outside build directories without git).
sources() {
  git ls-files -- '*.cpp' '*.h' 2>/dev/null ||
    find . -path './build*' -prune -o \( -name '*.cpp' -o -name '*.h' \) -print
}

# A background job: a step that runs beside the builds and suites that follow (suites, tidy and
# the checks mostly wait on sockets or run niced); `results` prints each job's output, in the
# order they were started, once all is done. The environment of the call goes with the job.
jobs_dir=$(mktemp -d)
trap 'rm -rf "$jobs_dir"' EXIT
background_jobs=()
background() {  # key, title, failure name, command...
  local key=$1 title=$2 failure=$3 started; shift 3
  started=$(at)
  (
    status=0
    "$@" >"$jobs_dir/$key.log" 2>&1 || status=$?
    echo "from $started to $(at)$([ $status -eq 0 ] || echo ", exit status $status")" \
      >"$jobs_dir/$key.at"
    exit $status
  ) &
  background_jobs+=("$!:$key:$failure:$title")
}
results() {
  local entry pid rest key failure title
  for entry in "${background_jobs[@]}"; do
    pid=${entry%%:*}; rest=${entry#*:}
    key=${rest%%:*}; rest=${rest#*:}
    failure=${rest%%:*}; title=${rest#*:}
    if wait "$pid"; then
      echo "=== $title ($(cat "$jobs_dir/$key.at"))"
      case $key in tidy-*) echo "clean" ;; *) cat "$jobs_dir/$key.log" ;; esac
    else
      echo "=== $title ($(cat "$jobs_dir/$key.at" 2>/dev/null || echo "did not finish"))"
      case $key in
        tidy-*)
          grep -E -A3 '(warning|error):' "$jobs_dir/$key.log" | grep -v '^clang-tidy' ||
            tail -n 20 "$jobs_dir/$key.log" ;;
        *) cat "$jobs_dir/$key.log" ;;
      esac
      failed+=("$failure")
    fi
  done
}

# clang-tidy with the tree's .clang-tidy over the files of a build's compile_commands.json
# matching a pattern; niced, it takes the cores the builds leave idle. Through
# scripts/clang-tidy-cached: a translation unit found clean before, alike, is not checked again.
tidy() {  # name, build name, file pattern
  background "tidy-$2" "clang-tidy: $1" "tidy-$2" nice -n 10 run-clang-tidy -quiet \
    -clang-tidy-binary "$PWD/scripts/clang-tidy-cached" -p "build/$2" -j "$jobs" "$3"
}

echo "=== clang-format"
if ! sources | xargs clang-format --dry-run -Werror; then
  echo "unformatted code: run clang-format -i on the files above"
  failed+=("format")
fi

# Builds are niced below the suites: a suite's tests wait on events with deadlines, a build
# only takes longer.
build() {  # name, cmake options...
  local name=$1; shift
  echo "=== build: $name (at $(at))"
  cmake -S . -B "build/$name" -DROBOT_WERROR=ON "$@" >/dev/null
  nice -n 5 cmake --build "build/$name" -j "$jobs" ${targets:+--target $targets}
}

# Below 8 cores the suites take turns, each at twice the cores (their tests mostly wait): four
# side by side at -j2 made tests on 2 cores meet their deadlines late (a browser test took
# 212 s instead of 4 s).
take_turns=$(( jobs < 8 ))
suite_jobs=$(( take_turns ? jobs * 2 : jobs ))
run_suite() {  # build name, ctest options...
  local name=$1; shift
  if (( take_turns )); then
    exec 9>"$jobs_dir/suite.lock"
    flock 9
  fi
  cd "build/$name" && ctest --output-on-failure --timeout 300 -j "$suite_jobs" "$@"
}
suite() {  # build name, ctest options...
  background "suite-$1" "tests: $1 build" "$1" run_suite "$@"
}

# The checks after the first build, one after the other (the reference reuses the ABI's build).
checks() {
  local failures=()
  echo "--- consumers: the installed package, pkg-config and add_subdirectory; examples/square on robot-sim (at $(at))"
  scripts/consumers.sh build/release || failures+=(consumers)
  echo "--- ABI: what libaria.so exports, abidiff against aria/abi/ (at $(at))"
  scripts/abi.sh || failures+=(abi)
  echo "--- reference: Doxygen over the public headers, installed with LICENSE (at $(at))"
  scripts/docs.sh || failures+=(docs)
  [ ${#failures[@]} -eq 0 ] || { echo "--- failed: ${failures[*]}"; return 1; }
}

build release -DCMAKE_BUILD_TYPE=RelWithDebInfo
tidy "product code, tests, test support, benchmarks" release "$PWD/"
suite release
background checks "consumers, ABI and reference" checks checks
# The READMEs' blocks build the project the way they tell users to.
background readme "README blocks: every sh block of README.md, sim/README.md, examples/*/README.md" \
  readme-blocks nice -n 10 scripts/readme-blocks.py
# clang++ finds other things than g++; a normal build is enough for that.
build clang -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++
suite clang
build asan -DCMAKE_BUILD_TYPE=Debug -DROBOT_SANITIZE=address -DROBOT_BENCH=OFF
# scripts/ubsan.supp: the vptr check's one false report when robot-sim is out of descriptors.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$PWD/scripts/ubsan.supp \
  suite asan
build tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROBOT_SANITIZE=thread -DROBOT_BENCH=OFF
# atexit_sleep_ms: without it every process end waits a second.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:atexit_sleep_ms=0 suite tsan

# Only the harnesses (and what they link): every other program of this build runs in no test.
harnesses=$(for corpus in fuzz/corpus/*/; do printf 'fuzz_%s ' "$(basename "$corpus")"; done)
CXX=clang++ targets=$harnesses \
  build fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DROBOT_FUZZ=ON
echo "=== fuzzers: corpus replay, then ${fuzz_seconds}s of fuzzing each (at $(at))"
tidy "fuzz harnesses" fuzz "$PWD/fuzz/"
work=$(mktemp -d)
trap 'rm -rf "$work" "$jobs_dir"' EXIT
pids=()
for corpus in fuzz/corpus/*/; do
  name=$(basename "$corpus")
  harness=$(find build/fuzz -type f -name "fuzz_$name" -perm -u+x | head -n 1)
  if [ -z "$harness" ]; then
    echo "no harness fuzz_$name for $corpus"; failed+=("fuzz_$name"); continue
  fi
  mkdir -p "$work/$name"
  (  # niced like the builds: the last suites may still be running
    nice -n 5 "$harness" -runs=0 "$corpus" >"$work/$name.replay.log" 2>&1 &&
    nice -n 5 "$harness" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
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

results

# CI may keep only the end of this output: name the failed tests again, with the tail of each
# one's output, just above the verdict.
failed_tests() {
  local name list
  for name in "${failed[@]}"; do
    list=build/$name/Testing/Temporary/LastTestsFailed.log
    [ -f "$list" ] || continue
    echo "=== failed in the $name build:"
    sed 's/^[0-9]*://' "$list" | while read -r test; do
      echo "--- $test"
      # The test's own lines in ctest's log: from its header to the next test's.
      awk -v t="$test" '
        /^[0-9]+\/[0-9]+ Test/ { on = ($2 == "Test:" && $3 == t) }
        on' "build/$name/Testing/Temporary/LastTest.log" | tail -n 40
    done
  done
}

if [ ${#failed[@]} -ne 0 ]; then
  failed_tests
  echo "FAILED: ${failed[*]} (after $(at))"
  exit 1
fi
echo "all test suites passed (in $(at))"
