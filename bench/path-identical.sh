#!/usr/bin/env bash
# Whether two robot-path builds print the same bytes for the same large paths: runs each
# binary against robot-sim (in a private network namespace, so that 8101 is free) on generated
# paths of 1M and 10M way-points (or the sizes given) and compares the whole standard output.
# Usage: bench/path-identical.sh OLD_BUILD_DIR NEW_BUILD_DIR [WAYPOINTS...]
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 2 ] || { echo "usage: $0 OLD_BUILD_DIR NEW_BUILD_DIR [WAYPOINTS...]" >&2; exit 2; }
old=$(realpath "$1")/connection/robot-path
new=$(realpath "$2")/connection/robot-path
sim=$(realpath "$2")/sim/robot-sim
shift 2
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000000 10000000)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export OLD="$old" NEW="$new" SIM="$sim" WORK="$work" SIZES="${sizes[*]}"
unshare -rn bash -c '
  set -euo pipefail
  ip link set lo up
  "$SIM" --port 8101 2>/dev/null &
  trap "kill $!" EXIT
  for _ in $(seq 100); do ss -Hltn "sport = :8101" | grep -q . && break; sleep 0.02; done
  cd "$WORK"
  status=0
  for n in $SIZES; do
    # Every form of the grammar, mostly short decimals: signs, integers, exponents, negative
    # zeros, leading dots, long digit strings that round, tabs and CRLF line ends.
    python3 - "$n" >datos.txt <<"PY"
import random, sys
r = random.Random(7)
out = ["2.5"]
x = y = 0.0
forms = [lambda v: "%.4f" % v, lambda v: "%d" % int(v), lambda v: "%.3e" % v,
         lambda v: "%+.2f" % v, lambda v: "%.9E" % v, lambda v: "-0",
         lambda v: ("%.1f" % v).replace("0.", ".", 1) if abs(v) < 1 else "%.1f" % v,
         lambda v: "%.40f" % v, lambda v: "%.17g" % v]
weights = [70, 8, 5, 4, 3, 2, 3, 2, 3]
seps = [" ", "\t", "  "]
ends = ["\n", "\r\n", "\n\n"]
for i in range(int(sys.argv[1])):
    x += (r.randrange(20001) - 10000) / 1000.0
    y += (r.randrange(20001) - 10000) / 1000.0
    fx, fy = r.choices(forms, weights, k=2)
    out.append(fx(x) + r.choice(seps) + fy(y) + r.choice(ends))
sys.stdout.write("\n".join(out[:1]) + "\n" + "".join(out[1:]))
PY
    "$OLD" >old.txt || true
    "$NEW" >new.txt || true
    if cmp -s old.txt new.txt; then
      echo "$n way-points: identical ($(wc -c <new.txt) bytes of output)"
    else
      echo "$n way-points: DIFFERENT"; cmp old.txt new.txt | head -n 3; status=1
    fi
  done
  exit $status
'
