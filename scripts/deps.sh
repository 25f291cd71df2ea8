#!/usr/bin/env bash
# Installs what building and testing Vellorix Tools needs on Debian 12.
set -euo pipefail
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
PKGS="g++ cmake ninja-build pkg-config libzstd-dev zlib1g-dev libgtest-dev libgmock-dev libssl-dev qt6-base-dev clang libclang-rt-14-dev
  pybind11-dev python3-dev python3-pytest dpkg-dev file"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends $missing
fi
