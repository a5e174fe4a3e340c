// The instruments that one flag opens: a new one is its own files and one row here.

#include "sim/instruments/instrument.h"
#include "sim/instruments/vcd_writer.h"

namespace quenza::sim {

std::span<const InstrumentFlag> instrumentFlags() {
  static const InstrumentFlag kFlags[] = {
      {"--vcd", "FILE",
       "Write every pin the bench wires (PB0, PB1, PB2, PA9 and PA10 on the standard bench) as "
       "a Value Change Dump",
       R"(  --vcd FILE       every edge of each pin the bench wires (by default PB0 (trigger), PB1/PB2
                   (echoes)) and of PA9 (USART1 TX) and PA10, at the cycle it happened (100 ps
                   units at 16 MHz: a cycle is 625 of them)
)",
       true,
       [](const std::string& path, Board& board, std::FILE*) -> std::unique_ptr<Instrument> {
         return std::make_unique<VcdWriter>(path, board);
       }},
  };
  return kFlags;
}

}  // namespace quenza::sim
