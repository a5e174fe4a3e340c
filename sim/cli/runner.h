#pragma once

#include <atomic>
#include <cstdio>
#include <string>

#include "sim/cli/options.h"

namespace quenza::sim {

// Runs the plan on a fresh board: the bytes decoded from PA9 to `out`, everything else to
// `err`. `interrupted` (set from a signal handler) ends the run at the next slice. Returns
// the command's exit code.
int runPlan(const RunPlan& plan, const std::atomic<bool>& interrupted, std::FILE* out,
            std::FILE* err);

// What `quenza-sim test` reads of a child's run (plan.result_fd): one line,
// "EXIT<TAB>SECONDS<TAB>MESSAGE\n", MESSAGE the last line the run said before its closing
// reports (what decided a failed run).
std::string resultLine(int exit_code, double seconds, const std::string& message);

}  // namespace quenza::sim
