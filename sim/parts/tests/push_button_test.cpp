// The push button: its kind as the bench knows it, the part against its schedule, and a key
// logger (fixtures/push_button.S) on a bench of buttons run by the command.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "sim/cli/tests/command_fixture.h"
#include "sim/parts/part_kind.h"

namespace quenza::sim {
namespace {

const PartKind& buttons() {
  const PartKind* kind = findPartKind("buttons");
  EXPECT_NE(kind, nullptr);
  return *kind;
}

TEST(PushButtonKind, ReadsItsSettingsAndRefusesOthers) {
  EXPECT_EQ(buttons().parseSetting("pressed"), "pressed");
  EXPECT_EQ(buttons().parseSetting("Released"), "released");
  for (const char* wrong : {"push", "", "pressed "}) {
    try {
      buttons().parseSetting(wrong);
      ADD_FAILURE() << "took '" << wrong << "'";
    } catch (const PartValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "unknown button value '" + std::string(wrong) + "' (pressed or released)");
    }
  }
  EXPECT_EQ(buttons().entryForm(), "a button of the bench must be {name: N, pin: PIN}");
}

// The contact pulls the pin low while pressed; each change comes at its scheduled cycle.
TEST(PushButton, FollowsItsScheduleOnItsPin) {
  Clock clock(1'000'000);
  const auto button = buttons().make(clock);
  std::vector<std::pair<bool, std::uint64_t>> edges;
  button->pin(0).connect(
      [&](bool level, std::uint64_t cycle) { edges.emplace_back(level, cycle); });
  button->setSchedule({{0.0, "released"}, {0.002, "PRESSED"}, {0.005, "released"}});
  button->reset();
  EXPECT_TRUE(button->pin(0).level());
  clock.advance(10'000);
  clock.runDue();
  EXPECT_EQ(edges,
            (std::vector<std::pair<bool, std::uint64_t>>{{true, 0}, {false, 2000}, {true, 5000}}));
  EXPECT_EQ(button->settingAt(0.003), "pressed");

  // Set from now on: what came before stays in its schedule, as a plot draws it.
  button->set("pressed");
  EXPECT_FALSE(button->pin(0).level());
  EXPECT_EQ(button->schedule().size(), 4U);
  EXPECT_EQ(button->settingAt(0.003), "pressed");
  EXPECT_EQ(button->settingAt(0.0055), "released");

  EXPECT_THROW(button->setSchedule({{0.0, "pressed"}, {0.0, "released"}}), PartValueError);
  EXPECT_THROW(button->setSchedule({{0.0, "down"}}), PartValueError);
}

TEST(PushButton, ASnapshotBringsBackItsScheduleAndLevel) {
  Clock clock(1'000'000);
  const auto button = buttons().make(clock);
  button->setSchedule({{0.0, "released"}, {0.004, "pressed"}});
  button->reset();
  clock.advance(1000);
  clock.runDue();
  StateWriter w({0, clock.now(), clock.seconds()});
  clock.save(w);
  button->save(w);
  const std::vector<std::uint8_t> bytes = w.finish();

  clock.advance(5000);
  clock.runDue();
  EXPECT_FALSE(button->pin(0).level());
  StateReader r(bytes);
  clock.load(r);
  button->load(r);
  EXPECT_TRUE(button->pin(0).level());
  clock.advance(5000);  // the press still to come comes again
  clock.runDue();
  EXPECT_FALSE(button->pin(0).level());
}

}  // namespace
}  // namespace quenza::sim

namespace {

using quenza_test::Command;

const std::string kKeyLogger = std::string(QUENZA_PART_PROGRAMS) + "/push_button.elf";

class ButtonBench : public Command {
 protected:
  std::string write(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }
};

constexpr const char* kOneButton = R"(bench:
  buttons:
    - {name: start, pin: PA3}
start:
  - {at: 0, value: released}
  - {at: 0.05, value: pressed}
  - {at: 0.1, value: released}
  - {at: 0.15, value: pressed}
duration: 0.2
)";

