#!/usr/bin/env bash
# robot-sim's status period and CPU as the world and the fleet grow (bench/world/fleet_load):
#   bench/world/fleet_table.sh [BUILD_DIR] [SECONDS]     (default build/release, 20 s a run)
set -euo pipefail
build=${1:-build/release}
seconds=${2:-20}
load=$build/bench/world/fleet_load
[ -x "$load" ] || { echo "fleet_table: no $load; build the benchmarks first" >&2; exit 1; }
for walls in 0 100 1000 10000; do "$load" --walls "$walls" --robots 35 --seconds "$seconds"; done
for robots in 1 10; do "$load" --walls 10000 --robots "$robots" --seconds "$seconds"; done
"$load" --walls 10000 --robots 35 --seconds "$seconds" --no-view
