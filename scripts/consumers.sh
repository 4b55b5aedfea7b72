#!/usr/bin/env bash
# Builds programs the way users of the robot library do, and runs them:
#   - the library and robot-path alone, shared (no test, emulator or option-parsing library
#     needed), installed into a scratch prefix;
#   - examples/square with find_package(aria) against a fresh install of BUILD (static) and
#     against the shared one; the static one drives robot-sim;
#   - examples/first (the README's program, checked to match it) with find_package and with
#     pkg-config, and examples/drive, each driving robot-sim;
#   - tests/consumers/package (find_package, both spellings of the header) against both installs;
#   - programs compiled with plain pkg-config flags (no --static), against both installs;
#   - tests/consumers/subdir, which takes the whole tree in with add_subdirectory and must find
#     nothing of it in its own cache.
# Usage: scripts/consumers.sh [BUILD]   (default build/release: a configured, built tree with
# robot-sim). Build output goes to standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(realpath "${1:-build/release}")
out=$root/build/consumers
jobs=$(nproc)
work=$(mktemp -d)
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "consumers: $*" >&2; exit 1; }
step() { echo "--- consumers: $*"; }

configure_and_build() {  # source dir, build dir, cmake options...
  local src=$1 dir=$2; shift 2
  rm -rf "$dir"
  cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >"$dir.log" 2>&1 &&
    cmake --build "$dir" -j "$jobs" >>"$dir.log" 2>&1 ||
    { cat "$dir.log" >&2; fail "building $src failed (log: $dir.log)"; }
}

mkdir -p "$out"

step "fresh install of $build (static) into a scratch prefix"
cmake --install "$build" --prefix "$work/static" >/dev/null
for f in include/aria/Aria.h include/aria/AriaVersion.h lib/libaria.a lib/cmake/aria/ariaConfig.cmake \
         lib/cmake/aria/ariaConfigVersion.cmake lib/pkgconfig/aria.pc share/doc/aria/LICENSE; do
  [ -f "$work/static/$f" ] || fail "the install lacks $f"
done
# libaria holds the packet code: nothing else to install or link.
[ -e "$work/static/lib/libarproto.a" ] && fail "the install has libarproto.a beside libaria.a"
major=$(sed -n 's/^#define ARIA_VERSION_MAJOR \([0-9]*\)$/\1/p' "$work/static/include/aria/AriaVersion.h")
[ -n "$major" ] || fail "no ARIA_VERSION_MAJOR in the installed AriaVersion.h"

step "the library and robot-path alone, shared, with only a compiler and CMake"
configure_and_build . "$out/lib-shared" -DBUILD_SHARED_LIBS=ON -DROBOT_SIM=OFF -DROBOT_TESTS=OFF \
  -DROBOT_BENCH=OFF -DROBOT_WERROR=ON
grep -qE "^(GTest|CLI11|nlohmann_json|benchmark)_DIR" "$out/lib-shared/CMakeCache.txt" &&
  fail "the library-only build looked for a test or emulator dependency"
cmake --install "$out/lib-shared" --prefix "$work/shared" >/dev/null
ls "$work/shared/lib/libaria.so.$major" >/dev/null || fail "no libaria.so.$major (SOVERSION) in the shared install"

step "examples/square with find_package(aria), static and shared"
configure_and_build examples/square "$out/square" -DCMAKE_PREFIX_PATH="$work/static"
configure_and_build examples/square "$out/square-shared" -DCMAKE_PREFIX_PATH="$work/shared"
readelf -d "$out/square-shared/square" | grep -q "libaria.so.$major" || fail "square-shared does not load libaria.so.$major"
# Refused at once: the shared library loads and reports the failure.
if LD_LIBRARY_PATH="$work/shared/lib" "$out/square-shared/square" 127.0.0.1 1 >"$work/refused.out" 2>"$work/refused.err"; then
  fail "square-shared succeeded against a closed port"
fi
grep -q "Connection refused by 127.0.0.1 port 1" "$work/refused.err" || { cat "$work/refused.err" >&2; fail "square-shared: no reason given"; }

step "square against robot-sim"
exec 3< <(exec "$build/sim/robot-sim" --port 0 --period 20 --log "$work/sim.log" 2>"$work/sim.err")
sim_pid=$!
read -r -t 10 -u 3 port || fail "robot-sim did not report its port"
status=0
timeout 60 "$out/square/square" 127.0.0.1 "$port" >"$work/square.out" 2>"$work/square.err" || status=$?
cat "$work/square.out"
[ "$status" -eq 0 ] || { cat "$work/square.err" >&2; fail "square exited with status $status"; }
grep -q '^done ' "$work/square.out" || fail "square printed no final pose"
[ "$(grep -c '^forward ' "$work/square.out")" -ge 4 ] || fail "square printed fewer poses than sides"
for packet in '"name":"ENABLE","arg":1' '"name":"VEL","arg":400' '"name":"RVEL","arg":180' '"name":"STOP"' '"event":"close"'; do
  grep -q "$packet" "$work/sim.log" || fail "robot-sim never logged $packet"
done
# Back near the start: four sides and four quarter turns.
awk '/^done /{ x=$3; y=$6; exit (x*x + y*y <= 30*30) ? 0 : 1 }' "$work/square.out" ||
  fail "the square did not close: $(grep '^done ' "$work/square.out")"

