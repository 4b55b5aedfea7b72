#!/bin/sh
# Runs one test file of Foxglove's packages against robot-sim, in a network namespace of its
# own with only loopback up. run.sh NODE_MODULES ROBOT_SIM WORLDS FILE [ROBOT_RECORD [ROBOT_FOXGLOVE]]
set -eu
if [ "${FOXGLOVE_TEST_NETNS:-}" != 1 ]; then
  export FOXGLOVE_TEST_NETNS=1
  if unshare -n true 2>/dev/null; then exec unshare -n "$0" "$@"; fi
  exec unshare -r -n "$0" "$@"
fi
ip link set lo up
export NODE_PATH="$1" ROBOT_SIM="$2" ROBOT_WORLDS="$3" ROBOT_RECORD="${5:-}" ROBOT_FOXGLOVE="${6:-}"
exec node --test --test-reporter=spec "$4"
