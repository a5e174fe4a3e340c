#include "sim/instruments/web_bench.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

#include "sim/board/board.h"
#include "sim/board/reading_check.h"
#include "sim/board/report_lines.h"
#include "sim/core/exceptions.h"
#include "sim/instruments/vcd_writer.h"
#include "sim/instruments/web_assets.h"
#include "sim/parts/serial_receiver.h"
#include "sim/parts/ultrasonic_sensor.h"
#include "sim/periph/gpio.h"

namespace quenza::sim {
namespace {

// A screen's rate: one message a frame, whatever the board does in between.
constexpr auto kFrame = std::chrono::milliseconds(33);
// The waveform view shows the last second; the pages get no older edge.
constexpr double kWaveSeconds = 1.0;
// The settings are drawn from samples on this grid of simulated time.
constexpr double kSampleSeconds = 0.1;
// A page that has not taken this many messages (three seconds' worth) is dropped: its browser
// connects again and starts from a fresh picture.
constexpr std::size_t kPageQueue = 90;
constexpr std::size_t kMaxPages = 8;
// What a page that connects gets of the past.
constexpr std::size_t kKeptSerialBytes = std::size_t{64} * 1024;
constexpr std::size_t kKeptReadings = 5000;
constexpr std::size_t kKeptSamples = 20000;
constexpr std::size_t kKeptNotes = 200;
constexpr std::size_t kKeptEdges = 20000;  // per wire, within the last second

// JSON of a byte string: bytes as Latin-1 code points, so any byte the firmware sends is text.
void appendString(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  out += '"';
}

void appendNumber(std::string& out, double value, const char* format = "%.7f") {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char text[40];
  std::snprintf(text, sizeof text, format, value);
  out += text;
}

void appendCm(std::string& out, const std::optional<double>& cm) {
  if (cm)
    appendNumber(out, *cm, "%.4f");
  else
    out += "null";
}

// What a setting puts on the plot's distance axis: a distance, an echo width at 58 us/cm;
// none for open, absent and stuck.
std::optional<double> settingCm(const SensorSetting& setting) {
  switch (setting.kind) {
    case SensorSetting::Kind::Distance:
      return setting.value;
    case SensorSetting::Kind::EchoWidth:
      return setting.value / UltrasonicSensor::kUsPerCm;
    default:
      return std::nullopt;
  }
}

struct SerialPiece {
  double seconds;  // of its first byte; a piece starts a line unless it goes on the last one
  std::string text;
};

struct Reading {
  std::size_t number;
  unsigned sensor;
  double seconds;
  std::optional<double> cm;
  std::string text;
  int verdict = -1;  // -1 not judged yet, 0 wrong, 1 right
  double truth_cm = 0.0;
};

struct Verdict {
  std::size_t number;
  bool right;
  double truth_cm;
};

struct Sample {
  unsigned sensor;
  double seconds;
  std::optional<double> cm;
  std::string text;
};

struct Edge {
  double seconds;
  bool level;
};

// One wire over [from, now]: its level at `from`, then each edge.
struct Trace {
  double from = 0.0;
  bool start = false;
  std::deque<Edge> edges;

  void trim(double cutoff, std::size_t keep) {
    while (!edges.empty() && (edges.front().seconds < cutoff || edges.size() > keep)) {
      start = edges.front().level;
      from = std::max(from, edges.front().seconds);
      edges.pop_front();
    }
    from = std::max(from, cutoff);
  }
};

template <typename T>
void keepLast(std::deque<T>& items, std::size_t count) {
  while (items.size() > count) items.pop_front();
}

// What the pages are told: one frame's news, or, kept, all a page that connects gets.
struct Record {
  double seconds = 0.0;
  WebRunState state;
  std::deque<SerialPiece> serial;
  std::size_t serial_bytes = 0;
  std::deque<Reading> readings;
  std::vector<Verdict> verdicts;
  std::deque<Sample> samples;
  std::vector<Trace> traces;  // one per wire, in the wires' order
  std::vector<bool> levels;
  std::vector<std::array<std::uint64_t, UltrasonicSensor::kMisuses>> counts;
  std::deque<std::string> notes;
  std::string ended;  // why the run ended; "" while it runs