TEST_F(ButtonBench, AKeyLoggerSeesThePressesItsScenarioMakes) {
  const std::string scenario = write("button.yaml", kOneButton);
  const std::string vcd = (dir_ / "button.vcd").string();
  const std::string plot = (dir_ / "button.svg").string();
  auto r = run({"--scenario", scenario, "--vcd", vcd, "--plot", plot, kKeyLogger});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ready\r\ndown 1\r\nup\r\ndown 2\r\n");

  // Its wire, named by pin, part and role, with its edges at the scheduled times (a cycle of
  // the 16 MHz HSI is 625 units of 100 ps).
  const std::string dump = quenza_test::slurp(vcd);
  const std::regex var(R"(\$var wire 1 (\S+) (\S+) \$end)");
  std::vector<std::string> names;
  std::string id;
  for (auto it = std::sregex_iterator(dump.begin(), dump.end(), var); it != std::sregex_iterator();
       ++it) {
    names.push_back((*it)[2]);
    if ((*it)[2] == "PA3_start_pin") id = (*it)[1];
  }
  EXPECT_EQ(names, (std::vector<std::string>{"PA3_start_pin", "PA9_USART1_TX", "PA10_USART1_RX"}));
  const std::regex scale(R"(\$timescale (\d+) (\w+) \$end)");
  std::smatch unit;
  ASSERT_TRUE(std::regex_search(dump, unit, scale));
  EXPECT_EQ(unit[1].str() + " " + unit[2].str(), "100 ps");
  for (const char* edge : {"#500000000\n0", "#1000000000\n1", "#1500000000\n0"})
    EXPECT_NE(dump.find(std::string(edge) + id + "\n"), std::string::npos) << edge;

  const std::string svg = quenza_test::slurp(plot);
  EXPECT_NE(svg.find(">Button start (pin on PA3)</text>"), std::string::npos);
  EXPECT_NE(svg.find("class=\"state\""), std::string::npos);
}

// A step sets it from then on; the plot draws what the steps made of it.
TEST_F(ButtonBench, AScenariosStepsPressAndReleaseIt) {
  const std::string scenario = write("steps.yaml", R"(bench:
  buttons: [{name: start, pin: PA3}]
steps:
  - wait-serial: "ready\r\n"
  - set: {start: pressed}
  - wait-serial: "down 1\r\n"
  - expect-pin: {PA3: 0}
  - delay: 20ms
  - set: {start: Released}
  - wait-serial: "up\r\n"
  - expect-pin: {PA3: 1}
)");
  const std::string plot = (dir_ / "steps.svg").string();
  auto r = run({"--scenario", scenario, "--plot", plot, kKeyLogger});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ready\r\ndown 1\r\nup\r\n");
  const std::string svg = quenza_test::slurp(plot);
  const std::regex line(R"re(class="state" [^>]* points="([^"]*)")re");
  std::smatch points;
  ASSERT_TRUE(std::regex_search(svg, points, line)) << svg;
  // Released, pressed, released again: three levels drawn, two of them the same.
  EXPECT_EQ(std::count(points[1].first, points[1].second, ' '), 6) << points[1];

  const std::string wrong = write("wrong.yaml", R"(bench:
  buttons: [{name: start, pin: PA3}]
steps:
  - set: {start: [pressed]}
)");
  r = run({"--scenario", wrong, kKeyLogger});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "quenza-sim: " + wrong + ":4: start must be a single value\n");
}

// A snapshot holds the bench's buttons: it goes back on that bench only.
TEST_F(ButtonBench, ASnapshotGoesBackOnItsBenchOnly) {
  // The standard bench's sensors beside it: only the button tells the two benches apart.
  const std::string scenario = write("button.yaml", R"(bench:
  sensors:
    - {name: sensor1, trigger: PB0, echo: PB1}
    - {name: sensor2, trigger: PB0, echo: PB2}
  buttons: [{name: start, pin: PA3}]
start: [{at: 0, value: released}, {at: 0.05, value: pressed}, {at: 0.15, value: released}]
duration: 0.2
)");
  const std::string snapshot = (dir_ / "at.state").string();
  auto r = run({"--scenario", scenario, "--save-state", snapshot + "@0.12", kKeyLogger});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = run({"--scenario", scenario, "--load-state", snapshot, kKeyLogger});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "up\r\n");  // the run from 0.12 s on

  const std::string other = write("other.yaml", R"(bench:
  sensors:
    - {name: sensor1, trigger: PB0, echo: PB1}
    - {name: sensor2, trigger: PB0, echo: PB2}
  buttons: [{name: start, pin: PA3}, {name: stop, pin: PA4}]
)");
  for (const std::vector<std::string>& bench :
       {std::vector<std::string>{}, std::vector<std::string>{"--scenario", other}}) {
    std::vector<std::string> args = bench;
    args.insert(args.end(), {"--load-state", snapshot, kKeyLogger});
    r = run(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("the snapshot is of another bench (another number of parts)"),
              std::string::npos)
        << r.err;
  }
}

