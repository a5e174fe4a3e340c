// libFuzzer harness: scenario files. Every refusal must be a ScenarioError that names the
// file; what is accepted must keep the promises the runner relies on.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sim/cli/scenario.h"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenza::sim;
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const Scenario s = parseScenario(text, "fuzz.yaml");
    for (const auto& profile : s.sensors) {
      if (!profile) continue;
      check(!profile->empty());
      for (std::size_t i = 0; i < profile->size(); ++i) {
        const auto& point = (*profile)[i];
        check(point.at_seconds >= 0.0 && point.at_seconds <= kMaxSeconds);
        if (i > 0) check(point.at_seconds > (*profile)[i - 1].at_seconds);
        check(!point.ramp || i > 0);
      }
    }
    for (const auto& fault : s.faults)
      check(fault.at_seconds >= 0.0 && fault.at_seconds <= kMaxSeconds);
    // However many aliases repeat a text, what comes out is bounded as a written-out file is.
    std::size_t text_bytes = 0;
    for (const auto* texts : {&s.expect, &s.fail}) {
      for (const auto& t : *texts) {
        check(!t.empty());
        text_bytes += t.size();
      }
    }
    check(text_bytes <= kMaxScenarioBytes);
    check(s.expect.size() + s.fail.size() + s.faults.size() <= kMaxScenarioBytes);
  } catch (const ScenarioError& e) {
    check(std::string(e.what()).rfind("fuzz.yaml:", 0) == 0);
  }
  return 0;
}
