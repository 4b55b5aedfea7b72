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
case $baud in
  9600|19200|38400|57600|115200) ;;
  *) echo "serial-bridge: $baud baud: the controller runs at 9600, 19200, 38400, 57600 or 115200" >&2; exit 2 ;;
esac
command -v socat >/dev/null || { echo "serial-bridge: needs socat (apt-get install socat)" >&2; exit 1; }
if [ ! -e "$device" ]; then
  echo "serial-bridge: $device does not exist" >&2; exit 1
fi
if [ ! -r "$device" ] || [ ! -w "$device" ]; then
  echo "serial-bridge: no read and write access to $device; add yourself to its group" \
       "($(stat -c %G "$device")), e.g. sudo usermod -aG $(stat -c %G "$device") $USER, and log in again" >&2
  exit 1
fi
# -t0: when a client leaves, its child lets go of the line at once, so the next client's
# handshake is not answered into the old connection. bind: loopback only.
exec socat -d -d -t0 "tcp-listen:$port,bind=127.0.0.1,reuseaddr,fork" \
  "file:$device,raw,echo=0,b$baud,cs8,parenb=0,cstopb=0,clocal=1,crtscts=0"
