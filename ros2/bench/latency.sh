#!/usr/bin/env bash
# cmd_vel -> /odom through robot-ros2 and robot-sim (ros2_latency), and beside it Cyclone's own
# round trip on the same machine (ddsperf ping/pong), both on loopback in network namespaces
# of their own. Usage: ros2/bench/latency.sh BUILD_DIR [ROUNDS] [DDSPERF_SECONDS]
set -euo pipefail
build=${1:?usage: latency.sh BUILD_DIR [ROUNDS] [DDSPERF_SECONDS]}
rounds=${2:-100}
seconds=${3:-10}
"$build/ros2/ros2_latency" "$rounds"
config='<CycloneDDS><Domain Id="any"><General><Interfaces><NetworkInterface name="lo"/></Interfaces><AllowMulticast>false</AllowMulticast></General><Discovery><Peers><Peer address="127.0.0.1"/></Peers><ParticipantIndex>auto</ParticipantIndex></Discovery></Domain></CycloneDDS>'
unshare -rn bash -c '
  ip link set lo up
  export CYCLONEDDS_URI=$1
  ddsperf -Q minmatch:1 pong >/dev/null 2>&1 & pong=$!
  echo "ddsperf ping/pong round trip (12-byte samples, last line):"
  ddsperf -Q minmatch:1 -D "$2" ping 2>&1 | grep " mean " | tail -n 1
  kill $pong; wait $pong 2>/dev/null || true
' latency "$config" "$seconds"
