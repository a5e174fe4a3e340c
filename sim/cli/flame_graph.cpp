#include "sim/cli/flame_graph.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <numeric>
#include <sstream>
#include <vector>

#include "sim/cli/plot.h"

namespace quenza::sim {
namespace {

constexpr double kWidth = 1200;
constexpr double kSide = 10;
constexpr double kRow = 17;
constexpr double kTitle = 40;
constexpr double kFontSize = 12;
constexpr double kCharWidth = 7;       // of the font at that size, about
constexpr double kMinimumWidth = 0.1;  // narrower boxes are left out

struct Frame {
  std::string name;
  std::uint64_t total = 0;
  std::map<std::string, std::unique_ptr<Frame>> children;  // by name: drawn in that order
};

std::size_t depthOf(const Frame& f) {
  return 1 + std::accumulate(f.children.begin(), f.children.end(), std::size_t{0},
                             [](std::size_t deepest, const auto& child) {
                               return std::max(deepest, depthOf(*child.second));
                             });
}

// A warm colour that stays the same for a name from picture to picture.
std::string colourOf(const std::string& name) {
  const std::uint32_t hash = std::accumulate(
      name.begin(), name.end(), 2166136261U,
      [](std::uint32_t h, char c) { return (h ^ static_cast<unsigned char>(c)) * 16777619U; });
  char text[24];
  std::snprintf(text, sizeof text, "rgb(%u,%u,%u)", 205 + hash % 50, 80 + (hash >> 8) % 130,
                (hash >> 16) % 55);
  return text;
}

std::string num(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

class Drawer {
 public:
  Drawer(std::uint64_t total, double bottom) : total_(total), bottom_(bottom) {}

  void draw(const Frame& f, double x, std::size_t depth) {
    const double width =
        static_cast<double>(f.total) / static_cast<double>(total_) * (kWidth - 2 * kSide);
    if (width < kMinimumWidth) return;
    if (depth > 0) box(f, x, width, depth);
    for (const auto& [name, child] : f.children) {
      draw(*child, x, depth + 1);
      x += static_cast<double>(child->total) / static_cast<double>(total_) * (kWidth - 2 * kSide);
    }
  }
  std::string& svg() { return svg_; }

 private:
  void box(const Frame& f, double x, double width, std::size_t depth) {
    const double y = bottom_ - static_cast<double>(depth) * kRow;
    char share[48];
    std::snprintf(share, sizeof share, " (%llu cycles, %.2f%%)",
                  static_cast<unsigned long long>(f.total),
                  100.0 * static_cast<double>(f.total) / static_cast<double>(total_));
    svg_ += "<g class=\"frame\"><title>" + escapeXml(f.name + share) + "</title><rect x=\"" +
            num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(width) + "\" height=\"" +
            num(kRow - 1) + "\" fill=\"" + colourOf(f.name) + "\" rx=\"2\"/>";
    const auto fits = static_cast<std::size_t>((width - 6) / kCharWidth);
    if (fits >= 3) {
      std::string label = f.name;
      if (label.size() > fits) label.replace(fits - 2, std::string::npos, "..");
      svg_ += "<text x=\"" + num(x + 3) + "\" y=\"" + num(y + kRow - 5) + "\">" + escapeXml(label) +
              "</text>";
    }
    svg_ += "</g>\n";
  }

  std::uint64_t total_;
  double bottom_;
  std::string svg_;
};

}  // namespace

std::string flameGraphSvg(const std::string& folded, const std::string& title) {
  Frame root;
  std::istringstream lines(folded);
  std::size_t number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    if (line.empty()) continue;
    const auto space = line.rfind(' ');
    std::uint64_t count = 0;
    const char* end = line.data() + line.size();
    if (space == std::string::npos || space == 0 ||
        std::from_chars(line.data() + space + 1, end, count).ptr != end || space + 1 == line.size())
      throw FoldedStackError(number, line);
    root.total += count;
    Frame* at = &root;
    std::size_t from = 0;
    const std::string stack = line.substr(0, space);
    while (from <= stack.size()) {
      const auto semicolon = std::min(stack.find(';', from), stack.size());
      const std::string name = stack.substr(from, semicolon - from);
      if (name.empty()) throw FoldedStackError(number, line);
      auto& child = at->children[name];
      if (!child) {
        child = std::make_unique<Frame>();
        child->name = name;
      }
      child->total += count;
      at = child.get();
      from = semicolon + 1;
    }
  }
  const std::size_t depth = depthOf(root);
  const double height = kTitle + static_cast<double>(depth) * kRow + kRow;
  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(kWidth) + "\" height=\"" +
         num(height) + "\" viewBox=\"0 0 " + num(kWidth) + " " + num(height) +
         "\" font-family=\"monospace\" font-size=\"" + num(kFontSize) + "\">\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"#fdf6e3\"/>\n";
  char total[64];
  std::snprintf(total, sizeof total, " (%llu cycles)", static_cast<unsigned long long>(root.total));
  svg += "<text x=\"" + num(kWidth / 2) + "\" y=\"24\" font-size=\"16\" text-anchor=\"middle\">" +
         escapeXml(title + total) + "</text>\n";
  if (root.total > 0) {
    Drawer drawer(root.total, height - kRow);
    drawer.draw(root, kSide, 0);
    svg += drawer.svg();
  }
  svg += "</svg>\n";
  return svg;
}

}  // namespace quenza::sim
