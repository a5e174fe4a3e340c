#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace quenza::sim {

// One wire of the board: a named level that its driver sets and that any number of others
// follow. A USART's TX line and interrupt request, a sensor's echo and trigger input, a PLL's
// lock and the links between models are all of this one kind. A listener hears each change
// once, in order, with the cycle it happened at; setting the level the wire already has is no
// change. A wire may also drive another (a pin to a part's input): both ends are signals.
class Signal {
 public:
  using Listener = std::function<void(bool level, std::uint64_t cycle)>;

  explicit Signal(const char* name, bool level = false) : name_(name), level_(level) {}
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  const char* name() const { return name_; }
  bool level() const { return level_; }
  void connect(Listener listener) { listeners_.push_back(std::move(listener)); }
  std::size_t listeners() const { return listeners_.size(); }
  // `input` takes each change of this wire, at its cycle.
  void connect(Signal& input) {
    connect([&input](bool level, std::uint64_t cycle) { input.set(level, cycle); });
  }
  // The level of a snapshot, told to nobody: the other ends are loaded as they were.
  void restore(bool level) { level_ = level; }
  void set(bool level, std::uint64_t cycle) {
    if (level == level_) return;
    level_ = level;
    for (const Listener& listener : listeners_) listener(level, cycle);
  }

 private:
  const char* name_;
  bool level_;
  std::vector<Listener> listeners_;
};

}  // namespace quenza::sim
