// A push button on the bench: a contact from a chip pin to ground with a pull-up resistor
// beside it, so the pin reads high while the button is released and low while it is pressed
// (the usual way to wire one, and what a firmware with its own pull-up sees too).
//
// In a bench file: buttons: [{name: start, pin: PA3}]; its setting, pressed or released
// (at first), over time as a sensor's: `start: [{at: 0.2s, value: pressed}, ...]`.

#include <memory>

#include "sim/parts/part_kind.h"

namespace quenza::sim {
namespace {

constexpr PartPinRole kPins[] = {{"pin", true}};
constexpr const char* kSettings[] = {"released", "pressed"};

class PushButton final : public Part {
 public:
  PushButton(const PartKind& kind, Clock& clock) : Part(kind, clock) {}
  Signal& pin(std::size_t) override { return contact_; }

 protected:
  void apply(const std::string& setting, Clock::Cycles cycle) override {
    contact_.set(setting == "released", cycle);
  }
  void savePins(StateWriter& w) const override { w.boolean(contact_.level()); }
  void restorePins(StateReader& r) override { contact_.restore(r.boolean()); }

 private:
  Signal contact_{"contact"};
};

class PushButtonKind final : public PartKind {
 public:
  const char* key() const override { return "buttons"; }
  const char* noun() const override { return "button"; }
  std::span<const PartPinRole> pins() const override { return kPins; }
  std::span<const char* const> settings() const override { return kSettings; }
  std::string settingsHelp() const override { return "pressed or released"; }
  std::unique_ptr<Part> make(Clock& clock) const override {
    return std::make_unique<PushButton>(*this, clock);
  }
};

}  // namespace

const PartKind& pushButtons() {
  static const PushButtonKind kind;
  return kind;
}

}  // namespace quenza::sim
