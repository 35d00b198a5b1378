// Whole numbers read from the loosely typed values of web-service replies
// (result codes that arrive as numbers, texts or reals).
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/strings.h"

namespace vellumar::apple {

// The text trimmed, read completely as a decimal integer with an optional
// sign, within the signed 64-bit range.
inline std::optional<int64_t> parseWholeDecimal(std::string_view s) {
  s = base::TrimSpace(s);
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The integer part (toward zero) of a real within the signed 64-bit range.
inline std::optional<int64_t> truncateToInt64(double d) {
  if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
  return static_cast<int64_t>(std::trunc(d));
}

}  // namespace vellumar::apple
