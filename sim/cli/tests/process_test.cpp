// The quenza-sim command run as a process on the real firmware image.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sim/cli/tests/command_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using quenza_test::Command;
using quenza_test::slurp;
namespace fs = std::filesystem;

const std::string kFirmware = QUENZA_FIRMWARE_ELF;
// The banner and one pair, nothing else: the echo is timed by polling, so the last digit
// may be off by one count either way.
const std::regex kFirstPair(R"(INICIANDO\r\nDistancia1=(\d+\.\d\d)\r\nDistancia2=(\d+\.\d\d)\r\n)");

bool hasFunction(const std::string& name) {
  std::string command = QUENZA_NM " --defined-only " + kFirmware;
  std::FILE* nm = popen(command.c_str(), "r");
  if (nm == nullptr) return false;
  char line[512];
  bool found = false;
  while (std::fgets(line, sizeof line, nm) != nullptr) {
    std::string text = line;
    found = found || text.ends_with(" " + name + "\n");
  }
  pclose(nm);
  return found;
}

void expectFirstPair(const std::string& out, double cm1, double cm2) {
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, kFirstPair)) << out;
  EXPECT_NEAR(std::stod(m[1]), cm1, 0.015) << out;
  EXPECT_NEAR(std::stod(m[2]), cm2, 0.015) << out;
}

TEST_F(Command, StdoutIsExactlyTheSerialBytes) {
  auto r = run({"--duration", "0.3", kFirmware});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  expectFirstPair(r.out, 25.0, 150.0);
  EXPECT_EQ(r.err, "");
}

TEST_F(Command, SensorFlagsReachTheFirmware) {
  auto r = run({"--duration", "0.3", "--sensor1", "580us", "--sensor2", "absent", kFirmware});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  expectFirstPair(r.out, 10.0, 0.0);
  EXPECT_NE(r.out.find("Distancia2=0.00\r\n"), std::string::npos) << r.out;
}

TEST_F(Command, ExitCodes) {
  const std::string empty_expect = (dir_ / "empty-expect.yaml").string();
  std::ofstream(empty_expect) << "timeout: 1\nexpect: \"\"\n";
  const struct {
    std::vector<std::string> args;
    int exit_code;
    const char* err_says;
  } cases[] = {
      {{"--expect", "INICIANDO\\r\\nDistancia1=", "--timeout", "5", kFirmware}, 0, "expected text"},
      {{"--fail", "Distancia1=", "--timeout", "5", kFirmware}, 1, "fail text \"Distancia1=\""},
      {{"--expect", "Distancia1=99", "--timeout", "0.3", kFirmware}, 42, "still unseen"},
      {{"--bogus", kFirmware}, 2, "--bogus"},
      {{"--sensor1", "far", kFirmware}, 2, "unknown sensor value 'far'"},
      {{"--duration", "1", "/nonexistent/quenza.elf"}, 2, "/nonexistent/quenza.elf"},
      {{"--scenario", empty_expect, kFirmware}, 2, "empty-expect.yaml:2: expect needs a text"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args.front() << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err_says), std::string::npos) << c.args.front() << "\n" << r.err;
  }
}

// Every example that waits for a text ends with the exit status its README gives it.
TEST_F(Command, ExamplesEndWithTheExitStatusTheirReadmeGives) {
  const fs::path examples = QUENZA_EXAMPLES_DIR;
  const std::string readme = slurp(examples / "README.md");
  const std::regex waits_for_text(R"((^|\n)expect:)");
  int examples_run = 0;
  for (const auto& entry : fs::directory_iterator(examples)) {
    if (entry.path().extension() != ".yaml") continue;
    if (!std::regex_search(slurp(entry.path()), waits_for_text)) continue;
    const std::string name = entry.path().filename().string();
    const std::regex documented("- `" + std::regex_replace(name, std::regex(R"(\.)"), R"(\.)") +
                                R"(` \(exit (\d+)\))");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(readme, m, documented)) << name << ": no exit status in README";
    auto r = run({"--scenario", entry.path().string(), kFirmware});
    EXPECT_EQ(r.exit_code, std::stoi(m[1])) << name << "\n" << r.err;
    ++examples_run;
  }
  EXPECT_GT(examples_run, 0) << "no example waits for a text in " << examples;
}

