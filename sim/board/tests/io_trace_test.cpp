#include "sim/board/io_trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/board/tests/register_addresses.h"
#include "sim/periph/usart.h"

namespace quenza::sim {
namespace {

struct Row {
  double seconds;
  std::string pc, function, access, block, reg, size, value;
};

// One CSV record as RFC 4180 reads it: a field in double quotes may hold commas, and a
// doubled quote inside it is one quote.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
      fields.back() += '"';
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

class IoTraceTest : public testing::Test {
 protected:
  // Exact, as the command runs a traced board: a skipped loop pass makes no access.
  void SetUp() override {
    board_.load(QUENZA_FIRMWARE_ELF);
    board_.setExact(true);
  }
  void TearDown() override {
    if (file_) std::fclose(file_);
  }

  // The trace of the first `seconds` of the firmware, row by row.
  std::vector<Row> trace(const std::vector<std::string>& filter, double seconds) {
    file_ = std::tmpfile();
    {
      IoTrace io(board_, file_, filter);
      board_.runFor(seconds);
      // The test API's own accesses are the debugger's, not the firmware's.
      const auto traced = io.lines();
      board_.read32(reg::kUsart1 + Usart::kSr);
      board_.write32(reg::kGpioB + Gpio::kBsrr, 0x0001'0000);
      // cppcheck-suppress knownConditionTrueFalse ; what the test asks is that they stay equal
      EXPECT_EQ(io.lines(), traced);
    }
    std::rewind(file_);
    std::vector<Row> rows;
    char buffer[512];
    EXPECT_NE(std::fgets(buffer, sizeof buffer, file_), nullptr);
    EXPECT_STREQ(buffer, "seconds,cycle,pc,function,access,block,register,size,value\n");
    while (std::fgets(buffer, sizeof buffer, file_) != nullptr) {
      std::string line(buffer);
      line.pop_back();
      const auto f = split(line);
      EXPECT_EQ(f.size(), 9U) << line;
      if (f.size() != 9) continue;
      rows.push_back({std::stod(f[0]), f[2], f[3], f[4], f[5], f[6], f[7], f[8]});
    }
    return rows;
  }

  static bool has(const std::vector<Row>& rows, const char* function, const char* access,
                  const char* block, const char* reg, const char* value /* any: nullptr */) {
    return std::any_of(rows.begin(), rows.end(), [&](const Row& r) {
      return r.function == function && r.access == access && r.block == block && r.reg == reg &&
             (value == nullptr || r.value == value);
    });
  }

  Board board_;
  std::FILE* file_ = nullptr;
};

TEST_F(IoTraceTest, EveryAccessWithTimeFunctionRegisterAndValue) {
  const auto rows = trace({}, 0.05);
  ASSERT_GT(rows.size(), 1000U);
  for (std::size_t i = 1; i < rows.size(); ++i)
    ASSERT_GE(rows[i].seconds, rows[i - 1].seconds) << "row " << i;
  std::set<std::string> blocks;
  for (const Row& r : rows) blocks.insert(r.block);
  for (const char* block : {"RCC", "FLASH", "PWR", "GPIOA", "GPIOB", "USART1", "DWT", "SysTick"})
    EXPECT_TRUE(blocks.count(block)) << block;
  // The trigger up and down, the first banner byte, a poll of the echo.
  EXPECT_TRUE(has(rows, "HAL_GPIO_WritePin", "W", "GPIOB", "BSRR", "0x00000001"));
  EXPECT_TRUE(has(rows, "HAL_GPIO_WritePin", "W", "GPIOB", "BSRR", "0x00010000"));
  EXPECT_TRUE(has(rows, "HAL_UART_Transmit", "W", "USART1", "DR", "0x00000049"));
  EXPECT_TRUE(has(rows, "HAL_GPIO_ReadPin", "R", "GPIOB", "IDR", nullptr));
  // C++ names as the source writes them; their commas stay inside the quoted field.
  EXPECT_TRUE(has(rows,
                  "(anonymous namespace)::wait_flag(UART_HandleTypeDef*, unsigned long, "
                  "unsigned long, unsigned long)",
                  "R", "USART1", "SR", nullptr));
  EXPECT_TRUE(std::all_of(rows.begin(), rows.end(), [](const Row& r) { return r.pc.size() == 10; }))
      << "pc as 0x and eight digits";
}

TEST_F(IoTraceTest, FilterKeepsTheNamedBlocksAndRegisters) {
  const auto rows = trace({"usart1", "GPIOB.bsrr"}, 0.05);
  ASSERT_FALSE(rows.empty());
  std::set<std::string> kept;
  for (const Row& r : rows) kept.insert(r.block == "GPIOB" ? r.block + "." + r.reg : r.block);
  EXPECT_EQ(kept, (std::set<std::string>{"USART1", "GPIOB.BSRR"}));
}

TEST_F(IoTraceTest, UnknownNamesAreRefusedWithWhatThereIs) {
  std::FILE* sink = std::tmpfile();
  const struct {
    const char* item;
    const char* says;
  } cases[] = {
      {"USART2", "no block 'USART2' on the board (blocks: "},
      {"USART2", "GPIOB"},
      {"GPIOB.XYZ", "no register 'XYZ' in GPIOB (registers: MODER"},
  };
  for (const auto& c : cases) {
    try {
      IoTrace io(board_, sink, {c.item});
      ADD_FAILURE() << c.item << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
  std::fclose(sink);
}

}  // namespace
}  // namespace quenza::sim