TEST_F(ButtonBench, TheSensorFlagSetsAButtonByItsName) {
  const std::string bench = write("bench.yaml", "bench:\n  buttons: [{name: start, pin: PA3}]\n");
  auto r = run({"--bench", bench, "--sensor", "start=pressed", "--duration", "0.05", kKeyLogger});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ready\r\ndown 1\r\n");

  r = run({"--bench", bench, "--sensor", "start=push", "--duration", "0.05", kKeyLogger});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "quenza-sim: --sensor: unknown button value 'push' (pressed or released)\n");
  r = run({"--bench", bench, "--sensor", "stop=pressed", kKeyLogger});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "quenza-sim: --sensor: no sensor 'stop' on the bench (start)\n");
}

TEST_F(ButtonBench, AWiringOrValueTheBenchCannotHaveIsOneErrorWithItsLine) {
  const auto bench = [](const std::string& second) {
    return "bench:\n  sensors:\n    - {name: s1, trigger: PB0, echo: PB1}\n  buttons:\n"
           "    - {name: start, pin: PA3}\n    - " +
           second + "\n";
  };
  const struct {
    const char* what;
    std::string text;
    const char* says;
  } cases[] = {
      {"a pin the chip has not", bench("{name: stop, pin: PA16}"),
       ":6: no pin 'PA16' on the STM32F401"},
      {"a port off the bus", bench("{name: stop, pin: PC13}"),
       ":6: a wiring the board cannot have: stop: pin PC13: the board wires GPIOA and GPIOB only"},
      {"a pin driven twice", bench("{name: stop, pin: PA3}"),
       ":6: a wiring the board cannot have: stop: pin PA3 is already driven by start's pin: two "
       "outputs on one pin"},
      {"on a sensor's echo", bench("{name: stop, pin: PB1}"),
       ":6: a wiring the board cannot have: stop: pin PB1 is already driven by s1's echo"},
      {"on a trigger the chip drives", bench("{name: stop, pin: PB0}"),
       ":6: a wiring the board cannot have: stop: pin PB0 is the trigger of s1: the chip drives "
       "that pin"},
      {"the serial adapter's pin", bench("{name: stop, pin: PA9}"),
       ":6: a wiring the board cannot have: stop: pin PA9 is USART1 TX to the serial adapter"},
      {"a sensor's name", bench("{name: s1, pin: PA4}"),
       ":6: a wiring the board cannot have: two parts are named 's1'"},
      {"no pin", bench("{name: stop}"), ":6: a button of the bench needs 'pin'"},
      {"a key of no button", bench("{name: stop, pin: PA4, line: x}"),
       ":6: unknown key 'line' in a button of the bench (name, pin)"},
      {"a value of no button", bench("{name: stop, pin: PA4}") + "stop: down\n",
       ":7: unknown button value 'down' (pressed or released)"},
      {"a kind the bench has not", "bench:\n  levers: []\n",
       ":2: unknown key 'levers' in the bench (sensors, buttons)"},
  };
  for (const auto& c : cases) {
    const std::string path = write("bench.yaml", c.text);
    auto r = run({"--scenario", path, kKeyLogger});
    EXPECT_EQ(r.exit_code, 2) << c.what;
    EXPECT_EQ(r.err.rfind("quenza-sim: " + path + ":", 0), 0U) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ":\n" << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.what << "\n" << r.err;
  }
}

}  // namespace