  std::string json(const char* type) const {
    std::string out = "{\"type\":\"";
    out += type;
    out += "\",\"t\":";
    appendNumber(out, seconds);
    out += ",\"paused\":";
    out += state.paused ? "true" : "false";
    out += ",\"speed\":";
    appendNumber(out, state.speed, "%g");
    out += ",\"serial\":[";
    for (const SerialPiece& piece : serial) {
      if (out.back() != '[') out += ',';
      out += '[';
      appendNumber(out, piece.seconds);
      out += ',';
      appendString(out, piece.text);
      out += ']';
    }
    out += "],\"readings\":[";
    for (const Reading& r : readings) {
      if (out.back() != '[') out += ',';
      out += '[' + std::to_string(r.number) + ',' + std::to_string(r.sensor) + ',';
      appendNumber(out, r.seconds);
      out += ',';
      appendCm(out, r.cm);
      out += ',';
      appendString(out, r.text);
      out += ',' + std::to_string(r.verdict) + ',';
      appendNumber(out, r.truth_cm, "%.4f");
      out += ']';
    }
    out += "],\"verdicts\":[";
    for (const Verdict& v : verdicts) {
      if (out.back() != '[') out += ',';
      out += '[' + std::to_string(v.number) + ',' + (v.right ? "1," : "0,");
      appendNumber(out, v.truth_cm, "%.4f");
      out += ']';
    }
    out += "],\"samples\":[";
    for (const Sample& s : samples) {
      if (out.back() != '[') out += ',';
      out += '[' + std::to_string(s.sensor) + ',';
      appendNumber(out, s.seconds);
      out += ',';
      appendCm(out, s.cm);
      out += ',';
      appendString(out, s.text);
      out += ']';
    }
    out += "],\"traces\":[";
    for (const Trace& trace : traces) {
      if (out.back() != '[') out += ',';
      out += '[';
      appendNumber(out, trace.from);
      out += trace.start ? ",1,[" : ",0,[";
      for (const Edge& e : trace.edges) {
        if (out.back() != '[') out += ',';
        appendNumber(out, e.seconds);
        out += e.level ? ",1" : ",0";
      }
      out += "]]";
    }
    out += "],\"levels\":[";
    for (std::size_t i = 0; i < levels.size(); ++i)
      out += (i ? "," : "") + std::string(levels[i] ? "1" : "0");
    out += "],\"counts\":[";
    for (std::size_t i = 0; i < counts.size(); ++i) {
      out += i ? ",[" : "[";
      for (std::size_t k = 0; k < counts[i].size(); ++k)
        out += (k ? "," : "") + std::to_string(counts[i][k]);
      out += ']';
    }
    out += "],\"notes\":[";
    for (const std::string& note : notes) {
      if (out.back() != '[') out += ',';
      appendString(out, note);
    }
    out += "],\"ended\":";
    appendString(out, ended);
    out += '}';
    return out;
  }

  // The news of a frame added to what is kept.
  void merge(const Record& news) {
    seconds = news.seconds;
    state = news.state;
    for (const SerialPiece& piece : news.serial) {
      serial.push_back(piece);
      serial_bytes += piece.text.size();
    }
    while (serial_bytes > kKeptSerialBytes && serial.size() > 1) {
      serial_bytes -= serial.front().text.size();
      serial.pop_front();
    }
    readings.insert(readings.end(), news.readings.begin(), news.readings.end());
    keepLast(readings, kKeptReadings);
    for (const Verdict& v : news.verdicts) {
      const auto found = std::find_if(readings.rbegin(), readings.rend(),
                                      [&v](const Reading& r) { return r.number == v.number; });
      if (found == readings.rend()) continue;
      found->verdict = v.right ? 1 : 0;
      found->truth_cm = v.truth_cm;
    }
    samples.insert(samples.end(), news.samples.begin(), news.samples.end());
    keepLast(samples, kKeptSamples);
    if (traces.empty())
      traces = news.traces;
    else
      for (std::size_t i = 0; i < traces.size(); ++i)
        traces[i].edges.insert(traces[i].edges.end(), news.traces[i].edges.begin(),
                               news.traces[i].edges.end());
    for (Trace& trace : traces) trace.trim(seconds - kWaveSeconds, kKeptEdges);
    levels = news.levels;
    counts = news.counts;
    notes.insert(notes.end(), news.notes.begin(), news.notes.end());
    keepLast(notes, kKeptNotes);
    ended = news.ended;
  }
};

std::string eventMessage(const std::string& json) {
  return "data: " + json + "\n\n";
}

bool isIpv4(std::string_view name) {
  int parts = 0;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    const std::string_view part = name.substr(start, dot - start);
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || part.size() > 3 || ec != std::errc() || ptr != part.data() + part.size() ||
        value > 255)
      return false;
    ++parts;
    start = dot + 1;
  }
  return parts == 4;
}

