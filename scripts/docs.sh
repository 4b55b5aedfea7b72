#!/usr/bin/env bash
# The library's reference: Doxygen over the public headers (Aria.h, AriaVersion.h) with every
# public name documented and warnings as errors (aria/doc/Doxyfile.in), in build/abi (the
# shared library alone, as scripts/abi.sh builds it); then an install into a scratch prefix
# must hold it in share/doc/aria/html beside LICENSE.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/abi
cmake -S . -B "$dir" -DBUILD_SHARED_LIBS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROBOT_SIM=OFF \
  -DROBOT_TESTS=OFF -DROBOT_BENCH=OFF -DROBOT_WERROR=ON -DROBOT_DOCS=ON >/dev/null
if ! log=$(cmake --build "$dir" --target aria_docs 2>&1); then
  grep -E '(error|warning):' <<<"$log" || tail -n 20 <<<"$log"
  echo "docs: Doxygen found undocumented or badly documented names (above)"
  exit 1
fi
cmake --build "$dir" -j "$(nproc)" >/dev/null
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$dir" --prefix "$prefix" >/dev/null
for f in share/doc/aria/html/index.html share/doc/aria/html/classArRobot.html share/doc/aria/LICENSE; do
  [ -f "$prefix/$f" ] || { echo "docs: the install lacks $f"; exit 1; }
done
echo "docs: the reference of aria $(sed -n 's/^#define ARIA_VERSION_STRING "\(.*\)"/\1/p' \
  "$prefix/include/aria/AriaVersion.h") built without warnings and installed with LICENSE"
