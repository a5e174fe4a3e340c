#pragma once

// The web bench's page: the files of sim/instruments/web/, built into the program at build
// time (cmake/EmbedFiles.cmake), so that quenza-sim serves them from wherever it runs.

#include <cstddef>
#include <string_view>

namespace quenza::sim {

struct WebAsset {
  std::string_view path;  // "/bench.js"; the page itself is "/index.html"
  std::string_view type;  // its Content-Type
  std::string_view body;
};

extern const WebAsset kWebAssets[];
extern const std::size_t kWebAssetCount;

}  // namespace quenza::sim