bool isIpv6Literal(std::string_view name) {
  if (name.size() < 3 || name.front() != '[' || name.back() != ']') return false;
  return std::all_of(name.begin() + 1, name.end() - 1, [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
  });
}

std::string randomToken() {
  std::random_device device;
  std::string token;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(device()));
    token += part;
  }
  return token;
}

std::optional<double> parseSpeed(const std::string& text) {
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() ||
      !std::isfinite(value) || value < 0.0 || (value > 0.0 && value < 0.001) || value > 1000.0)
    return std::nullopt;
  return value;
}

}  // namespace

std::string webRequestRefusal(std::string_view host, std::string_view origin, std::uint16_t port) {
  if (host.empty()) return "no Host header";
  std::string_view name = host;
  std::uint16_t host_port = 80;
  const std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
    name = host.substr(0, colon);
    const std::string_view digits = host.substr(colon + 1);
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), host_port);
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size())
      return "Host '" + std::string(host) + "' has no port number";
  }
  // A name other than localhost could be anyone's that resolves to this machine.
  if (name != "localhost" && !isIpv4(name) && !isIpv6Literal(name))
    return "Host '" + std::string(host) + "' is not an address of this server";
  if (host_port != port)
    return "Host '" + std::string(host) + "' is not this server's port " + std::to_string(port);
  if (!origin.empty() && origin != "http://" + std::string(host))
    return "Origin '" + std::string(origin) + "' is not this server's page";
  return "";
}

struct WebBench::Impl {
  // A page that watches: its messages waiting to be sent.
  struct Page {
    std::deque<std::shared_ptr<const std::string>> queue;
    bool dropped = false;
  };

  Impl(Board& board, const Options& options)
      : board_(board),
        options_(options),
        wires_(benchWires(board.bench())),
        lines_(board.bench().reportLines()),
        checker_(board, options.tolerance_cm) {
    startRecord(news_);
    checker_.keepJudging();
    checker_.onJudgement([this](const ReadingChecker::Judgement& j, bool right) {
      news_.verdicts.push_back({j.line.number, right, j.truth_cm});
    });
    // The board keeps its listeners for its whole life; the bench may go first.
    board.serialReceiver().onByte([self = self_](std::uint8_t byte, std::uint64_t cycle) {
      if (*self != nullptr) (*self)->byte(byte, cycle);
    });
    for (std::size_t i = 0; i < wires_.size(); ++i) {
      const PinId pin = wires_[i].pin;
      board.gpio(pin.port).line(pin.pin).connect(
          [self = self_, i](bool level, std::uint64_t cycle) {
            if (*self != nullptr) (*self)->edge(i, level, cycle);
          });
    }
    bench_json_ = benchJson();
    token_ = randomToken();
    serve();
  }

  void byte(std::uint8_t byte, std::uint64_t cycle) {
    const double seconds = board_.clock().secondsAt(cycle);
    const char c = static_cast<char>(byte);
    if (at_line_start_ || news_.serial.empty()) news_.serial.push_back({seconds, ""});
    news_.serial.back().text += c;
    at_line_start_ = c == '\n';
    if (auto line = lines_.feed(c, seconds); line && line->sensor != 0) {
      news_.readings.push_back({line->number, line->sensor, line->seconds, line->cm, line->text});
      checker_.feed(*line);
    }
  }

  ~Impl() {
    *self_ = nullptr;
    stop();
  }

  void edge(std::size_t wire, bool level, std::uint64_t cycle) {
    news_.traces[wire].edges.push_back({board_.clock().secondsAt(cycle), level});
  }

  bool level(std::size_t wire) {
    return board_.gpio(wires_[wire].pin.port).level(wires_[wire].pin.pin);
  }

  // A fresh frame from now on: each wire at its level now.
  void startRecord(Record& record) {
    record = Record{};
    record.traces.resize(wires_.size());
    for (std::size_t i = 0; i < wires_.size(); ++i)
      record.traces[i] = {board_.seconds(), level(i), {}};
  }

