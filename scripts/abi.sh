#!/usr/bin/env bash
# The shared library's interface: builds libaria shared with debug information (build/abi, the
# library alone), then
#   - checks that it exports the public API and nothing of the implementation (nm -D);
#   - compares it (abidiff, public headers only) with the baselines in aria/abi/: against the
#     baseline of its own SONAME any change that breaks a program built against it fails;
#     against an older major's it reports the SONAME change, and fails if the SONAME did not
#     change although the interface broke.
# Usage: scripts/abi.sh            the checks
#        scripts/abi.sh --update   writes the baseline of the current major,
#                                  aria/abi/libaria.so.MAJOR.abi, from this tree (after a release,
#                                  or after the last change to the 2.0 interface before it)
set -euo pipefail
cd "$(dirname "$0")/.."
update=0
case "${1:-}" in
  --update) update=1 ;;
  "") ;;
  *) echo "usage: scripts/abi.sh [--update]" >&2; exit 2 ;;
esac

dir=build/abi
cmake -S . -B "$dir" -DBUILD_SHARED_LIBS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROBOT_SIM=OFF \
  -DROBOT_TESTS=OFF -DROBOT_BENCH=OFF -DROBOT_WERROR=ON -DROBOT_DOCS=ON >/dev/null
cmake --build "$dir" -j "$(nproc)" --target aria >/dev/null
lib=$(realpath "$dir/aria/libaria.so")
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
major=${soname##*.so.}
[ -n "$soname" ] && [ "$major" -ge 1 ] 2>/dev/null || { echo "abi: $lib has no SONAME libaria.so.N" >&2; exit 1; }
# Only types declared in the public headers count; the library's own are not interface.
headers=(--hd2 aria/include --hd2 "$dir/aria/include/aria")
baselines=aria/abi

describe() {  # output file: the library's interface as abidw writes a baseline
  abidw --headers-dir aria/include --headers-dir "$dir/aria/include/aria" --drop-private-types \
    --no-corpus-path --no-comp-dir-path --short-locs "$lib" --out-file "$1"
}
if [ "$update" -eq 1 ]; then
  describe "$baselines/$soname.abi"
  echo "abi: wrote $baselines/$soname.abi from $(realpath --relative-to=. "$lib")"
  exit 0
fi
current=$(mktemp)
trap 'rm -f "$current"' EXIT
describe "$current"
# The suppression that lets a field take bytes from ArRobotStatus::reserved would also let the
# struct grow past them (a field larger than the bytes taken): its size is checked on its own.
status_size() {
  sed -n "s/.*<class-decl name='ArRobotStatus' size-in-bits='\([0-9]*\)'.*/\1/p" "$1" | head -n 1
}

failed=0
fail() { echo "abi: $*"; failed=1; }

echo "--- abi: exported symbols of $soname"
exports=$(nm -D --defined-only "$lib" | awk '{ print $3 }' | c++filt)
if leaks=$(grep -E 'aria_detail::|proto::|arproto' <<<"$exports"); then
  fail "$soname exports internals:"; sed 's/^/    /' <<<"$leaks"
fi
for symbol in 'ArRobot::getStatus() const' 'ArRobot::blockingConnect()' \
              'ArTcpConnection::open(char const*, int)' 'Aria::init(Aria::SigHandleMethod, bool, bool)' \
              'Aria::setLogFunction(std::function<void (Aria::LogLevel, char const*)>)' \
              'ArSerialConnection::open(char const*, int)' 'ArRobot::setVelocity(double)' \
              'ArRobot::addStatusCB(std::function<void (ArRobotStatus const&)>)' \
              'ArRobot::waitForStatus(int)' 'ArRobot::isConnected() const' \
              'typeinfo for ArDeviceConnection' 'vtable for ArTcpConnection' \
              'vtable for ArSerialConnection'; do
  grep -qxF "$symbol" <<<"$exports" || fail "$soname does not export $symbol"
done
echo "$(grep -c . <<<"$exports") symbols exported"

# abidiff's exit status is a bit set: 1 error, 2 usage, 4 a change, 8 an incompatible change.
# Removed or changed functions and variables break programs too even where abidiff sets only
# bit 4 (a field of a struct moved, say), so they count as incompatible; added ones do not.
compare() {  # baseline
  local base=$1 report status=0
  report=$(abidiff --suppressions "$baselines/suppressions.ini" "${headers[@]}" "$base" "$lib") ||
    status=$?
  if [ $((status & 3)) -ne 0 ]; then
    echo "$report"; fail "abidiff could not compare $base with $soname (status $status)"; return
  fi
  local broken=0
  if [ $((status & 8)) -ne 0 ] ||
     grep -qE '(changes summary|symbols changes summary): ([1-9][0-9]* Removed|.*, [1-9][0-9]* Changed)' <<<"$report"; then
    broken=1
  fi
  base_soname=$(sed -n "1s/.*soname='\([^']*\)'.*/\1/p" "$base")
  if [ "$base_soname" = "$soname" ]; then
    local before after
    before=$(status_size "$base") after=$(status_size "$current")
    if [ -z "$before" ] || [ -z "$after" ]; then
      fail "no ArRobotStatus in $base or in $soname"
    elif [ "$before" != "$after" ]; then
      echo "ArRobotStatus is $((after / 8)) bytes, $((before / 8)) in $base"
      broken=1
    fi
    if [ "$broken" -eq 1 ]; then
      echo "$report"
      fail "$soname breaks programs built against $base: keep the interface, or take new fields from ArRobotStatus::reserved"
    elif [ $((status & 4)) -ne 0 ]; then
      echo "compatible with $base (additions only):"; grep 'changes summary' <<<"$report" | sed 's/^/    /'
    else
      echo "identical interface to $base"
    fi
  else
    if [ "$broken" -eq 1 ]; then
      echo "against $base: SONAME changed from $base_soname to $soname, as the incompatible changes require:"
      grep 'changes summary' <<<"$report" | sed 's/^/    /'
    else
      echo "against $base: SONAME changed from $base_soname to $soname (no incompatible change found)"
    fi
  fi
}

echo "--- abi: $soname against the baselines in $baselines/"
[ -f "$baselines/$soname.abi" ] || fail "no baseline $baselines/$soname.abi: make it with scripts/abi.sh --update"
for base in "$baselines"/libaria.so.*.abi; do
  [ -f "$base" ] || continue
  compare "$base"
done
[ "$failed" -eq 0 ] && echo "--- abi: passed"
exit "$failed"
