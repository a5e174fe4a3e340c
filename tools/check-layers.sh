#!/bin/sh
# The virtual board's layers run upward: core, periph, parts, board, the instruments, then
# the command (cli) that opens them. A file of one layer includes headers of its own layer and
# the layers before it, never of one after it.
# Usage: check-layers.sh SIM_DIR (the sim/ directory of the source tree).
set -eu
sim=${1:?usage: check-layers.sh SIM_DIR}
status=0
check() {  # layer, then the layers after it
  layer=$1
  shift
  for file in "$sim/$layer"/*.h "$sim/$layer"/*.cpp; do
    [ -e "$file" ] || continue
    for above in "$@"; do
      if grep -q "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"sim/$above/" "$file"; then
        echo "layering: ${file#"$sim"/} ($layer) includes a header of sim/$above," \
          "a layer above it" >&2
        status=1
      fi
    done
  done
}
check core periph parts board instruments cli
check periph parts board instruments cli
check parts board instruments cli
check board instruments cli
check instruments cli
exit $status
