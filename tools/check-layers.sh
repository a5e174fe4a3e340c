#!/bin/sh
# The virtual board's layers run upward: core, periph, parts, board, cli. A file of one layer
# includes headers of its own layer and the layers before it, never of one after it.
# Usage: check-layers.sh SIM_DIR (the sim/ directory of the source tree).
set -eu
sim=${1:?usage: check-layers.sh SIM_DIR}
layers="core periph parts board cli"
status=0
rank() {
  i=0
  for l in $layers; do
    [ "$l" = "$1" ] && { echo $i; return; }
    i=$((i + 1))
  done
  echo -1
}
for layer in $layers; do
  own=$(rank "$layer")
  for file in "$sim/$layer"/*.h "$sim/$layer"/*.cpp; do
    [ -e "$file" ] || continue
    for used in $(sed -n 's|^[[:space:]]*#[[:space:]]*include[[:space:]]*"sim/\([a-z_]*\)/.*|\1|p' "$file"); do
      if [ "$(rank "$used")" -gt "$own" ]; then
        echo "layering: ${file#"$sim"/} ($layer) includes a header of sim/$used," \
          "a layer above it" >&2
        status=1
      fi
    done
  done
done
exit $status