  std::string benchJson() const {
    const BenchLayout& bench = board_.bench();
    std::string out = "{\"chip\":\"STM32F401CC\",\"sensors\":[";
    for (std::size_t i = 0; i < bench.sensors.size(); ++i) {
      const SensorWiring& s = bench.sensors[i];
      out += i ? ",{" : "{";
      out += "\"name\":";
      appendString(out, s.name);
      out += ",\"label\":";
      appendString(out, sensorLabel(s.name));
      out +=
          ",\"trigger\":\"" + s.trigger.text() + "\",\"echo\":\"" + s.echo.text() + "\",\"line\":";
      appendString(out, s.line);
      out += ",\"setting\":";
      appendString(out, toText(board_.sensor(i).settingAt(board_.seconds())));
      out += '}';
    }
    out += "],\"serial\":{\"tx\":\"PA9\",\"rx\":\"PA10\",\"baud\":9600},\"wires\":[";
    for (std::size_t i = 0; i < wires_.size(); ++i) {
      out += i ? "," : "";
      out += "{\"name\":";
      appendString(out, wires_[i].name);
      out += ",\"pin\":\"" + wires_[i].pin.text() + "\"}";
    }
    out += "],\"faults\":[";
    for (const FaultInfo& f : kFaults) {
      if (out.back() != '[') out += ',';
      out += "{\"name\":";
      appendString(out, f.name);
      out += ",\"help\":";
      appendString(out, f.help);
      out += '}';
    }
    out += "],\"irqs\":" + std::to_string(exc::kIrqCount) + ",\"misuses\":[";
    for (UltrasonicSensor::Misuse m : UltrasonicSensor::kAllMisuses) {
      if (out.back() != '[') out += ',';
      appendString(out, UltrasonicSensor::name(m));
    }
    out += "],\"tolerance\":";
    appendNumber(out, options_.tolerance_cm, "%g");
    out += '}';
    return out;
  }

  // --- the run's thread ---

  void update(const WebRunState& state, bool now) {
    checker_.poll();
    const double seconds = board_.seconds();
    while (static_cast<double>(next_sample_) * kSampleSeconds <= seconds) {
      const double at = static_cast<double>(next_sample_++) * kSampleSeconds;
      for (unsigned i = 0; i < board_.sensorCount(); ++i) {
        const SensorSetting setting = board_.sensor(i).settingAt(at);
        news_.samples.push_back({i + 1, at, settingCm(setting), toText(setting)});
      }
    }
    // Only the last second of edges is ever shown: at full speed the rest is dropped here.
    for (Trace& trace : news_.traces) trace.trim(seconds - kWaveSeconds, kKeptEdges);
    const auto wall = std::chrono::steady_clock::now();
    if (!now && wall - last_frame_ < kFrame) return;
    last_frame_ = wall;
    news_.seconds = seconds;
    news_.state = state;
    news_.levels.clear();
    for (std::size_t i = 0; i < wires_.size(); ++i) news_.levels.push_back(level(i));
    news_.counts.clear();
    for (std::size_t i = 0; i < board_.sensorCount(); ++i) {
      auto& counts = news_.counts.emplace_back();
      for (std::size_t k = 0; k < UltrasonicSensor::kMisuses; ++k)
        counts[k] = board_.sensor(i).misuses(UltrasonicSensor::kAllMisuses[k]).count;
    }
    auto message = std::make_shared<const std::string>(eventMessage(news_.json("frame")));
    {
      std::lock_guard lock(mutex_);
      kept_.merge(news_);
      for (const auto& page : pages_) {
        if (page->dropped) continue;
        page->queue.push_back(message);
        if (page->queue.size() > kPageQueue) {
          page->dropped = true;
          page->queue.clear();
        }
      }
    }
    wake_.notify_all();
    startRecord(news_);
  }

  std::vector<WebCommand> takeCommands() {
    if (!has_commands_.load(std::memory_order_acquire)) return {};
    std::lock_guard lock(mutex_);
    has_commands_.store(false, std::memory_order_relaxed);
    return std::exchange(commands_, {});
  }

  void close(const std::string& why) {
    news_.ended = why.empty() ? "ended" : why;
    update(kept_.state, true);
    // The pages get a moment to take the last message; one that does not is not waited for.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::unique_lock lock(mutex_);
    wake_.wait_until(lock, deadline, [this] {
      return std::all_of(pages_.begin(), pages_.end(),
                         [](const auto& page) { return page->queue.empty() || page->dropped; });
    });
    lock.unlock();
    stop();
  }

  // --- the server's threads ---

