#!/bin/sh
# Runs each libFuzzer harness in turn (one core at a time) for SECONDS:
#   tools/fuzz.sh FUZZ-BUILD-DIR SECONDS NAME...
# Inputs found go to FUZZ-BUILD-DIR/corpus/NAME (the committed seeds in sim/fuzz/corpus/NAME
# stay as they are); a crash leaves its input in FUZZ-BUILD-DIR/artifacts and fails the run.
set -eu
cd "$(dirname "$0")/.."
dir=$1
seconds=$2
shift 2
status=0
for name in "$@"; do
  work="$dir/corpus/$name"
  mkdir -p "$work" "$dir/artifacts"
  dict=""
  [ -f "sim/fuzz/$name.dict" ] && dict="-dict=sim/fuzz/$name.dict"
  log="$dir/fuzz_$name.log"
  echo "fuzz: $name for ${seconds}s" >&2
  # shellcheck disable=SC2086
  if "$dir/fuzz_$name" -max_total_time="$seconds" -print_final_stats=1 -close_fd_mask=1 \
    -artifact_prefix="$dir/artifacts/$name-" $dict "$work" "sim/fuzz/corpus/$name" >"$log" 2>&1; then
    result="no crash"
  else
    result="CRASH (see $log and $dir/artifacts)"
    status=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  echo "fuzz: $name: ${runs:-?} executions, $(find "$work" -type f | wc -l) inputs in the corpus, $result" >&2
done
exit "$status"
