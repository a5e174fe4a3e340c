#include "sim/board/faults.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iterator>

#include "sim/core/exceptions.h"

namespace quenza::sim {

namespace {
std::string shownName(const FaultInfo& fault) {
  return fault.kind == Fault::Irq ? std::string(fault.name) + "N" : fault.name;
}
}  // namespace

std::optional<NamedFault> faultNamed(std::string_view name, bool* bad_irq) {
  for (const FaultInfo& known : kFaults) {
    if (known.kind != Fault::Irq) {
      if (name == known.name) return NamedFault{known.kind};
      continue;
    }
    if (!name.starts_with(known.name)) continue;
    const std::string_view digits = name.substr(std::string_view(known.name).size());
    unsigned irq = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), irq);
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() ||
        irq >= exc::kIrqCount) {
      if (bad_irq != nullptr) *bad_irq = true;
      return std::nullopt;
    }
    return NamedFault{Fault::Irq, irq};
  }
  return std::nullopt;
}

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
