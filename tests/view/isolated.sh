#!/bin/sh
# Runs a command in a network namespace of its own with only lo, up, when the machine allows
# one (as root, or through a user namespace); otherwise as it is: robot-sim's ports are
# kernel-picked either way, the namespace only keeps side-by-side runs apart.
if unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
elif unshare -rn true 2>/dev/null; then
  exec unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"
