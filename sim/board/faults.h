#pragma once

// The faults the board can be given while it runs: a model's misbehaviour switched on, or
// a device interrupt raised. The command line, its help text and its errors name them from
// this one table.

#include <optional>
#include <string>
#include <string_view>

namespace quenza::sim {

enum class Fault { ClockSwitchStuck, FlashLatencyStuck, UsartStalled, Irq };

struct FaultInfo {
  Fault kind;
  const char* name;  // as the command line writes it; Irq takes its number after "irq:"
  const char* help;
};

inline constexpr FaultInfo kFaults[] = {
    {Fault::ClockSwitchStuck, "clock-switch-stuck",
     "the system clock switch never reports the new source"},
    {Fault::FlashLatencyStuck, "flash-latency-stuck",
     "the flash wait states read 1 whatever is written"},
    {Fault::UsartStalled, "usart-stalled", "USART1 never raises TXE or TC"},
    {Fault::Irq, "irq:", "device interrupt N (0..LAST) enabled in the NVIC and raised"},
};

// "usart-stalled", "irq:5".
std::string faultName(Fault kind, unsigned irq = 0);
// The other way: the fault of that name and its line; nothing for a name not in the table
// or, with `bad_irq` set, "irq:" and no line the chip has.
struct NamedFault {
  Fault kind;
  unsigned irq = 0;
};
std::optional<NamedFault> faultNamed(std::string_view name, bool* bad_irq = nullptr);
// One line per fault, "  NAME  what it does", as the help text lists them.
std::string faultHelp();
// "clock-switch-stuck, flash-latency-stuck, usart-stalled or irq:N", for errors.
std::string faultNameList();

}  // namespace quenza::sim
