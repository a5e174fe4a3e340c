#pragma once

// What a GDB client's packets do to the board: registers, memory, flash programming,
// breakpoints, watchpoints, stepping and monitor commands, one packet at a time and without
// any transport, so that it is tested on its own.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "sim/board/board.h"
#include "sim/instruments/history.h"

namespace quenza::sim {

class Profiler;

class GdbTarget {
 public:
  // Packets longer than this are refused (advertised to the client as PacketSize).
  static constexpr std::size_t kMaxPacket = 0x4000;

  // With a history, the client can also run the board backwards (bs, bc).
  explicit GdbTarget(Board& board, History* history = nullptr) : board_(board), history_(history) {}

  // Where `monitor profile start|stop|save FILE` finds the run's profiler (made on first
  // use); unset or returning nullptr: the board has none.
  using ProfilerSource = std::function<Profiler*()>;
  void setProfiler(ProfilerSource source) { profiler_ = std::move(source); }

  struct Reply {
    enum class Then {
      Stay,      // still halted: more packets follow
      Continue,  // the board runs; a stop reply is due when it halts again
      Detach,    // the board runs and the client goes
      Kill,      // the session and the run end
    };
    std::vector<std::string> packets;  // payloads to send, in order (console output first)
    Then then = Then::Stay;
  };
  Reply handle(std::string_view packet);

  // The stop reply for a run that ended with `reason` (at the board's PC), or for a halt the
  // client asked for with Ctrl-C (`interrupt`). It is also what '?' answers from then on.
  std::string stopped(StopReason reason);
  std::string stopped(StopReason reason, const std::optional<WatchHit>& hit);
  std::string interrupted();
  // The client went: its breakpoints and watchpoints go with it.
  void forget();
  bool noAckMode() const { return no_ack_; }

 private:
  // The chip's comparators: the FPB's six for code, the DWT's four for data.
  static constexpr std::size_t kHardwareBreakpoints = 6;
  static constexpr std::size_t kWatchpoints = 4;

  struct Point {
    char type;  // '0'..'4' as in Z packets
    std::uint32_t address;
    std::uint32_t kind;
    bool operator<(const Point& other) const {
      return std::tie(type, address, kind) < std::tie(other.type, other.address, other.kind);
    }
  };
  // Those of `type` and above, up to (not including) the next type.
  std::size_t pointsOfType(char type) const;

  std::string readRegister(unsigned n);
  bool writeRegister(unsigned n, const std::vector<std::uint8_t>& bytes);
  std::string readMemory(std::uint32_t address, std::uint32_t length);
  bool writeMemory(std::uint32_t address, const std::vector<std::uint8_t>& bytes);
  std::string point(std::string_view packet, bool insert);
  std::string transfer(std::string_view packet);
  std::string flash(std::string_view packet);
  Reply monitor(std::string_view hex_command);
  std::string profile(std::string_view words, bool& ok);
  Reply snapshot(const std::string& command);
  Reply setPart(const PartKind& kind, std::string_view command);
  Reply resume(std::string_view packet, bool step);
  std::string reverse(bool step);
  // The client changed the board: what the history holds ahead of now is another run's.
  void changed() {
    if (history_) history_->forgetAhead();
  }

  Board& board_;
  History* history_;
  std::multiset<Point> points_;  // software breakpoints are cheap: no limit
  std::string last_stop_ = "S05";
  bool no_ack_ = false;
  bool client_swbreak_ = false;
  bool client_hwbreak_ = false;
  struct Range {
    std::uint32_t address;
    std::uint32_t length;
  };
  std::vector<Range> erased_;  // flash erased since the last vFlashDone
  ProfilerSource profiler_;
};

// The target description and memory map the client reads (qXfer).
std::string_view gdbTargetXml();
std::string_view gdbMemoryMapXml();

}  // namespace quenza::sim
