#!/bin/sh
# Static checks on our own code: formatting, cppcheck and clang-tidy, for the host code
# (virtual board, tests) and the firmware. Needs the two builds' compile databases:
#   tools/lint.sh [host-build-dir] [firmware-build-dir]   (defaults: build/sim build/firmware)
set -eu
cd "$(dirname "$0")/.."
tools/install-deps.sh --check lint
HOST_DIR=${1:-build/sim}
FW_DIR=${2:-build/firmware}
status=0
# The machine is shared: clang-tidy gets as many processes as the build does.
jobs=${LINT_JOBS:-2}

sources=$(git ls-files 'Core/*.cpp' 'Core/*.h' 'Drivers/*.cpp' 'Drivers/*.h' 'sim/*.cpp' \
  'sim/*.h' 'tests/*.cpp' 'tests/*.h')

echo "lint: clang-format" >&2
# shellcheck disable=SC2086
clang-format --dry-run -Werror $sources || status=1

echo "lint: cppcheck" >&2
cppcheck --enable=warning,style,performance --std=c++20 --library=googletest --inline-suppr \
  --suppressions-list=tools/cppcheck-suppressions.txt --error-exitcode=1 -q -I . \
  Core Drivers sim tests || status=1

echo "lint: clang-tidy (host)" >&2
run-clang-tidy -j "$jobs" -p "$HOST_DIR" -quiet "$(pwd)/(sim|tests)/" >/tmp/quenza-tidy-host.$$ 2>&1 ||
  { grep -E 'warning:|error:' /tmp/quenza-tidy-host.$$ >&2; status=1; }
rm -f /tmp/quenza-tidy-host.$$

# clang-tidy parses the firmware as the cross compiler does: same target and system headers.
echo "lint: clang-tidy (firmware)" >&2
cpu_flags=$(sed -n 's/^set(QUENZA_CPU_FLAGS_LIST \(.*\))$/\1/p' cmake/CortexM4.cmake)
# shellcheck disable=SC2086
gxx_dirs=$(echo | arm-none-eabi-g++ $cpu_flags -std=c++20 -E -x c++ - -v 2>&1 |
  sed -n '/#include <...> search starts here/,/End of search list/p' | grep '^ ')
extra="-extra-arg=--target=arm-none-eabi -extra-arg=-Wno-unused-command-line-argument"
for d in $gxx_dirs; do extra="$extra -extra-arg=-isystem$d"; done
# shellcheck disable=SC2086
run-clang-tidy -j "$jobs" -p "$FW_DIR" -quiet $extra "$(pwd)/(Core|Drivers)/" >/tmp/quenza-tidy-fw.$$ 2>&1 ||
  { grep -E 'warning:|error:' /tmp/quenza-tidy-fw.$$ >&2; status=1; }
rm -f /tmp/quenza-tidy-fw.$$

[ "$status" -eq 0 ] && echo "lint: clean" >&2
exit "$status"
