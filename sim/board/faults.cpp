#include "sim/board/faults.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "sim/core/exceptions.h"

namespace quenza::sim {

namespace {
std::string shownName(const FaultInfo& fault) {
  return fault.kind == Fault::Irq ? std::string(fault.name) + "N" : fault.name;
}
}  // namespace

std::string faultName(Fault kind, unsigned irq) {
  const auto* fault = std::find_if(std::begin(kFaults), std::end(kFaults),
                                   [kind](const FaultInfo& f) { return f.kind == kind; });
  if (fault == std::end(kFaults)) return "?";
  return kind == Fault::Irq ? fault->name + std::to_string(irq) : fault->name;
}

std::string faultHelp() {
  std::string out;
  for (const FaultInfo& fault : kFaults) {
    std::string help = fault.help;
    if (auto last = help.find("LAST"); last != std::string::npos)
      help.replace(last, 4, std::to_string(exc::kIrqCount - 1));
    char line[160];
    std::snprintf(line, sizeof line, "  %-21s%s\n", shownName(fault).c_str(), help.c_str());
    out += line;
  }
  return out;
}

std::string faultNameList() {
  std::string out;
  const std::size_t count = std::size(kFaults);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += i + 1 == count ? " or " : ", ";
    out += shownName(kFaults[i]);
  }
  return out;
}

}  // namespace quenza::sim
