#include "sim/instruments/vcd_writer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "sim/board/board.h"
#include "sim/periph/gpio.h"

namespace quenza::sim {
namespace {

// The standard bench's wires keep the names its dumps have always had.
struct StandardName {
  PinId pin;
  char id;
  const char* name;
};
constexpr StandardName kStandardWires[] = {
    {{'B', 0}, 't', "PB0_trigger"},     {{'B', 1}, 'a', "PB1_echo1"},
    {{'B', 2}, 'b', "PB2_echo2"},       {{'A', 9}, 'x', "PA9_USART1_TX"},
    {{'A', 10}, 'r', "PA10_USART1_RX"},
};

}  // namespace

std::vector<BenchWire> benchWires(const BenchLayout& bench) {
  std::vector<BenchWire> wires;
  if (bench == BenchLayout::standard()) {
    std::transform(std::begin(kStandardWires), std::end(kStandardWires), std::back_inserter(wires),
                   [](const StandardName& w) {
                     return BenchWire{w.pin, w.id, w.name};
                   });
    return wires;
  }
  // Letters only: no id looks like a value, a keyword's '$' or a time's '#'. The two ports
  // have fewer wireable pins than there are letters.
  constexpr std::string_view kIds = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const auto add = [&](PinId pin, const std::string& role) {
    wires.push_back({pin, kIds[wires.size()], pin.text() + "_" + role});
  };
  for (const SensorWiring& s : bench.sensors) {
    const bool listed = std::any_of(wires.begin(), wires.end(),
                                    [&](const BenchWire& w) { return w.pin == s.trigger; });
    if (!listed) {
      const auto sharing =
          std::count_if(bench.sensors.begin(), bench.sensors.end(),
                        [&](const SensorWiring& o) { return o.trigger == s.trigger; });
      add(s.trigger, sharing > 1 ? "trigger" : s.name + "_trigger");
    }
    add(s.echo, s.name + "_echo");
  }
  // The other parts' pins, each once: a pin several follow is named at its first.
  for (const PartWiring& p : bench.parts)
    for (std::size_t r = 0; r < p.pins.size(); ++r)
      if (std::none_of(wires.begin(), wires.end(),
                       [&](const BenchWire& w) { return w.pin == p.pins[r]; }))
        add(p.pins[r], p.name + "_" + p.kind->pins()[r].key);
  add({'A', 9}, "USART1_TX");
  add({'A', 10}, "USART1_RX");
  return wires;
}

namespace {

constexpr std::size_t kFlushAt = 1 << 16;

// When the run began, as a VCD's $date gives it.
std::string today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char text[64] = "";
  if (localtime_r(&now, &local) != nullptr)
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
  return text;
}

// A GTKWave save file beside the dump, so that `gtkwave FILE.gtkw` opens it with every wire
// shown in the bench's order.
void writeGtkwSave(const std::string& vcd_path, const std::vector<BenchWire>& wires) {
  const std::string path = vcd_path + ".gtkw";
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr)
    throw std::runtime_error("--vcd: cannot create " + path + ": " + std::strerror(errno));
  std::string text = "[*] quenza-sim: the bench's wires\n[dumpfile] \"" +
                     std::filesystem::absolute(vcd_path).string() + "\"\n";
  text += "[timestart] 0\n@28\n";  // one-bit traces, drawn as levels
  for (const BenchWire& w : wires) text += "board." + w.name + "\n";
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  if (std::fclose(file) != 0 || !written)
    throw std::runtime_error("--vcd: cannot write " + path + ": " + std::strerror(errno));
}

}  // namespace

VcdTimescale vcdTimescale(std::uint32_t hz) {
  constexpr std::uint64_t kFsPerSecond = 1'000'000'000'000'000ULL;
  constexpr const char* kUnits[] = {"fs", "ps", "ns", "us", "ms", "s"};
  if (hz == 0 || kFsPerSecond % hz != 0) return {"1 fs", 1, 0};
  const std::uint64_t period = kFsPerSecond / hz;
  unsigned exponent = 0;
  std::uint64_t unit = 1;
  while (exponent < 17 && period % (unit * 10) == 0) {
    unit *= 10;
    ++exponent;
  }
  static constexpr const char* kMultiples[] = {"1", "10", "100"};
  return {std::string(kMultiples[exponent % 3]) + " " + kUnits[exponent / 3], unit, period / unit};
}

