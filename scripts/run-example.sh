#!/usr/bin/env bash
# Builds robot-path and robot-sim (no tests or benchmarks: build/example) and runs robot-path in examples/ against the robot server on
# 127.0.0.1:8101: the one already listening there, or else robot-sim, started for the run
# and stopped afterwards. Exits with robot-path's status. Standard output is robot-path's
# alone; the build's progress and this script's own lines go to standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh example

build=build/example
[ -f $build/CMakeCache.txt ] || echo "== first run: configuring and building robot-path and robot-sim (about a minute)" >&2
cmake -S . -B $build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROBOT_TESTS=OFF -DROBOT_BENCH=OFF >&2
cmake --build $build -j "$(nproc)" --target robot-path robot-sim >&2

listening() { ss -Hltn 'sport = :8101' 2>/dev/null | grep -q .; }

sim_pid=
if listening; then
  echo "== using the robot server already listening on 127.0.0.1:8101" >&2
else
  echo "== starting robot-sim on 127.0.0.1:8101 (log: examples/robot-sim.log)" >&2
  # Its standard error comes through a pipe: the run starts once it says it is listening.
  exec 3< <(exec $build/sim/robot-sim --port 8101 --log examples/robot-sim.log 2>&1 >/dev/null)
  sim_pid=$!
  trap 'kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null || true' EXIT
  line=
  until [[ $line == *listening* ]]; do
    read -r -t 10 -u 3 line || { echo "robot-sim did not start${line:+: $line}" >&2; exit 1; }
  done
  cat <&3 >&2 &  # its later lines (clients connecting, leaving)
  exec 3<&-
fi

status=0
(cd examples && ../$build/connection/robot-path) || status=$?
echo "== robot-path exited with status $status" >&2
exit "$status"
