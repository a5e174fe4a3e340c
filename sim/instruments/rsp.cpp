#include "sim/instruments/rsp.h"

#include <charconv>

namespace quenza::sim::rsp {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kDigits[] = "0123456789abcdef";

std::string unescape(const std::string& body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '}' && i + 1 < body.size())
      out += static_cast<char>(body[++i] ^ 0x20);
    else
      out += body[i];
  }
  return out;
}

}  // namespace

void Reader::feed(std::string_view bytes, std::vector<Input>& out) {
  for (const char c : bytes) {
    switch (state_) {
      case State::Idle:
        if (c == '$') {
          state_ = State::Body;
          body_.clear();
          oversized_ = false;
          sum_ = 0;
        } else if (c == '+') {
          out.push_back({Input::Kind::Ack, {}});
        } else if (c == '-') {
          out.push_back({Input::Kind::Nak, {}});
        } else if (c == '\x03') {
          out.push_back({Input::Kind::Interrupt, {}});
        }
        break;
      case State::Body:
        if (c == '#') {
          state_ = State::Sum1;
        } else if (c == '$') {
          out.push_back({Input::Kind::BadChecksum, {}});
          body_.clear();
          oversized_ = false;
          sum_ = 0;
        } else {
          sum_ = static_cast<std::uint8_t>(sum_ + static_cast<std::uint8_t>(c));
          if (body_.size() < max_)
            body_ += c;
          else
            oversized_ = true;
        }
        break;
      case State::Sum1: {
        const int high = hexDigit(c);
        given_ = high < 0 ? -1 : high << 4;
        state_ = State::Sum2;
        break;
      }
      case State::Sum2: {
        state_ = State::Idle;
        const int low = hexDigit(c);
        if (oversized_)
          out.push_back({Input::Kind::Oversized, {}});
        else if (low < 0 || given_ < 0 || (given_ | low) != sum_)
          out.push_back({Input::Kind::BadChecksum, {}});
        else
          out.push_back({Input::Kind::Packet, unescape(body_)});
        body_.clear();
        break;
      }
    }
  }
}

std::string frame(std::string_view payload) {
  std::string out = "$";
  std::uint8_t sum = 0;
  for (const char c : payload) {
    if (c == '#' || c == '$' || c == '}' || c == '*') {
      out += '}';
      sum = static_cast<std::uint8_t>(sum + '}');
      const char escaped = static_cast<char>(c ^ 0x20);
      out += escaped;
      sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(escaped));
    } else {
      out += c;
      sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
    }
  }
  out += '#';
  out += kDigits[sum >> 4];
  out += kDigits[sum & 0xF];
  return out;
}

std::string toHex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

std::string toHex(const std::vector<std::uint8_t>& bytes) {
  return toHex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string hexLe(std::uint64_t value, unsigned size) {
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    const auto b = static_cast<std::uint8_t>(value >> (8 * i));
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> fromHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hexDigit(text[i]);
    const int lo = hexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::optional<std::uint64_t> parseHexNumber(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty() || text.size() > 16) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace quenza::sim::rsp
