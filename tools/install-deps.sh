#!/bin/sh
# Installs the Debian packages Quenza needs, by group:
#   run    (the default) the firmware and the virtual board: what `make run` needs (git
#          names the commit that `quenza-sim --version` gives; libdw reads the image's
#          line table for the cycle profile; cpp-httplib serves --web)
#   test   what `make test` adds: GoogleTest, libpng for the plot's pixel checks,
#          qemu-system-arm (the reference machine the core's conformance suite runs on),
#          chromium (renders the plot), Selenium and chromium-driver (drive the web
#          bench's page in headless Chromium), and the real clients the board's instruments are
#          tested with (gdb-multiarch, sigrok-cli, socat, picocom, minicom; tmux gives the
#          terminal programs a screen to draw on; xmllint checks a suite's JUnit report
#          against its schema), and valgrind, whose callgrind_annotate reads the cycle profile
#   core   run and test together
#   lint   the checkers `make lint` runs
#   flash  OpenOCD, the flasher `make flash` prefers (stlink-tools' st-flash serves too)
#   fuzz   clang and its libFuzzer and sanitizer runtimes, for `make fuzz`
# Usage: tools/install-deps.sh [--check] [GROUP...]
# As root it installs what is missing; otherwise, or with --check, it names the missing
# packages on one line and fails.
set -eu

run="cmake make g++ pkgconf \
gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-dev libnewlib-arm-none-eabi \
libstdc++-arm-none-eabi-dev libstdc++-arm-none-eabi-newlib \
libunicorn-dev libelf-dev libdw-dev libyaml-cpp-dev libcli11-dev libcpp-httplib-dev git"
test="libgtest-dev libpng-dev qemu-system-arm chromium chromium-driver python3-selenium \
gdb-multiarch sigrok-cli socat picocom minicom tmux libxml2-utils valgrind"
lint="clang-format clang-tidy cppcheck git"
flash="openocd"
# clang-14 only recommends its sanitizer runtimes; -fsanitize=address,undefined needs them.
fuzz="clang-14 libfuzzer-14-dev libclang-rt-14-dev"

check=""
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
[ $# -gt 0 ] || set -- run

packages=""
for group in "$@"; do
  case $group in
    run) packages="$packages $run" ;;
    test) packages="$packages $test" ;;
    core) packages="$packages $run $test" ;;
    lint) packages="$packages $lint" ;;
    flash) packages="$packages $flash" ;;
    fuzz) packages="$packages $fuzz" ;;
    *)
      echo "install-deps: unknown group '$group' (run, test, core, lint, flash, fuzz)" >&2
      exit 2
      ;;
  esac
done

missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing="$missing $p"
  fi
done

[ -z "$missing" ] && exit 0

if [ -n "$check" ] || [ "$(id -u)" -ne 0 ]; then
  echo "missing Debian packages:$missing (install: sudo apt-get install$missing)" >&2
  exit 1
fi

echo "installing:$missing" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update
# shellcheck disable=SC2086
apt-get install -y --no-install-recommends $missing