  void serve() {
    server_.new_task_queue = [] { return new httplib::ThreadPool(kMaxPages + 4); };
    // cpp-httplib's default, SO_REUSEPORT, lets a second board listen on a port in use and
    // take half of its pages' connections (bind to port 0 can even pick such a port): the
    // address alone may be reused, after a run's connections linger in TIME_WAIT.
    server_.set_socket_options([](int sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server_.set_keep_alive_timeout(1);
    // A page that does not read holds a server thread no longer than this.
    server_.set_write_timeout(1);
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      const std::string refusal =
          webRequestRefusal(req.get_header_value("Host"), req.get_header_value("Origin"), port_);
      if (refusal.empty()) return httplib::Server::HandlerResponse::Unhandled;
      refuse(res, 403, refusal);
      return httplib::Server::HandlerResponse::Handled;
    });
    server_.Get("/", [this](const httplib::Request&, httplib::Response& res) { servePage(res); });
    server_.Get("/index.html",
                [this](const httplib::Request&, httplib::Response& res) { servePage(res); });
    for (std::size_t i = 0; i < kWebAssetCount; ++i) {
      const WebAsset& asset = kWebAssets[i];
      if (asset.path == "/index.html") continue;
      server_.Get(std::string(asset.path),
                  [asset](const httplib::Request&, httplib::Response& res) {
                    res.set_header("Cache-Control", "no-store");
                    res.set_content(std::string(asset.body), std::string(asset.type));
                  });
    }
    server_.Get("/bench.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      res.set_content(bench_json_, "application/json");
    });
    server_.Get("/events",
                [this](const httplib::Request&, httplib::Response& res) { events(res); });
    server_.Post("/control", [this](const httplib::Request& req, httplib::Response& res) {
      control(req, res);
    });
    errno = 0;
    const int port =
        options_.port == 0
            ? server_.bind_to_any_port(options_.address)
            : (server_.bind_to_port(options_.address, options_.port) ? options_.port : -1);
    if (port <= 0)
      throw std::runtime_error("--web: cannot listen on " + options_.address + ":" +
                               std::to_string(options_.port) +
                               (errno != 0 ? std::string(": ") + std::strerror(errno) : ""));
    port_ = static_cast<std::uint16_t>(port);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the server runs would not reach it: its loop would then never end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }

  static void refuse(httplib::Response& res, int status, const std::string& message) {
    std::string body = "{\"ok\":false,\"message\":";
    appendString(body, message);
    body += '}';
    res.status = status;
    res.set_content(body, "application/json");
  }

  static void accept(httplib::Response& res, const std::string& message) {
    std::string body = "{\"ok\":true,\"message\":";
    appendString(body, message);
    body += '}';
    res.set_content(body, "application/json");
  }

  void servePage(httplib::Response& res) {
    const auto found = std::find_if(kWebAssets, kWebAssets + kWebAssetCount,
                                    [](const WebAsset& a) { return a.path == "/index.html"; });
    std::string html(found->body);
    const std::string mark = "@TOKEN@";
    if (const std::size_t at = html.find(mark); at != std::string::npos)
      html.replace(at, mark.size(), token_);
    res.set_header("Cache-Control", "no-store");
    res.set_content(html, std::string(found->type));
  }

  void events(httplib::Response& res) {
    auto page = std::make_shared<Page>();
    Record kept;
    {
      std::lock_guard lock(mutex_);
      const auto watching =
          std::count_if(pages_.begin(), pages_.end(), [](const auto& p) { return !p->dropped; });
      if (closing_ || static_cast<std::size_t>(watching) >= kMaxPages) {
        refuse(res, 503, "already " + std::to_string(kMaxPages) + " pages watch this board");
        return;
      }
      pages_.push_back(page);
      kept = kept_;
    }
    // Written outside the lock, which the run's thread takes at every frame; the frames that
    // come meanwhile wait behind it in the queue.
    auto snapshot = std::make_shared<const std::string>(eventMessage(kept.json("snapshot")));
    {
      std::lock_guard lock(mutex_);
      page->queue.push_front(std::move(snapshot));
    }
    wake_.notify_all();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, page](std::size_t, httplib::DataSink& sink) {
          std::deque<std::shared_ptr<const std::string>> out;
          {
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, std::chrono::seconds(1),
                           [&] { return !page->queue.empty() || page->dropped || closing_; });
            if (page->dropped || (closing_ && page->queue.empty())) return false;
            out.swap(page->queue);
          }
          wake_.notify_all();  // close() waits for the queues to empty
          if (out.empty()) {
            static constexpr std::string_view kKeepAlive = ": keep-alive\n\n";
            return sink.write(kKeepAlive.data(), kKeepAlive.size());
          }
          return std::all_of(out.begin(), out.end(), [&sink](const auto& message) {
            return sink.write(message->data(), message->size());
          });
        },
        [this, page](bool) {
          std::lock_guard lock(mutex_);
          pages_.erase(std::remove(pages_.begin(), pages_.end(), page), pages_.end());
        });
  }

  void control(const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("X-Quenza-Token") != token_) {
      refuse(res, 403, "this request does not carry the page's token");
      return;
    }
    const std::string action = req.get_param_value("action");
    const std::string value = req.get_param_value("value");
    WebCommand command;
    std::string message;
    if (action == "sensor") {
      const std::string name = req.get_param_value("name");
      const auto index = board_.bench().find(name);
      if (!index) {
        refuse(res, 400, "no sensor '" + name + "' on the bench (" + board_.bench().names() + ")");
        return;
      }
      try {
        command.setting = parseSensorValue(value);
      } catch (const SensorValueError& e) {
        refuse(res, 400, name + ": " + e.what());
        return;
      }
      command.kind = WebCommand::Kind::Sensor;
      command.sensor = *index;
      command.text = value;
      message = name + " reads " + toText(command.setting) + " from the next instant";
    } else if (action == "pause" || action == "resume" || action == "reset") {
      command.kind = action == "pause"    ? WebCommand::Kind::Pause
                     : action == "resume" ? WebCommand::Kind::Resume
                                          : WebCommand::Kind::Reset;
      message = action;
    } else if (action == "speed") {
      const auto speed = parseSpeed(value);
      if (!speed) {
        refuse(res, 400, "speed wants 0 or a number from 0.001 to 1000, not '" + value + "'");
        return;
      }
      command.kind = WebCommand::Kind::Speed;
      command.speed = *speed;
      message = "speed " + value;
    } else if (action == "fault") {
      bool bad_irq = false;
      const auto fault = faultNamed(value, &bad_irq);
      if (!fault) {
        refuse(res, 400,
               bad_irq ? "unknown interrupt in '" + value + "' (device IRQs are 0 to " +
                             std::to_string(exc::kIrqCount - 1) + ")"
                       : "unknown fault '" + value + "' (" + faultNameList() + ")");
        return;
      }
      command.kind = WebCommand::Kind::Fault;
      command.fault = fault->kind;
      command.irq = fault->irq;
      message = "fault " + value;
    } else {
      refuse(res, 400, "unknown action '" + action + "'");
      return;
    }
    {
      std::lock_guard lock(mutex_);
      if (closing_) {
        refuse(res, 503, "the run has ended");
        return;
      }
      commands_.push_back(std::move(command));
      has_commands_.store(true, std::memory_order_release);
    }
    accept(res, message);
  }

  Board& board_;
  const Options options_;
  std::shared_ptr<Impl*> self_ = std::make_shared<Impl*>(this);
  const std::vector<BenchWire> wires_;
  ReportLineReader lines_;
  ReadingChecker checker_;
  std::string bench_json_;
  std::string token_;
  std::uint16_t port_ = 0;

  // The run's thread only.
  Record news_;
  bool at_line_start_ = true;
  std::uint64_t next_sample_ = 0;
  std::chrono::steady_clock::time_point last_frame_{};

  // Shared with the server's threads, under mutex_.
  std::mutex mutex_;
  std::condition_variable wake_;
  Record kept_;
  std::vector<std::shared_ptr<Page>> pages_;
  std::vector<WebCommand> commands_;
  std::atomic<bool> has_commands_{false};
  bool closing_ = false;

  httplib::Server server_;
  std::thread thread_;
};

WebBench::WebBench(Board& board, const Options& options)
    : impl_(std::make_unique<Impl>(board, options)) {}

WebBench::~WebBench() = default;

std::uint16_t WebBench::port() const {
  return impl_->port_;
}

std::string WebBench::url() const {
  const std::string& address = impl_->options_.address;
  const bool v6 = address.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port()) + "/";
}

std::vector<WebCommand> WebBench::takeCommands() {
  return impl_->takeCommands();
}

void WebBench::update(const WebRunState& state, bool now) {
  impl_->update(state, now);
}

void WebBench::note(const std::string& text) {
  impl_->news_.notes.push_back(text);
}

void WebBench::close(const std::string& why) {
  impl_->close(why);
}

}  // namespace quenza::sim
