#!/usr/bin/env bash
# Whole robot-path runs against robot-sim on loopback, beside a minimal C client doing the
# same handshake (bench/handshake/minimal_client.c): median wall time of each over 200 runs
# (hyperfine) and their ratio; then the ratio again over 500 runs of each taken in turns, in a
# random order each round, so that a machine whose speed drifts during the benchmark weighs on
# both alike; then one robot-path run under valgrind memcheck. Runs in a private network
# namespace so that 8101 is free.
# Usage: bench/program.sh [BUILD_DIR]  (default build/bench, a Release build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/bench}")
for tool in hyperfine valgrind python3 cc; do
  command -v "$tool" >/dev/null || { echo "needs $tool (apt-get install $tool)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp examples/datos.txt "$work/"
cc -O2 -Wall -Wextra -o "$work/minimal_client" bench/handshake/minimal_client.c
export BUILD="$build" WORK="$work"
unshare -rn bash -c '
  set -euo pipefail
  ip link set lo up
  "$BUILD/sim/robot-sim" --port 8101 2>/dev/null &
  sim=$!
  trap "kill $sim" EXIT
  for _ in $(seq 100); do ss -Hltn "sport = :8101" | grep -q . && break; sleep 0.02; done
  cd "$WORK"
  hyperfine -N --warmup 10 --runs 200 --export-json "$WORK/runs.json" \
    -n robot-path "$BUILD/connection/robot-path" -n minimal-c-client "$WORK/minimal_client" >&2
  python3 - "$WORK/runs.json" <<"PY"
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
full, base = r["robot-path"]["median"], r["minimal-c-client"]["median"]
print("robot-path run: median %.2f ms" % (full * 1e3))
print("minimal C client: median %.2f ms" % (base * 1e3))
print("ratio of medians: %.2f" % (full / base))
PY
  python3 - "$BUILD/connection/robot-path" "$WORK/minimal_client" <<"PY"
import os, random, statistics, sys, time
commands = {"robot-path": sys.argv[1], "minimal C client": sys.argv[2]}
runs = {name: [] for name in commands}
quiet = [(os.POSIX_SPAWN_DUP2, os.open(os.devnull, os.O_WRONLY), 1)]
for round_ in range(520):  # the first 20 rounds warm up
    for name in random.sample(list(commands), len(commands)):
        start = time.perf_counter_ns()
        pid = os.posix_spawn(commands[name], [commands[name]], os.environ, file_actions=quiet)
        _, status = os.waitpid(pid, 0)
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit("%s failed in round %d" % (name, round_))
        if round_ >= 20:
            runs[name].append(time.perf_counter_ns() - start)
full, base = (statistics.median(runs[name]) for name in commands)
print("in turns, 500 runs each: robot-path %.2f ms, minimal C client %.2f ms, ratio of medians %.2f"
      % (full / 1e6, base / 1e6, full / base))
PY
  valgrind --tool=memcheck --track-origins=yes --leak-check=full --show-leak-kinds=definite,indirect \
    "$BUILD/connection/robot-path" >/dev/null 2>"$WORK/memcheck.txt" || true
  grep -E "Invalid (read|write)|uninitialised|ERROR SUMMARY|definitely lost|possibly lost|still reachable" "$WORK/memcheck.txt"
'
