#pragma once

// The base of a model's test fixture: word accesses to the model under test by offset
// inside its block, as the bus makes them.

#include <gtest/gtest.h>

#include <cstdint>

#include "sim/core/peripheral.h"

namespace quenza::sim {

class ModelFixture : public testing::Test {
 protected:
  // `model` is usually a member of the derived fixture, built after this base: it is only
  // used once the test runs.
  explicit ModelFixture(Peripheral& model) : model_(model) {}

  std::uint32_t get(std::uint32_t offset) {
    const auto value = model_.read(offset, 4);
    EXPECT_TRUE(value.has_value()) << model_.name() << ": no register at +0x" << std::hex << offset;
    return value.value_or(0);
  }
  void set(std::uint32_t offset, std::uint32_t value) {
    ASSERT_TRUE(model_.write(offset, 4, value))
        << model_.name() << ": no register at +0x" << std::hex << offset;
  }

 private:
  Peripheral& model_;
};

}  // namespace quenza::sim