step "examples/first (the README's program) and examples/drive with find_package(aria); first with pkg-config"
# The README shows examples/first/first.cpp in its "Writing a robot program" section; the two
# must match, so the block is compared with the file here.
awk '/^## Writing a robot program/{s=1} s&&/^```cpp$/{c=1;next} c&&/^```$/{exit} c' README.md >"$work/first-readme.cpp"
cmp -s "$work/first-readme.cpp" examples/first/first.cpp ||
  fail "README.md's program under 'Writing a robot program' differs from examples/first/first.cpp"
configure_and_build examples/first "$out/first" -DCMAKE_PREFIX_PATH="$work/static"
configure_and_build examples/drive "$out/drive" -DCMAKE_PREFIX_PATH="$work/static"
pc_flags=$(PKG_CONFIG_PATH="$work/static/lib/pkgconfig" pkg-config --cflags --libs aria)
# shellcheck disable=SC2086
c++ -std=c++17 examples/first/first.cpp -o "$work/first-pc" $pc_flags
for program in "$out/first/first" "$work/first-pc"; do
  exec 4< <(exec "$build/sim/robot-sim" --port 0 --period 20 2>/dev/null)
  first_sim=$!
  read -r -t 10 -u 4 first_port || fail "robot-sim did not report its port"
  timeout 60 "$program" 127.0.0.1 "$first_port" >"$work/first.out" 2>&1 || { cat "$work/first.out" >&2; fail "$program failed"; }
  kill "$first_sim"; wait "$first_sim" 2>/dev/null || true
  grep -q '^done ' "$work/first.out" || fail "$program did not finish its square"
done
exec 4< <(exec "$build/sim/robot-sim" --port 0 --period 20 --name drive-sim 2>/dev/null)
drive_sim=$!
read -r -t 10 -u 4 drive_port || fail "robot-sim did not report its port"
timeout 30 "$out/drive/drive" tcp 127.0.0.1 "$drive_port" >"$work/drive.out" 2>&1 || { cat "$work/drive.out" >&2; fail "drive tcp failed"; }
kill "$drive_sim"; wait "$drive_sim" 2>/dev/null || true
grep -q '^connected to drive-sim ' "$work/drive.out" || fail "drive did not name the robot"
if "$out/drive/drive" serial /dev/null 115200 >"$work/drive-serial.out" 2>&1; then fail "drive opened /dev/null as a serial line"; fi
grep -q "^drive: /dev/null is not a serial line$" "$work/drive-serial.out" || { cat "$work/drive-serial.out" >&2; fail "drive serial: no reason given"; }

step "examples/follow-path with find_package(aria): the sample path in robot-sim's room"
configure_and_build examples/follow-path "$out/follow-path" -DCMAKE_PREFIX_PATH="$work/static"
exec 4< <(exec "$build/sim/robot-sim" --port 0 2>/dev/null)
path_sim=$!
read -r -t 10 -u 4 path_port || fail "robot-sim did not report its port"
timeout 120 "$out/follow-path/follow-path" examples/datos.txt 127.0.0.1 "$path_port" 0.4 >"$work/path.out" 2>&1 ||
  { cat "$work/path.out" >&2; fail "follow-path failed"; }
kill "$path_sim"; wait "$path_sim" 2>/dev/null || true
grep -q '^reached at ' "$work/path.out" || fail "follow-path did not reach the end of the path"

step "tests/consumers/package with find_package(aria), static and shared: <Aria.h> and <aria/Aria.h>"
for kind in static shared; do
  configure_and_build tests/consumers/package "$out/package-$kind" -DCMAKE_PREFIX_PATH="$work/$kind"
  LD_LIBRARY_PATH="$work/$kind/lib" "$out/package-$kind/version_check" >/dev/null ||
    fail "package-$kind/version_check failed"
  LD_LIBRARY_PATH="$work/$kind/lib" "$out/package-$kind/both_spellings" >/dev/null ||
    fail "package-$kind/both_spellings failed"
done

step "plain pkg-config --cflags --libs aria (no --static), static and shared"
for kind in static shared; do
  pc() { PKG_CONFIG_PATH="$work/$kind/lib/pkgconfig" pkg-config "$@" aria; }
  version=$(pc --modversion)
  for program in tests/consumers/subdir/main.cpp tests/consumers/both_spellings.cpp; do
    exe=$work/pc-$kind-$(basename "$program" .cpp)
    # shellcheck disable=SC2046
    c++ -std=c++17 $(pc --cflags) "$program" -o "$exe" $(pc --libs) ||
      fail "$program does not build with pkg-config --cflags --libs aria ($kind)"
    LD_LIBRARY_PATH="$work/$kind/lib" "$exe" | grep -q "^aria $version" ||
      fail "$exe ($kind, pkg-config) does not run or reports another version than $version"
  done
done

step "add_subdirectory"
configure_and_build tests/consumers/subdir "$out/subdir"
"$out/subdir/version_check"
"$out/subdir/both_spellings" >/dev/null || fail "subdir/both_spellings failed"
grep -E '^(ROBOT_[A-Z_]+|CMAKE_BUILD_TYPE):' "$out/subdir/CMakeCache.txt" | grep -v '^CMAKE_BUILD_TYPE:STRING=Release$' &&
  fail "the sub-project wrote into its parent's cache"
echo "--- consumers: all passed"