TEST_F(Command, StuckFlashLatencyHaltsInErrorHandlerWithNoOutput) {
  // The clock set-up reads the wait states back and gives up on a mismatch. The halt report
  // names the function by its symbol, so the image must keep one.
  ASSERT_TRUE(hasFunction("Error_Handler")) << "the image has no Error_Handler symbol";
  auto r = run({"--fault", "flash-latency-stuck", "--duration", "5", kFirmware});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("injected: flash-latency-stuck"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("firmware halted in Error_Handler at"), std::string::npos) << r.err;
}

// The core stops for good but USART1 keeps shifting: the byte the firmware had already handed
// to it reaches stdout before the halt is reported. Between lines nothing is in flight.
TEST_F(Command, HaltStillSendsTheBytesTheUsartHolds) {
  const std::string full = run({"--duration", "0.3", kFirmware}).out;
  const struct {
    const char* at;
    std::size_t in_flight;
  } cases[] = {{"0.016", 1}, {"0.0165", 1}, {"0.017", 1}, {"0.25", 0}};
  for (const auto& c : cases) {
    const std::string sent_by_then = run({"--duration", c.at, kFirmware}).out;
    auto r = run({"--fault", std::string("irq:37@") + c.at, "--duration", "1", kFirmware});
    EXPECT_EQ(r.exit_code, 1) << c.at << "\n" << r.err;
    EXPECT_EQ(r.out, full.substr(0, sent_by_then.size() + c.in_flight)) << c.at;
    EXPECT_NE(r.err.find("firmware halted in Default_Handler"), std::string::npos) << r.err;
  }
}

TEST_F(Command, TimestampsStampEachLineInOrder) {
  auto r = run({"--timestamps", "--duration", "1.0", kFirmware});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  std::vector<std::string> texts;
  std::vector<double> stamps;
  double last = -1.0;
  const std::regex stamped(R"(\[ *(\d+\.\d{6})\] (.*\r))");
  while (std::getline(lines, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, stamped)) << line;
    EXPECT_EQ(line.find(']'), 12u) << line;  // fixed width
    double at = std::stod(m[1]);
    EXPECT_GT(at, last) << line;
    last = at;
    texts.push_back(m[2]);
    stamps.push_back(at);
  }
  ASSERT_EQ(texts.size(), 5u) << r.out;
  EXPECT_EQ(texts[0], "INICIANDO\r");
  EXPECT_EQ(texts[1].rfind("Distancia1=25.0", 0), 0u) << texts[1];
  EXPECT_EQ(texts[2].rfind("Distancia2=", 0), 0u) << texts[2];
  EXPECT_EQ(texts[3].rfind("Distancia1=25.0", 0), 0u) << texts[3];
  EXPECT_EQ(texts[4].rfind("Distancia2=", 0), 0u) << texts[4];
  // The pairs leave every 0.54 to 0.78 s.
  for (std::size_t first : {1u, 2u}) {
    EXPECT_GE(stamps[first + 2] - stamps[first], 0.54) << texts[first];
    EXPECT_LE(stamps[first + 2] - stamps[first], 0.78) << texts[first];
  }
}

// A program that sets USART1 up and writes to it, but never clocks GPIOA nor puts PA9 in
// AF7: nothing leaves the pin, as on the chip, and one note says why.
TEST_F(Command, ForgottenPinSetUpSendsNothingAndSaysWhyOnce) {
  auto r = run({"--duration", "0.05", QUENZA_SERIAL_FIXTURE});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const std::regex note(
      R"(quenza-sim: \[   0\.\d{6}\] note: USART1 is sending but PA9 is not in AF7 \(GPIOA's )"
      R"(clock is off\)[^\n]* \(pc 0x080000[0-9a-f]{2}\)\n)");
  EXPECT_TRUE(std::regex_match(r.err, note)) << r.err;
}

TEST_F(Command, SigtermEndsAnEndlessRunCleanly) {
  pid_t pid = start({"--speed", "0", kFirmware});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (slurp(outPath()).find("Distancia2=") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kill(pid, SIGTERM);
  auto r = finish(pid);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("INICIANDO\r\nDistancia1=", 0), 0u) << r.out;
  EXPECT_EQ(r.err, "");
}

}  // namespace
