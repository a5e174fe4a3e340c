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
    // Steps: each knows its line, waits a time the board can hold and names what the bench has.
    const std::size_t sensors = s.bench ? s.bench->sensors.size() : 2;
    for (const auto& step : s.steps) {
      check(step.line >= 1);
      check(step.seconds >= 0.0 && step.seconds <= kMaxSeconds);
      for (const auto& [sensor, setting] : step.settings) check(sensor < sensors);
      check(step.kind != ScenarioStep::Kind::Set || !step.settings.empty());
      check(step.kind != ScenarioStep::Kind::ExpectPin || !step.pins.empty());
      check(step.kind != ScenarioStep::Kind::ExpectReading || step.sensor < sensors);
      check(step.kind != ScenarioStep::Kind::WaitSerial || !step.text.empty());
      check(step.fault.at_seconds == 0.0);
      text_bytes += step.text.size();
    }
    check(text_bytes <= kMaxScenarioBytes);
    check(s.expect.size() + s.fail.size() + s.faults.size() <= kMaxScenarioBytes);
  } catch (const ScenarioError& e) {
    check(std::string(e.what()).rfind("fuzz.yaml:", 0) == 0);
  }
  return 0;
}
