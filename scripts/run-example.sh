#!/usr/bin/env bash
# Builds everything and runs robot-path in examples/ against the robot server on
# 127.0.0.1:8101: the one already listening there, or else robot-sim, started for the run
# and stopped afterwards. Exits with robot-path's status. Standard output is robot-path's
# alone; the build's progress and this script's own lines go to standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

[ -f build/release/CMakeCache.txt ] || echo "== first run: configuring and building robot-path and robot-sim (about a minute)" >&2
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
cmake --build build/release -j "$(nproc)" --target robot-path robot-sim >&2

listening() { ss -Hltn 'sport = :8101' 2>/dev/null | grep -q .; }

sim_pid=
if listening; then
  echo "== using the robot server already listening on 127.0.0.1:8101" >&2
else
  echo "== starting robot-sim on 127.0.0.1:8101 (log: examples/robot-sim.log)" >&2
  build/release/sim/robot-sim --port 8101 --log examples/robot-sim.log &
  sim_pid=$!
  trap 'kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null || true' EXIT
  for _ in $(seq 100); do
    listening && break
    kill -0 "$sim_pid" 2>/dev/null || { echo "robot-sim did not start" >&2; exit 1; }
    sleep 0.05
  done
fi

status=0
(cd examples && ../build/release/connection/robot-path) || status=$?
echo "== robot-path exited with status $status" >&2
exit "$status"
