// The field rules of a register row, on a small model of one register per case.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "sim/core/peripheral.h"
#include "sim/core/tests/named_case.h"

namespace quenza::sim {
namespace {

using quenza::cases::PrintTo;

class OneRegister;
// The rows live before the model's base, which reads them as it is built.
struct OneRegisterRows {
  std::array<RegisterDef<OneRegister>, 2> rows{};
};

// One register at offset 0 with the rules under test, and a second row at 4 with the same
// rules; with `hooked`, hooks that record the row they were handed.
class OneRegister : private OneRegisterRows, public RegisterPeripheral<OneRegister> {
 public:
  OneRegister(FieldRules rules, std::uint32_t reset, bool hooked = false)
      : OneRegisterRows{table(rules, reset, hooked)},
        RegisterPeripheral("BLOCK", 0x4000'0000, 0x10, rows) {}
  void reset() override { bank_.reset(); }
  std::uint32_t stored(std::uint32_t offset) const { return bank_.at(offset); }

  std::vector<std::uint32_t> hooked_rows;

 private:
  using Row = RegisterDef<OneRegister>;
  static std::array<Row, 2> table(FieldRules rules, std::uint32_t reset, bool hooked) {
    std::array<Row, 2> table{{{0x0, "REG", reset, rules}, {0x4, "TWIN", reset, rules}}};
    if (hooked)
      for (Row& row : table) {
        row.on_read = &OneRegister::readHook;
        row.on_write = &OneRegister::writeHook;
      }
    return table;
  }
  std::uint32_t readHook(const Row& row, std::uint32_t stored) {
    hooked_rows.push_back(row.offset);
    return stored;
  }
  void writeHook(const Row& row, std::uint32_t& stored, std::uint32_t value, std::uint32_t lanes) {
    hooked_rows.push_back(row.offset);
    stored = row.plainWrite(stored, value, lanes);
  }
};

struct RuleCase {
  const char* name;
  FieldRules rules;
  std::uint32_t reset;
  unsigned size;  // of the write, at offset `at`
  std::uint32_t at;
  std::uint32_t value;
  std::uint32_t after_write;
  std::uint32_t after_read;     // the read after the write returns after_write
  std::uint32_t unimplemented;  // the bits reported, 0 for no report
};

class RegisterRules : public testing::TestWithParam<RuleCase> {};

TEST_P(RegisterRules, WriteThenReadFollowTheRowsRules) {
  const RuleCase& c = GetParam();
  OneRegister reg(c.rules, c.reset);
  std::vector<std::uint32_t> reported;
  reg.onUnimplementedWrite([&](std::uint32_t offset, const char* name, std::uint32_t bits) {
    EXPECT_EQ(offset, 0U);
    EXPECT_STREQ(name, "REG");
    reported.push_back(bits);
  });
  ASSERT_TRUE(reg.write(c.at, c.size, c.value));
  EXPECT_EQ(reg.stored(0), c.after_write);
  EXPECT_EQ(reg.read(0, 4), c.after_write);
  EXPECT_EQ(reg.read(0, 4), c.after_read);
  EXPECT_EQ(reported,
            c.unimplemented ? std::vector{c.unimplemented} : std::vector<std::uint32_t>{});
}

INSTANTIATE_TEST_SUITE_P(
    EachKind, RegisterRules,
    testing::Values(
        RuleCase{"rw_stores_the_lanes_written",
                 {.rw = 0xFFFF'FFFF},
                 0x1111'1111,
                 1,
                 2,
                 0xAB,
                 0x11AB'1111,
                 0x11AB'1111,
                 0},
        RuleCase{"ro_keeps_its_value",
                 {.rw = 0xFF00, .ro = 0xFF},
                 0x5A,
                 4,
                 0,
                 0xFFFF,
                 0xFF5A,
                 0xFF5A,
                 0},
        RuleCase{"wo_is_not_stored", {.rw = 0xF, .wo = 0xF0}, 0, 4, 0, 0xFF, 0xF, 0xF, 0},
        RuleCase{"w1c_clears_the_ones_only", {.w1c = 0xFF}, 0xF0, 4, 0, 0x3C, 0xC0, 0xC0, 0},
        RuleCase{
            "w1c_outside_the_lanes_stays", {.w1c = 0xFFFF}, 0xFFFF, 1, 1, 0xFF, 0x00FF, 0x00FF, 0},
        RuleCase{"w0c_clears_the_zeros_only", {.w0c = 0xFF}, 0xF0, 4, 0, 0x3C, 0x30, 0x30, 0},
        RuleCase{
            "w0c_outside_the_lanes_stays", {.w0c = 0xFFFF}, 0xFFFF, 1, 0, 0x00, 0xFF00, 0xFF00, 0},
        RuleCase{"cor_reads_once_then_clears",
                 {.rw = 0x1, .cor = 0x100},
                 0x100,
                 4,
                 0,
                 0x1,
                 0x101,
                 0x001,
                 0},
        RuleCase{"unimplemented_bits_keep_reset_and_are_reported",
                 {.rw = 0xF},
                 0,
                 4,
                 0,
                 0x3F,
                 0xF,
                 0xF,
                 0x30},
        RuleCase{"unimplemented_bit_that_reads_one_is_not_set_again",
                 {.rw = 0xF},
                 0x20,
                 4,
                 0,
                 0x3F,
                 0x2F,
                 0x2F,
                 0x10},
        RuleCase{"unimplemented_bit_of_a_byte_write_is_reported_in_place",
                 {.rw = 0xFF},
                 0,
                 1,
                 1,
                 0x01,
                 0,
                 0,
                 0x100}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RegisterRows, HooksAreHandedTheRowTheyServe) {
  OneRegister reg({.rw = 0xFF}, 0, true);
  ASSERT_TRUE(reg.write(0x4, 4, 0x12));
  ASSERT_TRUE(reg.write(0x1, 1, 0x34));
  EXPECT_EQ(reg.read(0x4, 4), 0x12U);
  EXPECT_EQ(reg.read(0x0, 4), 0U) << "the byte at +1 is outside rw";
  EXPECT_EQ(reg.hooked_rows, (std::vector<std::uint32_t>{0x4, 0x0, 0x4, 0x0}));
}

TEST(RegisterRows, ABitWithTwoRulesIsRefused) {
  const auto build = [](FieldRules rules) { return std::make_unique<OneRegister>(rules, 0); };
  EXPECT_THROW(build({.rw = 0xFF, .w1c = 0x80}), std::logic_error);
  EXPECT_THROW(build({.ro = 0x1, .cor = 0x1}), std::logic_error);
  EXPECT_NO_THROW(build(
      {.rw = 0xF, .ro = 0xF0, .wo = 0xF00, .w1c = 0xF000, .w0c = 0xF'0000, .cor = 0xF0'0000}));
}

// A row's rules made from its named fields: each field's bits go to its access type, a
// repeated field covers its copies side by side, and the name finds the field again.
TEST(RegisterFields, RulesComeFromTheNamedFields) {
  static constexpr Field kFields[] = {field::rw("EN", 0),          field::r("RDY", 1),
                                      field::w("GO", 2),           field::rc_w1("DONE", 3),
                                      field::rc_w0("FLAG", 4),     field::rc_r("SEEN", 5),
                                      field::rw("MODEy", 8, 2, 4), field::r("ID", 24, 8)};
  constexpr FieldRules rules = byFields(kFields);
  EXPECT_EQ(rules.rw, 0x0000'FF01U);
  EXPECT_EQ(rules.ro, 0xFF00'0002U);
  EXPECT_EQ(rules.wo, 0x4U);
  EXPECT_EQ(rules.w1c, 0x8U);
  EXPECT_EQ(rules.w0c, 0x10U);
  EXPECT_EQ(rules.cor, 0x20U);
  EXPECT_EQ(rules.unimplemented(), 0x00FF'00C0U);
  EXPECT_EQ(fieldMask(kFields, "MODEy"), 0xFF00U);
  EXPECT_EQ(kFields[6].maskOf(2), 0x3U << 12);
  ASSERT_NE(rules.fieldAt(13), nullptr);
  EXPECT_STREQ(rules.fieldAt(13)->name, "MODEy");
  EXPECT_EQ(rules.fieldAt(6), nullptr) << "a reserved bit";
  EXPECT_THROW(fieldMask(kFields, "NONE"), std::logic_error);
  static constexpr Field kOverlapping[] = {field::rw("LOW", 0, 4), field::r("MID", 3, 2)};
  EXPECT_THROW(byFields(kOverlapping), std::logic_error);
}

// The table stores a write by its rules first; the hook after it sees the word before and
// what was written, and may put bits back.
class HookedAfter;
struct HookedAfterRows {
  std::array<RegisterDef<HookedAfter>, 1> rows{};
};
class HookedAfter : private HookedAfterRows, public RegisterPeripheral<HookedAfter> {
 public:
  HookedAfter()
      : HookedAfterRows{{{{0x0, "REG", 0x0F, {.rw = 0xFF}, nullptr, &HookedAfter::after}}}},
        RegisterPeripheral("BLOCK", 0x4000'0000, 0x4, rows) {}
  void reset() override { bank_.reset(); }
  std::vector<RegisterWrite> seen;
  std::vector<std::uint32_t> stored_seen;

 private:
  void after(const RegisterDef<HookedAfter>&, std::uint32_t& stored, const RegisterWrite& write) {
    seen.push_back(write);
    stored_seen.push_back(stored);
    stored = (stored & ~0x1U) | (write.old & 0x1U);  // bit 0 is frozen
  }
};

TEST(RegisterRows, AnAfterWriteHookSeesTheStoredWriteAndMayAmendIt) {
  HookedAfter reg;
  ASSERT_TRUE(reg.write(0x0, 1, 0xF0));
  ASSERT_EQ(reg.seen.size(), 1U);
  EXPECT_EQ(reg.seen[0].old, 0x0FU);
  EXPECT_EQ(reg.seen[0].value, 0xF0U);
  EXPECT_EQ(reg.seen[0].lanes, 0xFFU);
  EXPECT_EQ(reg.seen[0].sets(0x30), 0x30U);
  EXPECT_FALSE(reg.seen[0].wholeWord());
  EXPECT_EQ(reg.stored_seen[0], 0xF0U) << "the plain write comes first";
  EXPECT_EQ(reg.read(0x0, 4), 0xF1U) << "the hook kept bit 0";
}

}  // namespace
}  // namespace quenza::sim
