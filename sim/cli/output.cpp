#include "sim/cli/output.h"

#include <algorithm>
#include <cstdio>

#include "sim/core/state_io.h"

namespace quenza::sim {

std::string timestampPrefix(double seconds) {
  char text[40];
  std::snprintf(text, sizeof text, "[%11.6f] ", seconds);
  return text;
}

std::string LineStamper::feed(char byte, double seconds) {
  std::string out = at_line_start_ ? timestampPrefix(seconds) : std::string();
  out += byte;
  at_line_start_ = byte == '\n';
  return out;
}

TextWatcher::TextWatcher(std::vector<std::string> expect, std::vector<std::string> fail)
    : expect_(std::move(expect)),
      seen_(expect_.size(), false),
      unseen_(expect_.size()),
      fail_(std::move(fail)) {
  for (const auto* texts : {&expect_, &fail_})
    for (const auto& text : *texts) keep_ = std::max(keep_, text.size());
}

bool TextWatcher::tailEndsWith(const std::string& text) const {
  return !text.empty() && std::string_view(tail_).ends_with(text);
}

TextWatcher::Verdict TextWatcher::feed(char byte) {
  tail_ += byte;
  if (tail_.size() > keep_) tail_.erase(0, tail_.size() - keep_);
  auto failed = std::find_if(fail_.begin(), fail_.end(),
                             [this](const std::string& text) { return tailEndsWith(text); });
  if (failed != fail_.end()) {
    decided_by_ = *failed;
    return Verdict::Failed;
  }
  for (std::size_t i = 0; i < expect_.size(); ++i) {
    if (!seen_[i] && tailEndsWith(expect_[i])) {
      seen_[i] = true;
      if (--unseen_ == 0) {
        decided_by_ = expect_[i];
        return Verdict::Expected;
      }
    }
  }
  return Verdict::Pending;
}

std::vector<std::string> TextWatcher::unseen() const {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < expect_.size(); ++i)
    if (!seen_[i]) texts.push_back(expect_[i]);
  return texts;
}

void TextWatcher::save(StateWriter& w) const {
  w.part("text watch");
  w.u32(static_cast<std::uint32_t>(seen_.size()));
  for (bool seen : seen_) w.boolean(seen);
  w.u32(static_cast<std::uint32_t>(fail_.size()));
  w.str(tail_);
  w.str(decided_by_);
}

void TextWatcher::load(StateReader& r) {
  r.part("text watch");
  const auto refuse = [] {
    throw StateError("the snapshot was taken with other --expect or --fail texts");
  };
  if (r.count() != seen_.size()) refuse();
  for (std::size_t i = 0; i < seen_.size(); ++i) seen_[i] = r.boolean();
  if (r.u32() != fail_.size()) refuse();
  unseen_ = static_cast<std::size_t>(std::count(seen_.begin(), seen_.end(), false));
  tail_ = r.str();
  if (tail_.size() > keep_) throw StateError("corrupt snapshot: a text watch's tail");
  decided_by_ = r.str();
}

}  // namespace quenza::sim
