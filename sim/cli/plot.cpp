#include "sim/cli/plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

namespace quenza::sim {
namespace {

constexpr double kWidth = 960;
constexpr double kLeft = 70;
constexpr double kRight = 24;
constexpr double kTop = 64;  // title and legend
constexpr double kPanelHeight = 240;
constexpr double kPanelGap = 64;  // time labels and the next panel's title
constexpr double kUsPerCm = 58.0;

constexpr const char* kSettingColour = "#1f77b4";
constexpr const char* kReadingColour = "#ff7f0e";
constexpr const char* kFailedColour = "#d62728";
constexpr const char* kSpanColour = "#e3e3e3";
constexpr const char* kStackColour = "#9467bd";
constexpr const char* kHeapColour = "#2ca02c";

std::string num(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// A step of 1, 2 or 5 times a power of ten that cuts `range` into about `parts`.
double niceStep(double range, double parts) {
  const double raw = range / parts;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  const double steps[] = {1.0, 2.0, 5.0, 10.0};
  return power * *std::find_if(std::begin(steps), std::end(steps) - 1,
                               [&](double m) { return raw <= m * power; });
}

std::string label(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::optional<double> settingCm(const SensorSetting& s) {
  if (s.kind == SensorSetting::Kind::Distance) return s.value;
  if (s.kind == SensorSetting::Kind::EchoWidth) return s.value / kUsPerCm;
  return std::nullopt;
}

const char* spanName(SensorSetting::Kind kind) {
  switch (kind) {
    case SensorSetting::Kind::Open:
      return "open";
    case SensorSetting::Kind::Absent:
      return "absent";
    case SensorSetting::Kind::Stuck:
      return "stuck";
    default:
      return "";
  }
}

// A stretch of time over which the setting holds or moves linearly.
struct Piece {
  double t0, t1;
  SensorSetting from, to;
};

std::vector<Piece> pieces(const SensorProfile& profile, double end) {
  std::vector<Piece> out;
  if (profile.empty() || end <= 0) return out;
  auto add = [&](double t0, double t1, const SensorSetting& from, const SensorSetting& to) {
    t0 = std::max(t0, 0.0);
    t1 = std::min(t1, end);
    if (t1 > t0) out.push_back({t0, t1, from, to});
  };
  add(0.0, profile.front().at_seconds, profile.front().setting, profile.front().setting);
  for (std::size_t i = 0; i < profile.size(); ++i) {
    const auto& p = profile[i];
    if (i + 1 < profile.size()) {
      const auto& next = profile[i + 1];
      add(p.at_seconds, next.at_seconds, p.setting, next.ramp ? next.setting : p.setting);
    } else {
      add(p.at_seconds, end, p.setting, p.setting);
    }
  }
  return out;
}

class Canvas {
 public:
  void line(double x1, double y1, double x2, double y2, const char* colour, double width,
            const char* extra = "") {
    svg_ += "<line x1=\"" + num(x1) + "\" y1=\"" + num(y1) + "\" x2=\"" + num(x2) + "\" y2=\"" +
            num(y2) + "\" stroke=\"" + colour + "\" stroke-width=\"" + num(width) + "\"" + extra +
            "/>\n";
  }
  void text(double x, double y, const std::string& content, const char* anchor = "start",
            double size = 12, const char* colour = "#222") {
    svg_ += "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\" font-size=\"" + num(size) +
            "\" text-anchor=\"" + anchor + "\" fill=\"" + colour + "\">" + escapeXml(content) +
            "</text>\n";
  }
  void raw(const std::string& text) { svg_ += text; }
  std::string& str() { return svg_; }

 private:
  std::string svg_;
};

class PanelDrawer {
 public:
  PanelDrawer(Canvas& canvas, double top, double end, double max_cm, const char* unit = "cm")
      : c_(canvas), top_(top), end_(end), max_cm_(max_cm), unit_(unit) {}

  double x(double seconds) const { return kLeft + seconds / end_ * (kWidth - kLeft - kRight); }
  double y(double cm) const { return top_ + kPanelHeight - cm / max_cm_ * kPanelHeight; }
  // The height of the k-th of `count` named states, bottom to top, clear of the frame.
  double stateY(std::size_t k, std::size_t count) const {
    const double share = count > 1 ? static_cast<double>(k) / static_cast<double>(count - 1) : 0.5;
    return top_ + kPanelHeight * (0.85 - 0.7 * share);
  }

  // With `names`, one grid line each at stateY instead of the numbers.
  void frame(const std::string& title, const std::vector<std::string>* names = nullptr) {
    const double right = kWidth - kRight;
    const double bottom = top_ + kPanelHeight;
    c_.text(kLeft, top_ - 8, title, "start", 14);
    const double cm_step = niceStep(max_cm_, 5);
    for (double v = 0; !names && v <= max_cm_ + 1e-9; v += cm_step) {
      c_.line(kLeft, y(v), right, y(v), "#eeeeee", 1);
      c_.text(kLeft - 6, y(v) + 4, label(v), "end", 11);
    }
    for (std::size_t k = 0; names && k < names->size(); ++k) {
      const double at = stateY(k, names->size());
      c_.line(kLeft, at, right, at, "#eeeeee", 1);
      c_.text(kLeft - 6, at + 4, (*names)[k], "end", 11);
    }
    const double t_step = niceStep(end_, 8);
    for (double t = 0; t <= end_ + 1e-9; t += t_step) {
      c_.line(x(t), bottom, x(t), bottom + 5, "#444", 1);
      c_.text(x(t), bottom + 18, label(t), "middle", 11);
    }
    c_.text(kWidth - kRight, bottom + 34, "simulated time (s)", "end", 11, "#555");
    c_.text(16, top_ + kPanelHeight / 2, unit_, "middle", 11, "#555");
    c_.raw("<rect class=\"panel\" x=\"" + num(kLeft) + "\" y=\"" + num(top_) + "\" width=\"" +
           num(right - kLeft) + "\" height=\"" + num(kPanelHeight) +
           "\" fill=\"none\" stroke=\"#444\"/>\n");
  }

  void setting(const SensorProfile& profile) {
    std::string points;
    auto flush = [&] {
      if (!points.empty())
        c_.raw("<polyline class=\"setting\" fill=\"none\" stroke=\"" + std::string(kSettingColour) +
               "\" stroke-width=\"2\" points=\"" + points + "\"/>\n");
      points.clear();
    };
    for (const Piece& p : pieces(profile, end_)) {
      const auto from = settingCm(p.from);
      const auto to = settingCm(p.to);
      if (!from || !to) {
        flush();
        span(p);
        continue;
      }
      // Steps join the pieces with a vertical stroke.
      points += num(x(p.t0)) + "," + num(y(*from)) + " " + num(x(p.t1)) + "," + num(y(*to)) + " ";
    }
    flush();
  }

  void readings(const std::vector<PlotReading>& readings) {
    const double bottom = top_ + kPanelHeight;
    for (const PlotReading& r : readings) {
      const double rx = x(r.seconds);
      if (!r.cm) {
        c_.raw("<text class=\"garbled\" x=\"" + num(rx) + "\" y=\"" + num(top_ + 12) +
               "\" font-size=\"12\" text-anchor=\"middle\" fill=\"" + kFailedColour +
               "\">?</text>\n");
      } else if (*r.cm == 0.0) {
        failedMark(rx, bottom);
      } else {
        c_.raw("<circle class=\"reading\" cx=\"" + num(rx) + "\" cy=\"" +
               num(y(std::min(*r.cm, max_cm_))) + "\" r=\"3.5\" fill=\"" + kReadingColour +
               "\"/>\n");
      }
    }
  }

  void failedMark(double cx, double cy, const char* cls = "failed") {
    c_.raw("<g class=\"" + std::string(cls) + "\" stroke=\"" + kFailedColour +
           "\" stroke-width=\"2\">");
    c_.raw("<line x1=\"" + num(cx - 5) + "\" y1=\"" + num(cy - 5) + "\" x2=\"" + num(cx + 5) +
           "\" y2=\"" + num(cy + 5) + "\"/>");
    c_.raw("<line x1=\"" + num(cx - 5) + "\" y1=\"" + num(cy + 5) + "\" x2=\"" + num(cx + 5) +
           "\" y2=\"" + num(cy - 5) + "\"/></g>\n");
  }

 private:
  void span(const Piece& p) {
    c_.raw("<rect class=\"no-distance\" x=\"" + num(x(p.t0)) + "\" y=\"" + num(top_) +
           "\" width=\"" + num(x(p.t1) - x(p.t0)) + "\" height=\"" + num(kPanelHeight) +
           "\" fill=\"" + kSpanColour + "\"/>\n");
    c_.text((x(p.t0) + x(p.t1)) / 2, top_ + kPanelHeight / 2, spanName(p.from.kind), "middle", 12,
            "#666");
  }

  Canvas& c_;
  double top_;
  double end_;
  double max_cm_;
  const char* unit_;
};

// Headroom up to the next grid line above the largest value.
double axisTop(double largest, double least) {
  const double reach = std::max(largest * 1.08, least);
  return niceStep(reach, 5) * std::ceil(reach / niceStep(reach, 5));
}

// The stack's depth and the heap's size as two lines over time, in bytes.
void memoryPanel(Canvas& c, double top, double end, const std::vector<PlotMemorySample>& samples) {
  double largest = 0.0;
  for (const auto& s : samples) largest = std::max({largest, s.stack_bytes, s.heap_bytes});
  PanelDrawer panel(c, top, end, axisTop(largest, 64.0), "bytes");
  panel.frame("Memory: the stack's depth (deepest in each 10 ms) and the heap's size");
  const struct {
    const char* name;
    const char* colour;
    double PlotMemorySample::*value;
  } series[] = {{"stack", kStackColour, &PlotMemorySample::stack_bytes},
                {"heap", kHeapColour, &PlotMemorySample::heap_bytes}};
  double key_x = kWidth - kRight - 150;
  for (const auto& line : series) {
    std::string points;
    for (const auto& s : samples)
      points += num(panel.x(s.seconds)) + "," + num(panel.y(s.*line.value)) + " ";
    c.raw("<polyline class=\"" + std::string(line.name) + "\" fill=\"none\" stroke=\"" +
          line.colour + "\" stroke-width=\"2\" points=\"" + points + "\"/>\n");
    c.line(key_x, top - 12, key_x + 24, top - 12, line.colour, 2);
    c.text(key_x + 30, top - 8, line.name);
    key_x += 75;
  }
}

// A part's named states as a step line over time.
void statesPanel(Canvas& c, double top, double end, const PlotStates& states) {
  PanelDrawer panel(c, top, end, 1.0, "");
  panel.frame(states.title, &states.names);
  std::string points;
  for (std::size_t i = 0; i < states.steps.size(); ++i) {
    const double from = std::clamp(i == 0 ? 0.0 : states.steps[i].first, 0.0, end);
    const double to =
        std::clamp(i + 1 < states.steps.size() ? states.steps[i + 1].first : end, 0.0, end);
    const double at = panel.stateY(states.steps[i].second, states.names.size());
    points += num(panel.x(from)) + "," + num(at) + " " + num(panel.x(to)) + "," + num(at) + " ";
  }
  c.raw("<polyline class=\"state\" fill=\"none\" stroke=\"" + std::string(kSettingColour) +
        "\" stroke-width=\"2\" points=\"" + points + "\"/>\n");
}

double largestCm(const PlotPanel& panel, double end) {
  double largest = 0.0;
  for (const Piece& p : pieces(panel.profile, end))
    for (const auto& s : {p.from, p.to})
      if (auto cm = settingCm(s)) largest = std::max(largest, *cm);
  for (const auto& r : panel.readings)
    if (r.cm) largest = std::max(largest, *r.cm);
  return largest;
}

void legend(Canvas& c, PanelDrawer& at) {
  const double y = 44;
  double x = kLeft;
  c.line(x, y - 4, x + 24, y - 4, kSettingColour, 2);
  c.text(x + 30, y, "set to");
  x += 90;
  c.raw("<circle cx=\"" + num(x + 6) + "\" cy=\"" + num(y - 4) + "\" r=\"3.5\" fill=\"" +
        kReadingColour + "\"/>\n");
  c.text(x + 16, y, "reading");
  x += 90;
  at.failedMark(x + 6, y - 4, "legend");
  c.text(x + 16, y, "0.00 (measurement failed)");
  x += 190;
  c.raw("<rect x=\"" + num(x) + "\" y=\"" + num(y - 11) + "\" width=\"14\" height=\"14\" fill=\"" +
        kSpanColour + "\"/>\n");
  c.text(x + 20, y, "open, absent or stuck");
}

}  // namespace

std::string escapeXml(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string plotSvg(const std::string& title, const std::vector<PlotPanel>& panels,
                    double end_seconds, const std::vector<PlotMemorySample>* memory,
                    const std::vector<PlotStates>& states) {
  const double end = end_seconds > 0 ? end_seconds : 1.0;
  const std::size_t count = panels.size() + states.size() + (memory ? 1 : 0);
  const auto panelTop = [](std::size_t i) {
    return kTop + 24 + static_cast<double>(i) * (kPanelHeight + kPanelGap);
  };
  const double height = kTop + 24 + static_cast<double>(count) * (kPanelHeight + kPanelGap);
  Canvas c;
  c.raw("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  c.raw("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(kWidth) + "\" height=\"" +
        num(height) + "\" viewBox=\"0 0 " + num(kWidth) + " " + num(height) +
        "\" font-family=\"sans-serif\">\n");
  c.raw("<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n");
  c.text(kLeft, 22, title, "start", 15);
  for (std::size_t i = 0; i < panels.size(); ++i) {
    PanelDrawer panel(c, panelTop(i), end, axisTop(largestCm(panels[i], end), 10.0));
    if (i == 0) legend(c, panel);
    panel.frame(panels[i].title);
    panel.setting(panels[i].profile);
    panel.readings(panels[i].readings);
  }
  for (std::size_t i = 0; i < states.size(); ++i)
    statesPanel(c, panelTop(panels.size() + i), end, states[i]);
  if (memory) memoryPanel(c, panelTop(panels.size() + states.size()), end, *memory);
  c.raw("</svg>\n");
  return std::move(c.str());
}

}  // namespace quenza::sim
