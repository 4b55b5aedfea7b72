#!/usr/bin/env bash
# The performance table in one run, each measure beside its reference:
#   1. whole normal runs (the 3-line example path) of robot-path against a minimal C client
#      doing the same handshake (bench/handshake/minimal_client.c), taken in turns, by Python
#      and by a spawner of posix_spawn and wait4 alone (bench/handshake/spawn_runs.c);
#   2. the path stage at 1M and 10M way-points against fscanf+printf, and
#   3. against the single-thread floor (bench/path: world, baseline and floor loaders taken in
#      turns for each size; outputs checked identical first);
#   4. ArRobot::getStatus with one reader, the cycle thread running (bench/aria/bench_status),
#      beside a mutex and a copy;
#   5. getStatus with 4 reader threads: calls per second in total against one reader's.
# Benchmarks run 5 repetitions in a random interleaving and report medians. Prints one line
# per row with its ratio. Robot runs use a private network namespace. With BEFORE=BUILD_DIR
# the whole runs of that build's robot-path are taken in the same turns, for comparison.
# Usage: bench/rows.sh [BUILD_DIR] [ROUNDS]  (default build/bench, a Release build; 500 rounds)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/bench}")
rounds=${2:-500}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp examples/datos.txt "$work/"
cc -O2 -Wall -Wextra -o "$work/minimal_client" bench/handshake/minimal_client.c
cc -O2 -Wall -Wextra -o "$work/spawn_runs" bench/handshake/spawn_runs.c
before=()
[ -n "${BEFORE:-}" ] && before=("before=$(realpath "$BEFORE")/connection/robot-path")
export BUILD="$build" WORK="$work" ROUNDS="$rounds" BENCH="$PWD/bench" BEFORE_RUN="${before[*]:-}"
unshare -rn bash -c '
  set -euo pipefail
  ip link set lo up
  "$BUILD/sim/robot-sim" --port 8101 2>/dev/null &
  trap "kill $!" EXIT
  for _ in $(seq 100); do ss -Hltn "sport = :8101" | grep -q . && break; sleep 0.02; done
  cd "$WORK"
  # shellcheck disable=SC2086
  /usr/bin/python3 "$BENCH/rows/whole_run.py" "$ROUNDS" robot-path="$BUILD/connection/robot-path" \
    $BEFORE_RUN minimal-c-client="$WORK/minimal_client" >"$WORK/row1.txt"
  # The same by a spawner of posix_spawn and wait4 alone (no interpreter beside the runs).
  "$WORK/spawn_runs" "$ROUNDS" "$BUILD/connection/robot-path" "$WORK/minimal_client" >"$WORK/row1b.txt"
  "$BUILD/bench/aria/bench_status" --benchmark_repetitions=5 \
    --benchmark_enable_random_interleaving=true --benchmark_out="$WORK/status.json" \
    --benchmark_out_format=json >/dev/null 2>&1
'
"$build/bench/path/bench_path" --path_sizes=1000000,10000000 --benchmark_min_time=0.5 \
  --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_out="$work/path.json" --benchmark_out_format=json >"$work/path.txt" 2>&1 ||
  { cat "$work/path.txt" >&2; exit 1; }
grep -q DIFFERENT "$work/path.txt" && { cat "$work/path.txt" >&2; exit 1; }
/usr/bin/python3 - "$work" <<"PY"
import json, re, sys
work = sys.argv[1]
row1 = open(work + "/row1.txt").read()
times = dict(re.findall(r"whole run (\S+)\s+median ([\d.]+) ms", row1))
full, base = float(times["robot-path"]), float(times["minimal-c-client"])
print("row 1 whole run: robot-path %.3f ms / minimal C client %.3f ms = %.3f (goal <= 1.3)"
      % (full, base, full / base))
spawned = re.findall(r"min ([\d.]+) median ([\d.]+) max ([\d.]+) ms  ratio ([\d.]+)  minor faults (\d+)",
                     open(work + "/row1b.txt").read())
print("row 1 by posix_spawn+wait4: robot-path %s ms (min/median/max), %s faults / minimal C client "
      "%s ms, %s faults = %s (goal <= 1.3)" % ("/".join(spawned[0][:3]), spawned[0][4],
                                              "/".join(spawned[1][:3]), spawned[1][4], spawned[0][3]))
if "before" in times:
    print("      the same turns, BEFORE's robot-path: %.3f ms = %.3f"
          % (float(times["before"]), float(times["before"]) / base))

def medians(name):
    return {b["run_name"]: b for b in json.load(open(work + "/" + name))["benchmarks"]
            if b.get("aggregate_name") == "median"}

path = {k: b["real_time"] for k, b in medians("path.json").items()}
for n in (1000000, 10000000):
    world, fscanf, floor = (path["load/%s/%d/real_time" % (l, n)] for l in ("world", "baseline", "floor"))
    print("row 2 path %8d: world %.1f ms / fscanf+printf %.1f ms = %.3f (goal <= 0.15)"
          % (n, world, fscanf, world / fscanf))
    print("row 3 path %8d: world %.1f ms / floor %.1f ms = %.3f (goal <= 1.05)"
          % (n, world, floor, world / floor))
status = medians("status.json")
one = status["BM_GetStatus/min_time:1.000/real_time/threads:1"]
four = status["BM_GetStatus/min_time:1.000/real_time/threads:4"]
mutex = status["BM_MutexAndCopy/min_time:1.000/real_time/threads:1"]
print("row 4 getStatus one reader: %.1f ns (goal <= 20 ns); a mutex + copy %.1f ns, ratio %.2f"
      % (one["real_time"], mutex["real_time"], one["real_time"] / mutex["real_time"]))
print("row 5 getStatus 4 readers: %.1f M calls/s in total / one reader's %.1f M/s = %.2f (goal >= 3)"
      % (four["items_per_second"] / 1e6, one["items_per_second"] / 1e6,
         four["items_per_second"] / one["items_per_second"]))
PY
