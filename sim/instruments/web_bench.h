#pragma once

// The web bench: the board live in a browser. An HTTP server (cpp-httplib) on its own threads
// serves one page (sim/instruments/web/, built into the program) that draws the bench, the
// serial terminal, the readings against the truth and the pins' waveforms, and drives the
// sensors and the run.
//
// The board never waits for a page. What happens on the board is gathered on the run's thread
// and sent to every page as one message per screen frame (server-sent events, about 30 a
// second), into a bounded queue per page: a page that lags that far is dropped, and its
// browser connects again and starts from a fresh picture. What a page asks for is checked on
// the server's thread and queued; the run takes it between two slices, at the next instant of
// simulated time.
//
// Only the served page can drive the board: a request whose Host is not an address of the
// server's own port (a name that resolves to it: DNS rebinding) or whose Origin is another
// site is refused, and every request that changes the run carries a token drawn for this run
// and written into the page.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board/faults.h"
#include "sim/parts/sensor_setting.h"

namespace quenza::sim {

class Board;

// What a page asked for, already checked against the bench and the fault table.
struct WebCommand {
  enum class Kind { Sensor, Pause, Resume, Speed, Reset, Fault };
  Kind kind = Kind::Pause;
  std::size_t sensor = 0;  // Sensor: its index in the bench
  SensorSetting setting;   // Sensor
  std::string text;        // Sensor: the value as the page wrote it
  double speed = 0.0;      // Speed: 0 as fast as it goes
  Fault fault = Fault::Irq;
  unsigned irq = 0;
};

// How the run stands, for the pages.
struct WebRunState {
  bool paused = false;
  double speed = 0.0;
};

// Whether a request may reach the board: its Host names this server (an address, not a name
// that resolves to it, or localhost, with the server's port) and its Origin, if any, is the
// page's own. The cause of a refusal, "" when it may.
std::string webRequestRefusal(std::string_view host, std::string_view origin, std::uint16_t port);

class WebBench {
 public:
  struct Options {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;     // 0 takes a free one
    double tolerance_cm = 0.0;  // the reading check's, for the verdict per line
  };

  // Listens on the address and port and serves from then on. Throws std::runtime_error
  // naming the address when it cannot.
  WebBench(Board& board, const Options& options);
  ~WebBench();
  WebBench(const WebBench&) = delete;
  WebBench& operator=(const WebBench&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:8080/"
  std::string url() const;

  // On the run's thread, between slices: what the pages asked for since the last call.
  std::vector<WebCommand> takeCommands();
  // On the run's thread, after each slice: the pages' next message once a frame's time has
  // passed since the last (at once with `now`).
  void update(const WebRunState& state, bool now = false);
  // A line for the pages' log ("sensor1 set to 40cm at 3.210000 s").
  void note(const std::string& text);
  // The last message, `why` the run ended; the pages get a moment to take it, then the server
  // stops.
  void close(const std::string& why);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenza::sim
