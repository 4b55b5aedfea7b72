#!/usr/bin/env bash
# Puts a robot on a serial line behind 127.0.0.1:8101, where robot-path connects:
#   scripts/serial-bridge.sh DEVICE [BAUD] [PORT]     (default 9600 baud, port 8101)
# BAUD is the rate the robot's controller is set to: 9600, 19200, 38400, 57600 or 115200.
# The line is 8N1, raw, no flow control. One client at a time talks to the robot; a second
# one connecting meanwhile shares the same line and both sessions break.
set -euo pipefail
device=${1:?usage: serial-bridge.sh DEVICE [BAUD] [PORT]}
baud=${2:-9600}
port=${3:-8101}
fail() {  # status, message: one line on standard error, control characters shown as ?
  local line=${2//[^[:print:]]/?}
  echo "serial-bridge: $line" >&2
  exit "$1"
}
case $baud in
  9600|19200|38400|57600|115200) ;;
  *) fail 2 "$baud baud: the controller runs at 9600, 19200, 38400, 57600 or 115200" ;;
esac
# Digits only and read as decimal: socat would take 70000 as 4464, and 010 as 10.
if [[ ! $port =~ ^[0-9]{1,5}$ ]] || (( 10#$port < 1 || 10#$port > 65535 )); then
  fail 2 "port $port: expected a number from 1 to 65535"
fi
port=$((10#$port))
command -v socat >/dev/null || fail 1 "needs socat (apt-get install socat)"
# socat reads its address text, not a file name: a "," starts options (unlink-early deletes a
# file), "!!" a second address (exec: runs a command), ":" a new type. Hand it only the
# resolved path, and only when nothing in it can mean more than a file name.
resolved=$(realpath -m -- "$device" 2>/dev/null) || fail 2 "$device: cannot resolve the path"
if [[ ! $resolved =~ ^/[A-Za-z0-9/_.+-]*$ ]]; then
  fail 2 "$device: the device path ($resolved) may hold only letters, digits and / _ . + -"
fi
[ -e "$resolved" ] || fail 1 "$device does not exist"
[ -d "$resolved" ] && fail 2 "$device is a directory, not a serial device"
[ -c "$resolved" ] || fail 2 "$device is not a serial device (not a character device)"
if [ ! -r "$resolved" ] || [ ! -w "$resolved" ]; then
  group=$(stat -c %G "$resolved")
  fail 1 "no read and write access to $device; add yourself to its group ($group), e.g. sudo usermod -aG $group \$USER, and log in again"
fi
# A line has one peer: max-children=1 leaves the next client in the backlog until the last
# one's child has let go of it, and -t0 makes that child let go at once, so no handshake is
# answered into the old connection. bind: loopback only.
exec socat -d -d -t0 "tcp-listen:$port,bind=127.0.0.1,reuseaddr,fork,max-children=1" \
  "file:$resolved,raw,echo=0,b$baud,cs8,parenb=0,cstopb=0,clocal=1,crtscts=0"
