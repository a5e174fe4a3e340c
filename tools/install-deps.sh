#!/bin/sh
# Installs the Debian packages that the firmware, the virtual board and the tests need.
# As root it installs what is missing; otherwise it prints the apt-get line and stops.
set -eu

PACKAGES="cmake make g++ pkg-config gcc-arm-none-eabi libnewlib-arm-none-eabi binutils-arm-none-eabi \
libstdc++-arm-none-eabi-dev libstdc++-arm-none-eabi-newlib \
libunicorn-dev libelf-dev libyaml-cpp-dev libcli11-dev libgtest-dev"
# Tests only: Chromium renders the board's SVG plot to PNG, libpng reads the picture back.
PACKAGES="$PACKAGES chromium libpng-dev"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing="$missing $p"
  fi
done

[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages:$missing" >&2
  echo "run: sudo apt-get install -y$missing" >&2
  exit 1
fi

echo "installing:$missing" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update
# shellcheck disable=SC2086
apt-get install -y --no-install-recommends $missing
