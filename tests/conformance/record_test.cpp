// The printed record's parser: a hang or a crash half-way through printing must not pass
// as a shorter record.

#include <gtest/gtest.h>

#include "tests/conformance/record.h"

namespace quenza::conformance {
namespace {

TEST(RecordText, ParsesWordsAfterTheRecordLine) {
  std::string error;
  const auto r = parseRecord(
      "boot noise\nrecord\n08000100 0000002a\n080001ff ffffffff\nend 00000002\n", error);
  ASSERT_TRUE(r.has_value()) << error;
  EXPECT_EQ(*r, (Record{{0x0800'0100, 0x2a}, {0x0800'01ff, 0xFFFF'FFFF}}));
}

TEST(RecordText, RefusesIncompleteOrInconsistentText) {
  const struct {
    const char* text;
    const char* error;
  } kCases[] = {
      {"", "no record printed"},
      {"record\n08000100 0000002a\n", "the record has no end line"},
      {"record\n08000100 0000002a\nend 00000002\n", "end line counts 2 words, 1 printed"},
      {"record\n08000100 2a\nend 00000001\n", "bad record line: '08000100 2a'"},
      {"record\n08000100 0000002A\nend 00000001\n", "bad record line: '08000100 0000002A'"},
      {"record\nend x\n", "bad end line: 'end x'"},
  };
  for (const auto& c : kCases) {
    std::string error;
    EXPECT_FALSE(parseRecord(c.text, error).has_value()) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(RecordComparison, NamesEachDifferingWord) {
  const Record board = {{1, 5}, {2, 6}, {3, 7}};
  const Record reference = {{1, 5}, {2, 9}, {4, 7}, {5, 8}};
  const auto label = [](std::uint32_t tag) { return "w" + std::to_string(tag); };
  EXPECT_EQ(compareRecords(board, reference, label),
            (std::vector<std::string>{
                "[1] w2: board 0x00000006, reference 0x00000009",
                "[2] board recorded w3 = 0x00000007, reference w4 = 0x00000007",
                "[3] w5: board recorded nothing, reference 0x00000008",
            }));
  EXPECT_TRUE(compareRecords(board, board, label).empty());
}

}  // namespace
}  // namespace quenza::conformance
