#pragma once

#include <atomic>
#include <cstdio>

#include "sim/cli/options.h"

namespace quenza::sim {

// Runs the plan on a fresh board: the bytes decoded from PA9 to `out`, everything else to
// `err`. `interrupted` (set from a signal handler) ends the run at the next slice. Returns
// the command's exit code.
int runPlan(const RunPlan& plan, const std::atomic<bool>& interrupted, std::FILE* out,
            std::FILE* err);

}  // namespace quenza::sim
