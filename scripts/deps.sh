#!/usr/bin/env bash
# Makes sure the tools are installed: installs what is missing when run as root, otherwise
# names the packages to install and fails. Everything it says goes to standard error: standard
# output belongs to the programs the callers run.
# Usage: scripts/deps.sh [example|test]
#   example  what scripts/run-example.sh needs: a compiler, CMake and the emulator's libraries
#   test     (the default) what scripts/test.sh needs: the above, the test and benchmark
#            libraries, clang and its tools, sanitizer runtimes, the browser for the view's
#            test, the ABI checker, Doxygen, Cyclone DDS (robot-ros2)
set -euo pipefail
exec >&2

example=(cmake make g++ pkgconf libcli11-dev nlohmann-json3-dev libboost-dev iproute2)
test=("${example[@]}" clang clang-format clang-tidy libclang-rt-14-dev googletest libgtest-dev
      libgmock-dev libbenchmark-dev util-linux socat chromium chromium-driver python3-selenium
      python3 git abigail-tools doxygen pybind11-dev python3-dev python3-pytest ccache
      python3-setuptools python3-wheel python3-venv python3-pip python3-build python3-sphinx
      python3-pytest-xdist
      cyclonedds-dev cyclonedds-tools)
# The Foxglove tests run Foxglove's npm packages: Debian's node and npm unless a node is there.
command -v node >/dev/null || test+=(nodejs npm)
case "${1:-test}" in
  example) packages=("${example[@]}") ;;
  test) packages=("${test[@]}") ;;
  *) echo "usage: scripts/deps.sh [example|test]"; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "Missing packages: ${missing[*]}"
  echo "Install them with: sudo apt-get install ${missing[*]}"
  exit 1
fi
