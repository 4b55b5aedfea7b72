#!/usr/bin/env bash
# Whole robot-path runs against robot-sim on loopback: wall time over 200 runs (hyperfine),
# then one run under valgrind memcheck. Runs in a private network namespace so that 8101 is
# free. Usage: bench/program.sh [BUILD_DIR]  (default build/bench, a Release build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/bench}")
for tool in hyperfine valgrind; do
  command -v "$tool" >/dev/null || { echo "needs $tool (apt-get install $tool)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp examples/datos.txt "$work/"
export BUILD="$build" WORK="$work"
unshare -rn bash -c '
  set -euo pipefail
  ip link set lo up
  "$BUILD/sim/robot-sim" --port 8101 2>/dev/null &
  sim=$!
  trap "kill $sim" EXIT
  for _ in $(seq 100); do ss -Hltn "sport = :8101" | grep -q . && break; sleep 0.02; done
  cd "$WORK"
  hyperfine -N --warmup 10 --runs 200 --export-json "$WORK/runs.json" "$BUILD/connection/robot-path"
  python3 -c "import json,sys; r=json.load(open(sys.argv[1]))[\"results\"][0]; print(\"median %.2f ms\" % (r[\"median\"]*1e3))" "$WORK/runs.json" 2>/dev/null || true
  valgrind --tool=memcheck --track-origins=yes --leak-check=full --show-leak-kinds=definite,indirect \
    "$BUILD/connection/robot-path" >/dev/null 2>"$WORK/memcheck.txt" || true
  grep -E "Invalid (read|write)|uninitialised|ERROR SUMMARY|definitely lost|possibly lost|still reachable" "$WORK/memcheck.txt"
'
