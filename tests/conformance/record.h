#pragma once

// What a conformance program recorded: labelled 32-bit words, read from the board's memory
// or parsed from the reference machine's serial output, and compared word by word.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenza::conformance {

struct RecordedWord {
  std::uint32_t tag = 0;  // address of the word's label in the image
  std::uint32_t value = 0;
  bool operator==(const RecordedWord&) const = default;
};

using Record = std::vector<RecordedWord>;

// The printed form: a "record" line, "<tag> <value>" lines in hex, "end <count>". Returns
// nullopt and says why in `error` if the text holds no complete, consistent record.
std::optional<Record> parseRecord(std::string_view text, std::string& error);

// One line per differing index: its label (from `label_of`), both values, or the labels
// of both sides where they recorded different things. Words are matched by label, so a
// record written out by hand (see manualRecord) compares like a recorded one. Empty if
// the records agree.
std::vector<std::string> compareRecords(const Record& board, const Record& reference,
                                        const std::function<std::string(std::uint32_t)>& label_of,
                                        std::string_view reference_name = "reference");

}  // namespace quenza::conformance
