#include "sim/cli/values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>

#include "sim/core/exceptions.h"
#include "sim/core/value_text.h"

namespace quenza::sim {
namespace {

using value_text::consumeSuffix;
using value_text::formatted;
using value_text::number;
using value_text::quoted;

}  // namespace

SensorSetting sensorValue(std::string_view text) {
  try {
    return parseSensorValue(text);
  } catch (const SensorValueError& e) {
    throw UsageError(e.what());
  }
}

double parseSeconds(std::string_view text) {
  std::string_view digits = text;
  double scale = 1.0;
  if (consumeSuffix(digits, "ms"))
    scale = 1e-3;
  else
    consumeSuffix(digits, "s");
  auto value = number(digits);
  if (!value) throw UsageError("unknown time " + quoted(text) + " (say e.g. 2.5 or 250ms)");
  if (*value < 0.0) throw UsageError("time " + quoted(text) + " is negative");
  if (*value * scale > kMaxSeconds)
    throw UsageError("time " + quoted(text) + " is out of range (at most " +
                     formatted(kMaxSeconds) + " s)");
  return *value * scale + 0.0;  // "-0" is 0
}

double parseToleranceCm(std::string_view text) {
  std::string_view digits = text;
  consumeSuffix(digits, "cm");
  auto value = number(digits);
  if (!value || *value < 0.0)
    throw UsageError("the tolerance " + quoted(text) + " is not a number of cm >= 0");
  return *value + 0.0;  // "-0" is 0
}

FaultSpec parseFault(std::string_view text) {
  FaultSpec fault;
  std::string_view name = text;
  if (auto at = name.find('@'); at != std::string_view::npos) {
    fault.at_seconds = parseSeconds(name.substr(at + 1));
    name = name.substr(0, at);
  }
  bool bad_irq = false;
  if (const auto named = faultNamed(name, &bad_irq)) {
    fault.kind = named->kind;
    fault.irq = named->irq;
    return fault;
  }
  if (bad_irq)
    throw UsageError("unknown interrupt in " + quoted(text) + " (device IRQs are 0 to " +
                     std::to_string(exc::kIrqCount - 1) + ")");
  throw UsageError("unknown fault " + quoted(text) + " (" + faultNameList() + ")");
}

std::string describe(const FaultSpec& fault) {
  return faultName(fault.kind, fault.irq);
}

std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) throw UsageError("text " + quoted(text) + " ends in a lone '\\'");
    switch (text[i]) {
      case 'r':
        out += '\r';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case '0':
        out += '\0';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'x': {
        unsigned byte = 0;
        const char* first = text.data() + i + 1;
        const char* last = text.data() + std::min(text.size(), i + 3);
        auto [ptr, ec] = std::from_chars(first, last, byte, 16);
        if (ec != std::errc() || ptr != last || last - first != 2)
          throw UsageError("text " + quoted(text) + ": \\x wants two hex digits");
        out += static_cast<char>(byte);
        i += 2;
        break;
      }
      default:
        throw UsageError("text " + quoted(text) + ": unknown escape '\\" + text[i] + "'");
    }
  }
  return out;
}

std::string escape(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    switch (c) {
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default: {
        auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f) {
          out += c;
        } else {
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", byte);
          out += hex;
        }
      }
    }
  }
  return out;
}

std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  std::uint32_t cp = 0;
  std::uint32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - i < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto cont = static_cast<unsigned char>(text[i + k]);
    if ((cont & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cont & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace quenza::sim
