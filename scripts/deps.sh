#!/usr/bin/env bash
# Makes sure the build and test tools are installed: installs what is missing when run as
# root, otherwise names the packages to install and fails. Everything it says goes to
# standard error: standard output belongs to the programs the callers run.
set -euo pipefail
exec >&2

packages=(cmake make g++ clang clang-format clang-tidy libclang-rt-14-dev googletest libgtest-dev
          libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev util-linux iproute2 socat
          pkgconf libboost-dev chromium chromium-driver python3-selenium)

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
  echo "Missing packages: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
