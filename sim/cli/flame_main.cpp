// quenza-flamegraph FOLDED [TITLE]: the flame graph of the folded stacks in FOLDED ("-" for
// standard input), as SVG on standard output.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "sim/cli/flame_graph.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr,
                 "usage: quenza-flamegraph FOLDED [TITLE] > flame.svg (FOLDED: the file "
                 "quenza-sim --profile-collapsed wrote, - for standard input)\n");
    return 2;
  }
  const std::string path = argv[1];
  std::ostringstream text;
  if (path == "-") {
    // Inserting an empty stream buffer sets the fail bit on text but throws nothing, so empty
    // input goes on to flameGraphSvg as an empty string.
    text << std::cin.rdbuf();
  } else {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "quenza-flamegraph: cannot read %s: %s\n", path.c_str(),
                   std::strerror(errno));
      return 2;
    }
    text << in.rdbuf();
  }
  try {
    const std::string svg =
        quenza::sim::flameGraphSvg(text.str(), argc == 3 ? argv[2] : "Flame graph of " + path);
    // A small SVG may get no further than stdio's buffer in fwrite, so a full disk can first show
    // in fflush; checking both keeps such a run from ending with 0. Failed output ends with 1,
    // unreadable or malformed input with 2.
    if (std::fwrite(svg.data(), 1, svg.size(), stdout) != svg.size() || std::fflush(stdout) != 0) {
      std::fprintf(stderr, "quenza-flamegraph: cannot write standard output: %s\n",
                   std::strerror(errno));
      return 1;
    }
  } catch (const quenza::sim::FoldedStackError& e) {
    std::fprintf(stderr, "quenza-flamegraph: %s: %s\n", path.c_str(), e.what());
    return 2;
  }
  return 0;
}
