// libFuzzer harness: times, and the fault injections that carry one after '@'.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sim/cli/values.h"
#include "sim/core/exceptions.h"

namespace {

void checkSeconds(double s) {
  if (!std::isfinite(s) || s < 0.0 || std::signbit(s) || s > quenza::sim::kMaxSeconds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenza::sim;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    checkSeconds(parseSeconds(text));
  } catch (const UsageError&) {
  }
  try {
    const FaultSpec fault = parseFault(text);
    checkSeconds(fault.at_seconds);
    if (fault.kind == FaultSpec::Kind::Irq && fault.irq >= exc::kIrqCount) std::abort();
  } catch (const UsageError&) {
  }
  return 0;
}