VcdWriter::VcdWriter(const std::string& path, Board& board) : board_(board), path_(path) {
  const std::vector<BenchWire> wires = benchWires(board.bench());
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr)
    throw std::runtime_error("--vcd: cannot create " + path + ": " + std::strerror(errno));
  try {
    writeGtkwSave(path, wires);
  } catch (const std::runtime_error&) {
    std::fclose(file_);
    file_ = nullptr;
    throw;
  }
  hz_ = board.clock().frequency();
  scale_ = vcdTimescale(hz_);
  buffer_ = "$date " + today() + " $end\n$version quenza-sim virtual STM32F401 board $end\n";
  buffer_ += "$comment each CPU cycle lasts " + std::to_string(scale_.units_per_cycle) +
             " units at " + std::to_string(hz_) + " Hz $end\n";
  buffer_ += "$timescale " + scale_.text + " $end\n$scope module board $end\n";
  for (const BenchWire& s : wires)
    buffer_ += std::string("$var wire 1 ") + s.id + " " + s.name + " $end\n";
  buffer_ += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
  for (const BenchWire& s : wires) {
    buffer_ += board.gpio(s.pin.port).level(s.pin.pin) ? '1' : '0';
    buffer_ += s.id;
    buffer_ += '\n';
  }
  buffer_ += "$end\n";
  for (const BenchWire& s : wires) {
    // The board keeps its pins' listeners for its whole life; the writer may go first.
    board.gpio(s.pin.port)
        .line(s.pin.pin)
        .connect([self = self_, id = s.id](bool level, std::uint64_t cycle) {
          if (*self != nullptr) (*self)->edge(id, level, cycle);
        });
  }
}

VcdWriter::~VcdWriter() {
  *self_ = nullptr;
  close();
}

// Whole units while the core clock keeps the frequency the header was written for; after a
// change, the nearest unit to the board's own time.
std::uint64_t VcdWriter::unitsAt(std::uint64_t cycle) const {
  if (board_.clock().frequency() == hz_ && scale_.units_per_cycle != 0)
    return cycle * scale_.units_per_cycle;
  return static_cast<std::uint64_t>(std::llround(board_.clock().secondsAt(cycle) * 1e15 /
                                                 static_cast<double>(scale_.femtoseconds)));
}

bool VcdWriter::madeAgain(std::uint64_t cycle) {
  if (board_.instructions() < instructions_seen_) at_last_seen_ = 0;
  instructions_seen_ = board_.instructions();
  const std::uint64_t units = unitsAt(cycle);
  if (units < last_units_) return true;
  if (units > last_units_) at_last_seen_ = at_last_written_ = 0;
  if (++at_last_seen_ <= at_last_written_) return true;
  ++at_last_written_;
  return false;
}

void VcdWriter::timestamp(std::uint64_t cycle) {
  const std::uint64_t units = unitsAt(cycle);
  if (units <= last_units_) return;  // never backwards; a repeated time is written once
  last_units_ = units;
  buffer_ += '#';
  buffer_ += std::to_string(units);
  buffer_ += '\n';
}

void VcdWriter::edge(char id, bool level, std::uint64_t cycle) {
  if (file_ == nullptr || madeAgain(cycle)) return;
  timestamp(cycle);
  buffer_ += level ? '1' : '0';
  buffer_ += id;
  buffer_ += '\n';
  if (buffer_.size() >= kFlushAt) drain();
}

// Edges arrive inside the core's run, where nothing may throw: a failed write is kept.
void VcdWriter::drain() {
  if (error_.empty() && !buffer_.empty() &&
      std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size())
    error_ = "cannot write " + path_ + ": " + std::strerror(errno);
  buffer_.clear();
}

std::string VcdWriter::close() {
  if (file_ == nullptr) return error_;
  timestamp(board_.cycles());
  drain();
  if (std::fclose(file_) != 0 && error_.empty())
    error_ = "cannot write " + path_ + ": " + std::strerror(errno);
  file_ = nullptr;
  return error_;
}

}  // namespace quenza::sim
