#!/usr/bin/env bash
# The library's reference: Doxygen over the public headers (Aria.h, AriaVersion.h, the fixture
# aria/testing/RobotSim.h) with every public name documented and warnings as errors
# (aria/doc/Doxyfile.in, the front page aria/doc/mainpage.md), and the Python package's
# (Sphinx, warnings as errors, python/doc) inside it, in build/abi (the shared library, as
# scripts/abi.sh builds it, and the module); then an install into a scratch prefix must hold
# it in share/doc/aria/html beside LICENSE, and a browser finds its front page, briefs and
# search (tests/docs/docs_test.py).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/abi
cmake -S . -B "$dir" -DBUILD_SHARED_LIBS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROBOT_SIM=OFF \
  -DROBOT_TESTS=OFF -DROBOT_BENCH=OFF -DROBOT_WERROR=ON -DROBOT_DOCS=ON -DROBOT_PYTHON=ON >/dev/null
if ! log=$(cmake --build "$dir" -j "$(nproc)" --target aria_docs aria_python_docs 2>&1); then
  grep -E '(error|warning):' <<<"$log" || tail -n 20 <<<"$log"
  echo "docs: Doxygen or Sphinx found undocumented or badly documented names (above)"
  exit 1
fi
cmake --build "$dir" -j "$(nproc)" >/dev/null
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$dir" --prefix "$prefix" >/dev/null
for f in share/doc/aria/html/index.html share/doc/aria/html/classArRobot.html \
  share/doc/aria/html/python/index.html share/doc/aria/LICENSE; do
  [ -f "$prefix/$f" ] || { echo "docs: the install lacks $f"; exit 1; }
done
if ! out=$(/usr/bin/python3 tests/docs/docs_test.py "$prefix/share/doc/aria/html" 2>&1); then
  echo "$out"
  echo "docs: the installed reference failed in the browser (above)"
  exit 1
fi
echo "docs: the reference of aria $(sed -n 's/^#define ARIA_VERSION_STRING "\(.*\)"/\1/p' \
  "$prefix/include/aria/AriaVersion.h") built without warnings and installed with LICENSE"
