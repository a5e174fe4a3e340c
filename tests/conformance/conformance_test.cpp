// Each conformance program runs on the board and on the reference machine; their records
// must agree word by word. Where the reference lacks a behaviour, the program records only
// what it gets right, or carries the manual's record and the board is compared with that
// (its header says why).

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <iterator>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board/board.h"
#include "tests/conformance/record.h"
#include "tests/conformance/reference_machine.h"

namespace quenza::conformance {
namespace {

// Enough for the SysTick programs' few full 24-bit wraps; the others need far less.
constexpr std::uint64_t kBoardCycles = 200'000'000;
constexpr std::chrono::seconds kReferenceTimeOut{30};
constexpr std::uint32_t kMaxRecordWords = 128;

// Programs where the board still departs from the manual: they run and print their
// differences, but do not fail until the core is mended. One that agrees fails, so that
// it is taken off this list.
struct KnownDivergence {
  std::string_view program;
  std::string_view what;
};
// Programs the board is known to disagree on, each with the reason; none today.
constexpr std::array<KnownDivergence, 0> kKnownDivergences{};

const KnownDivergence* knownDivergence(std::string_view program) {
  const auto* k =
      std::find_if(std::begin(kKnownDivergences), std::end(kKnownDivergences),
                   [program](const KnownDivergence& d) { return d.program == program; });
  return k == std::end(kKnownDivergences) ? nullptr : k;
}

std::vector<std::string> programs() {
  std::vector<std::string> out;
  std::stringstream list(QUENZA_CONFORMANCE_PROGRAMS);
  for (std::string name; std::getline(list, name, ',');)
    if (!name.empty()) out.push_back(name);
  return out;
}

std::string elfOf(const std::string& program) {
  return std::string(QUENZA_CONFORMANCE_DIR) + "/" + program + ".elf";
}

std::string describeHalt(sim::Board& board) {
  std::string text;
  if (const auto& h = board.halt())
    text = "halted: " + h->reason + " in " + (h->symbol.empty() ? "?" : h->symbol) + "\n";
  constexpr std::size_t kShown = 8;  // a program that faults in a loop says so in a few lines
  const auto faults = board.log().of(sim::EventKind::Fault);
  for (std::size_t i = 0; i < faults.size() && i < kShown; ++i) text += faults[i].text + "\n";
  if (faults.size() > kShown)
    text += "... and " + std::to_string(faults.size() - kShown) + " more faults\n";
  return text;
}

class Conformance : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { board_.load(elfOf(GetParam())); }

  // The record in the board's memory once the program reaches record_done.
  Record boardRecord() {
    const std::uint32_t count = board_.read32(board_.symbol("record_count").address);
    const std::uint32_t values = board_.symbol("record").address;
    const std::uint32_t tags = board_.symbol("record_tags").address;
    Record r;
    for (std::uint32_t i = 0; i < count && i < kMaxRecordWords; ++i)
      r.push_back({board_.read32(tags + 4 * i), board_.read32(values + 4 * i)});
    return r;
  }

  std::string labelOf(std::uint32_t tag) {
    std::string label;
    try {
      for (char c = static_cast<char>(board_.read8(tag)); c != '\0' && label.size() < 80;
           c = static_cast<char>(board_.read8(tag + static_cast<std::uint32_t>(label.size()))))
        label += c;
    } catch (const std::out_of_range&) {
      label.clear();
    }
    if (label.empty()) label = "tag " + std::to_string(tag);
    return label;
  }

  // The record the manual gives, for a program whose behaviour the reference machine lacks.
  std::optional<Record> manualRecord() {
    const auto begin = board_.findSymbol("manual_record");
    const auto end = board_.findSymbol("manual_record_end");
    if (!begin || !end) return std::nullopt;
    Record r;
    for (std::uint32_t a = begin->address; a + 8 <= end->address; a += 8)
      r.push_back({board_.read32(a), board_.read32(a + 4)});
    return r;
  }

  bool endsInLockup() const { return board_.findSymbol("expect_lockup").has_value(); }

  sim::Board board_;
};

TEST_P(Conformance, BoardAgreesWithReference) {
  const std::string& program = GetParam();

  const KnownDivergence* known = knownDivergence(program);
  const sim::StopReason stop = board_.runUntilSymbol("record_done", kBoardCycles);
  if (known && stop != sim::StopReason::SymbolReached)
    GTEST_SKIP() << "known divergence (" << known->what << "): the board never reached "
                 << "record_done (" << sim::toString(stop) << ")\n"
                 << describeHalt(board_);
  ASSERT_EQ(stop, sim::StopReason::SymbolReached)
      << program << ": the board never reached record_done (" << sim::toString(stop) << ")\n"
      << describeHalt(board_);
  const Record on_board = boardRecord();

  const ReferenceRun ref = runOnReference(QUENZA_QEMU, elfOf(program), kReferenceTimeOut);
  ASSERT_TRUE(ref.failure.empty()) << ref.failure;
  ASSERT_FALSE(ref.timed_out) << program << ": the reference machine hung (killed after "
                              << kReferenceTimeOut.count() << " s); it printed:\n"
                              << ref.out << ref.err;
  if (endsInLockup()) {
    // QEMU has no lockup state: it reports the lockup and aborts, executing nothing after it.
    EXPECT_NE(ref.err.find("Lockup"), std::string::npos)
        << program << ": the reference machine did not lock up; it printed:\n"
        << ref.out << ref.err;
    EXPECT_NE(ref.exit_code, 0) << program << ": the reference machine ran on after the lockup";
    board_.runCycles(kBoardCycles);
    ASSERT_TRUE(board_.halt().has_value()) << program << ": the board did not stop";
    EXPECT_EQ(board_.halt()->reason.rfind("lockup", 0), 0U)
        << program << ": the board stopped but not in lockup: " << board_.halt()->reason;
  } else {
    ASSERT_EQ(ref.exit_code, 0) << program << ": the reference machine ended with exit code "
                                << ref.exit_code << ", signal " << ref.term_signal
                                << "; it printed:\n"
                                << ref.out << ref.err;
  }
  std::string error;
  const auto on_reference = parseRecord(ref.out, error);
  ASSERT_TRUE(on_reference.has_value()) << program << ": " << error << "; QEMU printed:\n"
                                        << ref.out << ref.err;

  const auto label = [this](std::uint32_t tag) { return labelOf(tag); };
  const auto manual = manualRecord();
  if (manual && compareRecords(*manual, *on_reference, label).empty())
    std::cout << program << ": the reference machine now agrees with the manual record; "
              << "compare with it again\n";
  const auto differences = compareRecords(on_board, manual ? *manual : *on_reference, label,
                                          manual ? "manual" : "reference");
  std::string report;
  for (const std::string& d : differences) report.append(program).append(" ").append(d) += '\n';
  if (known) {
    ASSERT_FALSE(differences.empty())
        << program << " now agrees: take it off the list of known divergences";
    GTEST_SKIP() << "known divergence (" << known->what << "):\n" << report;
  }
  EXPECT_TRUE(differences.empty()) << report << describeHalt(board_);
}

INSTANTIATE_TEST_SUITE_P(Programs, Conformance, testing::ValuesIn(programs()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

}  // namespace
}  // namespace quenza::conformance
