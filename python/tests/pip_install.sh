#!/usr/bin/env bash
# The package as Python users install it: `pip install ./python` into a venv that sees Debian's
# site-packages, and a wheel from `python3 -m build --no-isolation --wheel` into a fresh venv
# that sees nothing else; then the pytest suite against the pip-installed module. Nothing is
# fetched (--no-index). A scratch copy of the tree, so that concurrent runs and the source tree
# do not share pip's in-tree build directory.
# Usage: pip_install.sh SOURCE_DIR SCRATCH_DIR   (ROBOT_SIM etc. from the environment)
set -euo pipefail
src=$(realpath "$1")
work=$2
py=/usr/bin/python3
rm -rf "$work" && mkdir -p "$work/src"
tar -C "$src" --exclude='./build*' --exclude=./.git --exclude=./python/build \
    --exclude='./python/*.egg-info' --exclude=./python/dist -cf - . | tar -C "$work/src" -xf -
unset PYTHONPATH
cd "$work"  # nothing of the tree on the path through the working directory
want=$(sed -nE 's/^project\(robot_path VERSION ([0-9.]+).*/\1/p' "$src/CMakeLists.txt")

check_import() {  # VENV: the module imports from that venv and carries the project's version
  "$1/bin/python" -c '
import sys, aria
assert aria.__file__.startswith(sys.prefix), (aria.__file__, sys.prefix)
assert aria.__version__ == sys.argv[1], (aria.__version__, sys.argv[1])
print("imported", aria.__version__, "from", aria._aria.__file__)' "$want"
}

echo "== pip install ./python into a venv with Debian's site-packages (at ${SECONDS} s)"
"$py" -m venv --system-site-packages v
v/bin/pip install --no-index --no-build-isolation --no-cache-dir -q "$work/src/python"
check_import v

echo "== python3 -m build --no-isolation --wheel, installed into a fresh venv (at ${SECONDS} s)"
(cd "$work/src/python" && "$py" -m build --no-isolation --wheel --outdir "$work/dist" >build.log 2>&1) ||
  { tail -30 "$work/src/python/build.log"; exit 1; }
"$py" -m venv fresh
fresh/bin/pip install --no-index --no-cache-dir -q "$work"/dist/aria_robot-*.whl
check_import fresh
fresh/bin/python -c 'import sys; assert not any("dist-packages" in p for p in sys.path), sys.path'

echo "== the pytest suite against the pip-installed module (at ${SECONDS} s)"
# Side by side (pytest-xdist): its tests wait on robots, not on the processor.
v/bin/python -m pytest -q -p no:cacheprovider -n 4 "$work/src/python/tests"
